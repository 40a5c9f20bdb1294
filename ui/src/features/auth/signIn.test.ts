import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { WEB_BASE_URL } from '../../lib/config';
import { SETTINGS_FILE, SettingsStore } from '../../lib/settingsStore';
import { FAKE_SEALED_PREFIX, FakeShell } from '../../platform/fakeTransport';
import { setTransport } from '../../platform/transport';
import { startFakeService, type RunningService } from '../../test/fakeService';
import { clearSignInPending, markSignInStarted, SIGN_IN_PENDING_MS } from './pendingSignIn';
import { cancelLogin, handleDeepLinkEvent, handlePhoneLogin, handleScanLogin, handleRegister } from './signIn';
import { buildSignInState } from './signInState';
import { signInAddress } from './webSiteLinks';

let service: RunningService;
let shell: FakeShell;

beforeAll(async () => {
  service = await startFakeService();
});
afterAll(async () => {
  await service.close();
});

beforeEach(async () => {
  // The shell sends web-site calls to the fake service, as the real one sends them to the site.
  shell = new FakeShell({
    fetch: (url, init) => fetch(String(url).replace(WEB_BASE_URL, service.base), init),
  });
  setTransport(shell);
  SettingsStore.resetForTests();
  clearSignInPending();
  await service.control('reset');
  await service.control('codes', { code: 'abc', record: { userId: '10001', orgId: '0', token: 'tok-abc', nickName: 'N' } });
});

function deps() {
  return { navigate: vi.fn(), initApp: vi.fn(async () => {}) };
}

const stored = () => shell.file(SETTINGS_FILE).requestToken as Record<string, unknown> | undefined;
const exchanges = async () => (await service.log()).filter((e) => e.path === '/auth/code').length;

describe('sign-in state and address', () => {
  it('is the fixed unsecured token naming the return address', () => {
    expect(buildSignInState()).toBe('eyJhbGciOiJub25lIn0.eyJyZXR1cm5UbyI6InRlc3NvcmEtc3luYzovL2xvZ2luIn0.');
    expect(signInAddress('https://site.example')).toBe(
      'https://site.example/auth?state=eyJhbGciOiJub25lIn0.eyJyZXR1cm5UbyI6InRlc3NvcmEtc3luYzovL2xvZ2luIn0.',
    );
  });

  it('both sign-in buttons open the same address and show "/loading"; register opens its page', async () => {
    const navigate = vi.fn();
    handlePhoneLogin(navigate);
    handleScanLogin(navigate);
    handleRegister(navigate);
    await vi.waitFor(() => expect(shell.opened).toHaveLength(3));
    expect(shell.opened[0]).toBe(`${WEB_BASE_URL}/auth?state=${buildSignInState()}`);
    expect(shell.opened[1]).toBe(shell.opened[0]);
    expect(shell.opened[2]).toBe(`${WEB_BASE_URL}/auth/verify-email`);
    expect(navigate.mock.calls).toEqual([['/loading'], ['/loading'], ['/loading']]);
  });
});

describe('login deep links', () => {
  it('signs in with a capitalised host while a sign-in is pending, storing the token sealed', async () => {
    markSignInStarted();
    const d = deps();
    await handleDeepLinkEvent(['tessora-sync://LOGIN?code=abc'], d);
    const record = stored();
    expect(record).toMatchObject({ userId: '10001', orgId: '0', nickName: 'N' });
    expect(String(record?.token).startsWith(FAKE_SEALED_PREFIX)).toBe(true);
    expect(JSON.stringify(shell.file(SETTINGS_FILE))).not.toContain('tok-abc');
    expect((await (await SettingsStore.getInstance()).getRequestToken())?.token).toBe('tok-abc');
    expect(d.initApp).toHaveBeenCalledTimes(1);
    expect(d.navigate).toHaveBeenCalledWith('/org');
    // The hand-over brings the window to the front.
    expect(shell.callsOf('shell.app.show')).toHaveLength(1);
  });

  it.each([
    ['no code', ['tessora-sync://login'], true],
    ['an empty code', ['tessora-sync://login?code='], true],
    ['another host', ['tessora-sync://other?code=abc'], true],
    ['an unparsable address', ['not a url'], true],
    ['a malformed code', ['tessora-sync://login?code=%3Cscript%3E'], true],
    ['a code but no pending sign-in', ['tessora-sync://login?code=abc'], false],
    ['only the first of two addresses counting', ['tessora-sync://login', 'tessora-sync://login?code=abc'], true],
    ['an empty event', [], true],
  ])('stores nothing for %s', async (_case, urls, pending) => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    if (pending) markSignInStarted();
    const d = deps();
    await handleDeepLinkEvent(urls, d);
    expect(stored()).toBeUndefined();
    expect(await exchanges()).toBe(0);
    expect(d.navigate).not.toHaveBeenCalled();
    expect(shell.callsOf('shell.app.show')).toHaveLength(0);
  });

  it('refuses a link once the pending sign-in is older than 15 minutes', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    markSignInStarted(Date.now() - SIGN_IN_PENDING_MS - 1);
    await handleDeepLinkEvent(['tessora-sync://login?code=abc'], deps());
    expect(stored()).toBeUndefined();
    expect(await exchanges()).toBe(0);
  });

  it('still signs in after "Cancel", and accepts no second link after success', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const navigate = vi.fn();
    handlePhoneLogin(navigate);
    cancelLogin(navigate);
    expect(navigate).toHaveBeenLastCalledWith('/login');
    await handleDeepLinkEvent(['tessora-sync://login?code=abc'], deps());
    expect(stored()?.userId).toBe('10001');
    await handleDeepLinkEvent(['tessora-sync://login?code=code0001'], deps());
    expect(await exchanges()).toBe(1);
  });

  it.each([
    ['no token', { userId: '10001', orgId: '0' }],
    ['a numeric user id', { userId: 10001, orgId: '0', token: 'tok-LEAK' }],
    ['an orgId that could name another file', { userId: '10001', orgId: '../x', token: 'tok-LEAK' }],
    ['not an object', 'just text'],
  ])('stores no exchanged record with %s, and logs no secret', async (_case, record) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await service.control('codes', { code: 'odd', record });
    markSignInStarted();
    const d = deps();
    await handleDeepLinkEvent(['tessora-sync://login?code=odd'], d);
    expect(stored()).toBeUndefined();
    expect(d.navigate).not.toHaveBeenCalled();
    expect(errors.mock.calls.some((c) => c[0] === 'Failed to process login:')).toBe(true);
    expect(JSON.stringify(errors.mock.calls)).not.toContain('odd');
    expect(JSON.stringify(errors.mock.calls)).not.toContain('tok-LEAK');
  });

  it('keeps the page when the web site refuses the code', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    markSignInStarted();
    const d = deps();
    await handleDeepLinkEvent(['tessora-sync://login?code=unknown'], d);
    expect(stored()).toBeUndefined();
    expect(d.navigate).not.toHaveBeenCalled();
    expect(errors.mock.calls).toContainEqual(['Failed to post auth code:', 'HTTP error! status: 400']);
  });
});

describe('other deep links', () => {
  it('"show" shows the window; "devtools" is ignored outside developer builds', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await handleDeepLinkEvent(['tessora-sync://show'], deps());
    await handleDeepLinkEvent(['tessora-sync://DevTools'], deps());
    expect(shell.callsOf('shell.app.show')).toHaveLength(1);
    expect(shell.callsOf('open_devtools')).toHaveLength(0);
  });
});

describe('concurrent login links', () => {
  it('completes one sign-in when two links arrive together', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await service.control('codes', { code: 'second', record: { userId: '10001', orgId: '0', token: 'tok-second' } });
    markSignInStarted();
    const d = deps();
    await Promise.all([
      handleDeepLinkEvent(['tessora-sync://login?code=abc'], d),
      handleDeepLinkEvent(['tessora-sync://login?code=second'], d),
    ]);
    expect(await exchanges()).toBe(1);
    expect((await (await SettingsStore.getInstance()).getRequestToken())?.token).toBe('tok-abc');
    expect(d.navigate).toHaveBeenCalledTimes(1);
  });
});
