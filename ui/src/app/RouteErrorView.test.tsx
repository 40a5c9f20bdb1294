import { render, screen, fireEvent } from '@testing-library/react';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { describe, expect, it, vi } from 'vitest';
import { RouteErrorView } from './RouteErrorView';

function Broken(): never {
  throw new Error('boom in a page');
}

const routes = [
  {
    ErrorBoundary: RouteErrorView,
    children: [
      { path: '/material', element: <p>library</p> },
      { path: '/broken', Component: Broken },
    ],
  },
];

describe('route error view', () => {
  it('a page that throws shows the error, logs it, and leads back to the library', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const router = createMemoryRouter(routes, { initialEntries: ['/broken'] });
    render(<RouterProvider router={router} />);
    expect((await screen.findByTestId('route-error')).textContent).toContain('boom in a page');
    expect(log.mock.calls.some((c) => String(c[0]).startsWith('render error:') && String(c[1]).includes('boom in a page'))).toBe(true);
    fireEvent.click(screen.getByRole('button'));
    expect(await screen.findByText('library')).toBeTruthy();
    expect(router.state.location.pathname).toBe('/material');
  });

  it('an unknown path renders nothing and logs nothing', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const router = createMemoryRouter(routes, { initialEntries: ['/index.html'] });
    const { container } = render(<RouterProvider router={router} />);
    await vi.waitFor(() => expect(router.state.initialized).toBe(true));
    expect(container.textContent).toBe('');
    expect(log.mock.calls.filter((c) => String(c[0]).startsWith('render error:'))).toEqual([]);
  });
});
