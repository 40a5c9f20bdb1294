import type { TFunction } from 'i18next';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { API_BASE_URL } from '../../lib/config';
import { SETTINGS_FILE, SettingsStore } from '../../lib/settingsStore';
import { FakeShell } from '../../platform/fakeTransport';
import { setTransport } from '../../platform/transport';
import { startFakeService, type RunningService } from '../../test/fakeService';
import { createAppStore, type AppStore } from '../appStore';
import { startAccountChecks } from './accountChecks';

let service: RunningService;
const record = { userId: '10001', orgId: '0', token: 'token-10001-0' };
const t = ((key: string, opts?: Record<string, unknown>) => (opts ? `${key} ${JSON.stringify(opts)}` : key)) as unknown as TFunction;
const DAY = 24 * 3600 * 1000;
let stops: (() => void)[] = [];

beforeAll(async () => {
  service = await startFakeService();
});
afterAll(() => service.close());
afterEach(() => {
  for (const stop of stops) stop();
  stops = [];
});

let issued: string[];
beforeEach(async () => {
  await service.control('reset');
  issued = [];
  setTransport(
    new FakeShell({
      stores: { [SETTINGS_FILE]: { requestToken: record, appLanguage: 'en' } },
      fetch: (url, init) => {
        issued.push(new URL(String(url)).pathname);
        return fetch(String(url).replace(API_BASE_URL, service.base), init);
      },
    }),
  );
  SettingsStore.resetForTests();
});

/** A signed-in store in space `id` with the team list loaded, as the frame finds it. */
async function storeIn(id: number): Promise<AppStore> {
  const store = createAppStore();
  await store.getState().initStorageInstance();
  await store.getState().fetchUser();
  await store.getState().initOrg();
  await store.getState().storageInstance!.updatelastSpaceId(id);
  store.getState().updateLastSpaceId(id);
  return store;
}

function start(store: AppStore, now = Date.now) {
  const openPricing = vi.fn();
  stops.push(startAccountChecks(store, { t: () => t, openPricing, now }));
  return openPricing;
}

/** The title of the tip shown now (the dialog shows only with props). */
const shownTip = (store: AppStore) => {
  const s = store.getState();
  return s.isTipsDialogOpen && s.tipsDialogProps ? s.tipsDialogProps.title : undefined;
};

const checkRequests = () => issued.filter((p) => p.startsWith('/velkor-user/org/'));

describe('account checks', () => {
  it.each([
    { name: 'an active team', id: 101, tip: undefined },
    { name: 'an expired team', id: 102, tip: 'org:expired.team.title' },
  ])('in $name fetch the member record and the storage once, and an equal reply changes nothing', async ({ id, tip }) => {
    const store = await storeIn(id);
    issued = [];
    start(store);
    await vi.waitFor(() => {
      expect(store.getState().userInOrgDetail).toBeDefined();
      expect(store.getState().currentOrgTraffic).toBeDefined();
    });
    expect(checkRequests().sort()).toEqual([`/velkor-user/org/${id}`, `/velkor-user/org/members/10001`].sort());
    const { currentOrgTraffic, currentOrgStorage, userInOrgDetail, orgInfo } = store.getState();
    expect(shownTip(store)).toBe(tip);
    store.getState().closeTipsDialog();

    // The same records again (a later refresh): the stored objects stay, nothing is asked again, and a
    // closed tip stays closed.
    await store.getState().fetchOrgStorage();
    await store.getState().fetchUserInOrg('10001');
    await store.getState().refreshOrg();
    await store.getState().fetchUser();
    const after = store.getState();
    expect(after.currentOrgTraffic).toBe(currentOrgTraffic);
    expect(after.currentOrgStorage).toBe(currentOrgStorage);
    expect(after.userInOrgDetail).toBe(userInOrgDetail);
    expect(after.orgInfo).toBe(orgInfo);
    expect(checkRequests()).toHaveLength(4);
    expect(after.isTipsDialogOpen).toBe(false);
  });

  it('reopens a closed tip only when its condition becomes true again, after a space change', async () => {
    const store = await storeIn(102);
    const openPricing = start(store);
    await vi.waitFor(() => expect(store.getState().currentOrgTraffic).toBeDefined());
    expect(store.getState().tipsDialogProps).toMatchObject({ title: 'org:expired.team.title', image: '/illustration/team.svg', btnText: 'org:expired.button' });
    store.getState().tipsDialogProps!.onConfirm();
    expect(openPricing).toHaveBeenCalledTimes(1);
    store.getState().closeTipsDialog();

    store.getState().updateLastSpaceId(101);
    await vi.waitFor(() => expect(checkRequests()).toContain('/velkor-user/org/101'));
    expect(store.getState().isTipsDialogOpen).toBe(false);
    store.getState().updateLastSpaceId(102);
    expect(store.getState().isTipsDialogOpen).toBe(true);
    // Back in 102 the storage is fetched again (once), the answer for 101 never lands in 102.
    await vi.waitFor(() => expect(checkRequests().filter((p) => p === '/velkor-user/org/102')).toHaveLength(2));
  });

  it.each([
    { name: 'team traffic used up', id: 101, detail: { downloadMemory: 1024, usedDownloadMemory: 1024 }, user: {}, title: 'org:expired.storage.title', description: 'org:expired.storage.description {"trafficFormated":"1K"}' },
    { name: 'team traffic untouched (0 used of 0)', id: 101, detail: { downloadMemory: 0, usedDownloadMemory: 0 }, user: {}, title: undefined },
    { name: 'team traffic below the limit', id: 101, detail: { downloadMemory: 2048, usedDownloadMemory: 2047 }, user: {}, title: undefined },
    { name: 'personal traffic used up', id: 0, detail: {}, user: { downloadMemory: 2048, usedDownloadMemory: 4096 }, title: 'org:expired.storage.title', description: 'org:expired.storage.description {"trafficFormated":"2K"}' },
    { name: 'personal plan expired yesterday', id: 0, detail: {}, user: { proInvalidDate: Date.now() - DAY }, title: 'org:expired.personal.title', description: 'org:expired.personal.description' },
    { name: 'personal plan valid tomorrow', id: 0, detail: {}, user: { proInvalidDate: Date.now() + DAY }, title: undefined },
  ])('$name', async ({ id, detail, user, title, description }) => {
    await service.control('team', { id: 101, detail });
    const store = await storeIn(id);
    store.getState().setUser(user);
    start(store);
    if (id > 0) await vi.waitFor(() => expect(store.getState().currentOrgTraffic).toBeDefined());
    else expect(store.getState().currentOrgStorage.total).not.toBe('0');
    expect(shownTip(store)).toBe(title);
    if (description) expect(store.getState().tipsDialogProps?.description).toBe(description);
    // The personal space asks the service nothing.
    if (id === 0) expect(checkRequests()).toEqual([]);
  });

  it('a tip whose condition holds opens once, however often the inputs are set', async () => {
    const store = await storeIn(0);
    start(store);
    store.getState().setUser({ downloadMemory: 10, usedDownloadMemory: 10 });
    expect(store.getState().isTipsDialogOpen).toBe(true);
    store.getState().closeTipsDialog();
    for (let i = 0; i < 5; i += 1) store.getState().setUser({ downloadMemory: 10, usedDownloadMemory: 10 + i });
    expect(store.getState().isTipsDialogOpen).toBe(false);
    // Traffic bought, then used up again: the tip returns.
    store.getState().setUser({ downloadMemory: 100 });
    store.getState().setUser({ usedDownloadMemory: 100 });
    expect(store.getState().isTipsDialogOpen).toBe(true);
  });

  it('stops with the frame: later changes ask nothing', async () => {
    const store = await storeIn(101);
    const stop = startAccountChecks(store, { t: () => t, openPricing: () => {} });
    await vi.waitFor(() => expect(store.getState().currentOrgTraffic).toBeDefined());
    stop();
    const before = checkRequests().length;
    store.getState().updateLastSpaceId(103);
    store.getState().setUser({ downloadMemory: 1, usedDownloadMemory: 1 });
    expect(checkRequests()).toHaveLength(before);
    expect(store.getState().tipsDialogProps).toBeUndefined();
  });
});
