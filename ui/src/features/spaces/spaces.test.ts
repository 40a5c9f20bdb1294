import { describe, expect, it, vi } from 'vitest';
import { planKey, storageOf, toSpaceItems } from './spaceModel';
import { handleTeamChange, type SpaceSwitchSteps } from './spaceSwitch';

const NOW = Date.UTC(2025, 0, 1);

describe('space items', () => {
  it('a user in no team has one personal card with its storage', () => {
    expect(toSpaceItems([], 'Personal Space', storageOf(0, 0), NOW)).toEqual([
      { id: 0, name: 'Personal Space', type: 'personal', icon: '/member.svg', status: 'official', storage: { used: '0', total: '0', usedPercent: 0 } },
    ]);
  });

  it.each([
    [{ id: 1, invalidTime: NOW - 1, orgFeeType: 1 }, 'expired'],
    [{ id: 1, invalidTime: NOW + 1, orgFeeType: 2 }, 'trial'],
    [{ id: 1, invalidTime: NOW + 1, orgFeeType: 4 }, 'official'],
    [{ id: 1, orgFeeType: 1 }, 'expired'],
  ])('team %o is %s', (team, status) => {
    expect(toSpaceItems([team], '', storageOf(0, 0), NOW)[1].status).toBe(status);
  });

  it.each([
    [{ id: 1, orgFeeType: 4, packType: 20 }, 'org:plan-type.enterprise'],
    [{ id: 1, orgFeeType: 1, packType: 20 }, 'org:packages.org-profession'],
    [{ id: 1, orgFeeType: 1, packType: 55 }, ''],
  ])('plan of %o: %s', (team, key) => {
    expect(planKey(team)).toBe(key);
  });

  it('storage rounds the percentage up', () => {
    expect(storageOf(1536, 1024 * 1024)).toEqual({ used: '1.5K', total: '1M', usedPercent: 1 });
  });
});

function steps(trace: string[], fail: string[] = []): SpaceSwitchSteps {
  const step = (name: string) => async () => {
    trace.push(name);
    if (fail.includes(name)) throw new Error(name);
  };
  return {
    currentId: () => 101,
    showLoading: (key) => trace.push(`show ${key.replace('org:switch-space.', '')}`),
    hideLoading: () => trace.push('hide'),
    clearSelection: () => trace.push('clear selection'),
    saveEngineSession: step('save session'),
    pauseAllUploads: step('pause'),
    refreshUser: step('user'),
    clearTransferViews: () => trace.push('clear views'),
    switchTransferStoreFile: async (id) => void trace.push(`store ${id}`),
    switchEngineProfile: async (id) => {
      trace.push(`engine ${id}`);
      if (fail.includes('engine')) throw new Error('engine');
    },
    setLastSpaceId: async (id) => void trace.push(`last ${id}`),
    resetLibrary: () => void trace.push('reset library'),
    reloadLibrary: step('library'),
    toastSuccess: () => trace.push('toast'),
    canSwitchTeamChecker: async (id) => void trace.push(`check ${id}`),
    wait: async (ms) => void trace.push(`wait ${ms}`),
  };
}

describe('space switch', () => {
  const order = [
    'show in-progress',
    'clear selection',
    'save session',
    'show save-progress',
    'pause',
    'user',
    'show fetch-user-progress',
    'clear views',
    'store 0',
    'show switch-db-progress',
    'engine 0',
    'show start-necessary-service',
    'show refresh-resource-data',
    'reset library',
    'last 0',
    'library',
    'show success',
    'toast',
    'check 0',
    'wait 500',
    'hide',
  ];

  it.each([[[]], [['pause']], [['pause', 'engine', 'library', 'user']]])('runs every step in order with failures %o, and takes the screen down', async (fail) => {
    const trace: string[] = [];
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await handleTeamChange(0, steps(trace, fail))).toBe(true);
    expect(trace).toEqual(order);
  });

  it('a second switch asked for while one runs is refused and runs no step', async () => {
    const trace: string[] = [];
    const other: string[] = [];
    let release = () => {};
    const held = steps(trace);
    held.pauseAllUploads = () => new Promise<void>((r) => (release = r)).then(() => void trace.push('pause'));
    const first = handleTeamChange(0, held);
    await vi.waitFor(() => expect(trace).toContain('show save-progress'));
    expect(await handleTeamChange(102, steps(other))).toBe(false);
    expect(other).toEqual([]);
    release();
    expect(await first).toBe(true);
    expect(trace).toEqual(order);
    // Once it has ended, the next switch runs.
    expect(await handleTeamChange(0, steps(other))).toBe(true);
    expect(other).toEqual(order);
  });

  it('choosing the current space does nothing', async () => {
    const trace: string[] = [];
    expect(await handleTeamChange(101, steps(trace))).toBe(false);
    expect(trace).toEqual([]);
  });
});
