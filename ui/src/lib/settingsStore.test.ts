import { beforeEach, describe, expect, it } from 'vitest';
import { FAKE_SEALED_PREFIX, FakeFailure, FakeShell } from '../platform/fakeTransport';
import { setTransport } from '../platform/transport';
import { SETTINGS_FILE, SettingsStore } from './settingsStore';

function fakeWith(values: Record<string, unknown> = {}): FakeShell {
  const shell = new FakeShell({ stores: { [SETTINGS_FILE]: values } });
  setTransport(shell);
  SettingsStore.resetForTests();
  return shell;
}

describe('SettingsStore', () => {
  beforeEach(() => {
    fakeWith();
  });

  it('stores the token only sealed and answers it readable', async () => {
    const shell = fakeWith();
    const settings = await SettingsStore.getInstance();
    await settings.setRequestToken({ userId: 'u1', orgId: '0', token: 'secret-token', nickName: 'kept' });
    const onDisk = shell.file(SETTINGS_FILE).requestToken as Record<string, unknown>;
    expect(JSON.stringify(shell.file(SETTINGS_FILE))).not.toContain('secret-token');
    expect(String(onDisk.token).startsWith(FAKE_SEALED_PREFIX)).toBe(true);
    expect(onDisk.nickName).toBe('kept');
    expect(await settings.getRequestToken()).toEqual({ userId: 'u1', orgId: '0', token: 'secret-token', nickName: 'kept' });
  });

  it('reads a record with a readable token from older files and seals it at the next write', async () => {
    const shell = fakeWith({ requestToken: { userId: 'u1', orgId: '0', token: 'plain' } });
    const settings = await SettingsStore.getInstance();
    expect((await settings.getRequestToken())?.token).toBe('plain');
    await settings.updatelastSpaceId(0);
    const onDisk = shell.file(SETTINGS_FILE).requestToken as Record<string, unknown>;
    expect(String(onDisk.token).startsWith(FAKE_SEALED_PREFIX)).toBe(true);
  });

  it.each([
    [5, '5'],
    [0, '0'],
  ])('updatelastSpaceId(%d) keeps user and token and sets orgId %s', async (id, orgId) => {
    const shell = fakeWith();
    const settings = await SettingsStore.getInstance();
    await settings.setRequestToken({ userId: 'u1', orgId: '0', token: 't1' });
    await settings.updatelastSpaceId(id);
    expect(await settings.getRequestToken()).toEqual({ userId: 'u1', orgId, token: 't1' });
    expect(shell.file(SETTINGS_FILE).lastSpaceId).toBe(id);
  });

  it('updatelastSpaceId without a record writes only lastSpaceId', async () => {
    const shell = fakeWith();
    const settings = await SettingsStore.getInstance();
    await settings.updatelastSpaceId(7);
    expect(shell.file(SETTINGS_FILE)).toEqual({ lastSpaceId: 7 });
  });

  it('get of a missing key gives undefined and clear removes every key', async () => {
    const shell = fakeWith({ appLanguage: 'zh', lastSpaceId: 3, requestToken: { userId: 'u', orgId: '3', token: 'x' } });
    const settings = await SettingsStore.getInstance();
    expect(await settings.get('never-set')).toBeUndefined();
    expect(await settings.getLanguage()).toBe('zh');
    await settings.clear();
    expect(shell.file(SETTINGS_FILE)).toEqual({});
    expect(await settings.getRequestToken()).toBeUndefined();
  });

  it('shares one instance between concurrent first calls and retries after a failed open', async () => {
    const shell = fakeWith();
    let failOpen = true;
    shell.on('shell.store.load', () => {
      if (failOpen) throw new FakeFailure('disk unreadable');
      return null;
    });
    await expect(SettingsStore.getInstance()).rejects.toThrow('disk unreadable');
    failOpen = false;
    const [a, b] = await Promise.all([SettingsStore.getInstance(), SettingsStore.getInstance()]);
    expect(a).toBe(b);
    expect(shell.callsOf('shell.store.load')).toHaveLength(2);
  });
});
