import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { appStore } from '../app/appStore';
import { routes } from '../app/router';
import { clearSignInPending } from '../features/auth/pendingSignIn';
import { LOGIN_REDIRECT_DELAY_MS } from '../features/auth/signIn';
import { API_BASE_URL, WEB_BASE_URL } from '../lib/config';
import { i18next, initLanguage } from '../lib/i18n';
import { SETTINGS_FILE, SettingsStore } from '../lib/settingsStore';
import { toast, ToastHosts } from '../lib/toast';
import { FakeShell } from '../platform/fakeTransport';
import { setTransport } from '../platform/transport';
import { startFakeService, type RunningService } from '../test/fakeService';
import { diskTables } from '../test/i18nSetup';

let service: RunningService;
let shell: FakeShell;

function newShell(stores: Record<string, Record<string, unknown>> = {}) {
  shell = new FakeShell({
    stores: { [SETTINGS_FILE]: {}, ...stores },
    fetch: (url, init) => fetch(String(url).replace(API_BASE_URL, service.base).replace(WEB_BASE_URL, service.base), init),
  });
  setTransport(shell);
  SettingsStore.resetForTests();
  return shell;
}

function show(path: string) {
  const router = createMemoryRouter(routes, { initialEntries: [path] });
  render(
    <>
      <RouterProvider router={router} />
      <ToastHosts />
    </>,
  );
  return router;
}

beforeAll(async () => {
  service = await startFakeService();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  newShell();
  await initLanguage(await SettingsStore.getInstance(), diskTables);
});
afterAll(async () => {
  await service.close();
});
beforeEach(async () => {
  await service.control('reset');
  clearSignInPending();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
});

describe('login page', () => {
  it('shows its texts in English and Chinese, swapping the illustration and telling the tray', async () => {
    newShell();
    await act(() => i18next.changeLanguage('en'));
    show('/login');
    expect(await screen.findByText('Mobile/Email Login')).toBeTruthy();
    expect(screen.getByText('WeChat Login')).toBeTruthy();
    expect(screen.getByText('New user？')).toBeTruthy();
    expect(screen.getByText('Sign up')).toBeTruthy();
    expect((await screen.findByTestId('version')).textContent).toBe('v0.3.9');
    expect(screen.getByTestId('sign-in-illustration').getAttribute('src')).toBe('/login-bg-en.svg');

    fireEvent.click(screen.getByTestId('language-toggle'));
    expect(await screen.findByText('手机号/邮箱登录')).toBeTruthy();
    expect(screen.getByText('扫码登录')).toBeTruthy();
    expect(screen.getByTestId('sign-in-illustration').getAttribute('src')).toBe('/login-bg-zh.svg');
    await waitFor(() => expect(shell.callsOf('change_tray_lng').map((c) => c.args)).toEqual([{ lng: 'zh' }]));

    fireEvent.click(screen.getByTestId('language-toggle'));
    expect(await screen.findByText('Mobile/Email Login')).toBeTruthy();
    await waitFor(() => expect(shell.file(SETTINGS_FILE).appLanguage).toBe('en'));
  });

  it('goes to "/loading" after opening the browser and back with "Cancel", calling no service', async () => {
    newShell();
    await act(() => i18next.changeLanguage('en'));
    const router = show('/login');
    fireEvent.click(await screen.findByText('Mobile/Email Login'));
    expect(await screen.findByText('Logging in. Please wait a moment...')).toBeTruthy();
    expect(router.state.location.pathname).toBe('/loading');
    expect(shell.opened[0]).toMatch(/\/auth\?state=eyJhbGciOiJub25lIn0\./);
    fireEvent.click(screen.getByText('Cancel'));
    await screen.findByText('Mobile/Email Login');
    expect(router.state.location.pathname).toBe('/login');
    expect(shell.callsOf('shell.http.fetch')).toHaveLength(0);
  });

  it('a path outside the route table shows nothing', async () => {
    newShell();
    const { container } = render(<RouterProvider router={createMemoryRouter(routes, { initialEntries: ['/nowhere'] })} />);
    await new Promise((r) => setTimeout(r, 20));
    expect(container.innerHTML).toBe('');
  });
});

describe('start with a stored sign-in record', () => {
  const record = { userId: '10001', orgId: '0', token: 'token-10001-0' };

  it('"/" shows "/material" in one history entry and loads the user', async () => {
    newShell({ [SETTINGS_FILE]: { requestToken: record } });
    const router = show('/');
    await screen.findByTestId('material-page');
    expect(router.state.location.pathname).toBe('/material');
    expect(router.state.historyAction).toBe('REPLACE');
    await waitFor(() => expect(appStore.getState().userId).toBe('10001'));
    expect(appStore.getState().lastSpaceId).toBe(0);
    const log = await service.log();
    expect(log.filter((e) => e.path === '/velkor-user/user')).toHaveLength(1);
  });

  it('a refused record shows "login-failed" and moves to "/login" 2000 ms later, keeping the record', async () => {
    newShell({ [SETTINGS_FILE]: { requestToken: record } });
    await service.control('records', { token: record.token, refuse: true });
    await act(() => i18next.changeLanguage('en'));
    // Both moments are taken where they happen, not where a poll first sees them: the toast call (the
    // redirect timer is set right after it) and the router's change to "/login".
    let shownAt = 0;
    let movedAt = 0;
    let movedBeforeShown = false;
    const showError = toast.error;
    const shown = vi.spyOn(toast, 'error').mockImplementationOnce((text, duration) => {
      shownAt = performance.now();
      movedBeforeShown = movedAt !== 0;
      return showError(text, duration);
    });
    const router = show('/material');
    const unsubscribe = router.subscribe((state) => {
      if (state.location.pathname === '/login' && movedAt === 0) movedAt = performance.now();
    });
    // The limits only guard against a hang on a loaded machine; the delay itself is checked below.
    await screen.findByText('Failed to retrieve user information. Redirecting to login...', {}, { timeout: 30_000 });
    expect(shown).toHaveBeenCalledTimes(1);
    expect(movedBeforeShown).toBe(false);  // still on "/material" when the toast came
    await waitFor(() => expect(router.state.location.pathname).toBe('/login'), { timeout: 30_000 });
    unsubscribe();
    shown.mockRestore();
    // The timer clock may lag the call by the work done since the event loop last woke: a few ms.
    expect(movedAt - shownAt).toBeGreaterThanOrEqual(LOGIN_REDIRECT_DELAY_MS - 20);
    expect(shell.file(SETTINGS_FILE).requestToken).toEqual(record);
  }, 90_000);

  it('no network shows "network-error" and stays on the page', async () => {
    newShell({ [SETTINGS_FILE]: { requestToken: record } });
    await service.control('faults', { path: '/velkor-user/user', drop: true, times: -1 });
    await act(() => i18next.changeLanguage('en'));
    const router = show('/material');
    // The retries take about 2 s; the limit only guards against a hang on a loaded machine.
    await screen.findByText('Network error. Please check your network connection.', {}, { timeout: 30_000 });
    expect(router.state.location.pathname).toBe('/material');
  }, 60_000);
});
