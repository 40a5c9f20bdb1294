import { act, cleanup, render, screen, fireEvent } from '@testing-library/react';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { beforeAll, describe, expect, it, vi } from 'vitest';
import { i18next, initLanguage } from '../lib/i18n';
import { SETTINGS_FILE, SettingsStore } from '../lib/settingsStore';
import { FakeShell } from '../platform/fakeTransport';
import { setTransport } from '../platform/transport';
import { diskTables } from '../test/i18nSetup';
import { RouteErrorView } from './RouteErrorView';

beforeAll(async () => {
  setTransport(new FakeShell({ stores: { [SETTINGS_FILE]: { appLanguage: 'en' } } }));
  SettingsStore.resetForTests();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  await initLanguage(await SettingsStore.getInstance(), diskTables);
});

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

  it.each([
    ['en', 'Something went wrong', 'Back to the library'],
    ['zh', '出错了', '返回素材库'],
  ])('(%s) speaks the interface language only', async (lng, title, back) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await act(() => i18next.changeLanguage(lng));
    render(<RouterProvider router={createMemoryRouter(routes, { initialEntries: ['/broken'] })} />);
    const view = await screen.findByTestId('route-error');
    expect(view.querySelector('h2')?.textContent).toBe(title);
    expect(screen.getByRole('button').textContent).toBe(back);
    cleanup();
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
