import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { createAppStore } from '../../app/appStore';
import { API_BASE_URL } from '../../lib/config';
import { SETTINGS_FILE, SettingsStore } from '../../lib/settingsStore';
import { FakeShell } from '../../platform/fakeTransport';
import { setTransport } from '../../platform/transport';
import { startFakeService, type RunningService } from '../../test/fakeService';
import { logout } from './signIn';

let service: RunningService;
let shell: FakeShell;
const record = { userId: '10001', orgId: '0', token: 'token-10001-0' };

beforeAll(async () => {
  service = await startFakeService();
});
afterAll(() => service.close());

beforeEach(async () => {
  await service.control('reset');
  shell = new FakeShell({
    stores: { [SETTINGS_FILE]: { requestToken: record, appLanguage: 'en' } },
    fetch: (url, init) => fetch(String(url).replace(API_BASE_URL, service.base), init),
  });
  setTransport(shell);
  SettingsStore.resetForTests();
});

async function readyStore() {
  const store = createAppStore();
  await store.getState().initStorageInstance();
  return store;
}

describe('user refresh', () => {
  it("takes the service's last space into the store, the settings file and the next call's x-org-id", async () => {
    const store = await readyStore();
    // The service remembers space 101 for this user.
    await fetch(`${service.base}/velkor-user/user/config`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'x-user-id': record.userId, 'x-token': record.token },
      body: JSON.stringify({ lastSpaceId: 101 }),
    });
    const user = await store.getState().fetchUser();
    expect(user?.lastSpaceId).toBe(101);
    expect(store.getState()).toMatchObject({ userId: '10001', nickName: 'Fake User', lastSpaceId: 101, memberType: 'PRO' });
    expect(shell.file(SETTINGS_FILE).lastSpaceId).toBe(101);
    const settings = await SettingsStore.getInstance();
    expect(await settings.getRequestToken()).toMatchObject({ userId: '10001', orgId: '101', token: 'token-10001-0' });

    await store.getState().fetchUser();
    const calls = (await service.log()).filter((e) => e.path === '/velkor-user/user');
    expect(calls.map((c) => c.headers['x-org-id'])).toEqual(['0', '101']);
  });

  it('a user without a last space leaves the stored space as it is', async () => {
    const store = await readyStore();
    const user = await store.getState().fetchUser();
    expect(user?.lastSpaceId).toBeUndefined();
    expect(shell.file(SETTINGS_FILE).lastSpaceId).toBeUndefined();
    expect((shell.file(SETTINGS_FILE).requestToken as { orgId: string }).orgId).toBe('0');
  });

  it('keeps the member record of the current team', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const store = await readyStore();
    await (await SettingsStore.getInstance()).updatelastSpaceId(101);
    await store.getState().fetchUserInOrg('10001');
    expect(store.getState().userInOrgDetail).toMatchObject({ orgNickName: 'Fake Member', roleId: 1 });
  });
});

describe('logout', () => {
  it('shows "/login" and empties the settings file, and skips the file while the store is not ready', async () => {
    const store = await readyStore();
    const navigate = vi.fn();
    logout(navigate, store.getState().storageInstance);
    expect(navigate).toHaveBeenCalledWith('/login');
    await vi.waitFor(() => expect(shell.file(SETTINGS_FILE)).toEqual({}));

    const later = vi.fn();
    logout(later, null);
    expect(later).toHaveBeenCalledWith('/login');
  });
});
