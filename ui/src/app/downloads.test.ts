// The download folder dialog: where it opens, that it offers a new folder, what a choice or a cancel leaves.
import { beforeAll, describe, expect, it, vi } from 'vitest';
import { initLanguage } from '../lib/i18n';
import { SETTINGS_FILE, SettingsStore } from '../lib/settingsStore';
import { diskTables } from '../test/i18nSetup';
import { FakeShell } from '../platform/fakeTransport';
import { setTransport } from '../platform/transport';
import { transferStore } from '../stores/transferStore';
import { selectDownloadFolderPath } from './downloads';

describe('selectDownloadFolderPath', () => {
  beforeAll(async () => {
    setTransport(new FakeShell({ stores: { [SETTINGS_FILE]: { appLanguage: 'en' } } }));
    SettingsStore.resetForTests();
    vi.spyOn(console, 'log').mockImplementation(() => {});
    await initLanguage(await SettingsStore.getInstance(), diskTables);
  });
  it.each([
    ['first time: the download folder', '', ['/home/u/Work'], '/home/u/Downloads', '/home/u/Work', '/home/u/Work'],
    ['later: the folder chosen last', '/home/u/Work', ['/home/u/Other'], '/home/u/Work', '/home/u/Other', '/home/u/Other'],
    ['cancelled: nothing changes', '/home/u/Work', null, '/home/u/Work', undefined, '/home/u/Work'],
  ])('%s', async (_, last, answer, opensAt, chosen, stored) => {
    const shell = new FakeShell();
    shell.on('shell.path.downloadDir', () => '/home/u/Downloads');
    shell.on('shell.dialog.open', () => answer);
    setTransport(shell);
    transferStore.getState().setLastDownloadFolderPath(last);
    expect(await selectDownloadFolderPath()).toBe(chosen);
    expect(shell.callsOf('shell.dialog.open').map((c) => c.args)).toEqual([
      { title: 'Choose where to download', directory: true, multiple: false, defaultPath: opensAt, canCreateDirectories: true },
    ]);
    expect(transferStore.getState().lastDownloadFolderPath).toBe(stored);
  });
});

describe('the frame engine watch', () => {
  it('tries the engine connection again when the first opening fails, then keeps the counts', { timeout: 60000 }, async () => {
    const { mkdtempSync, rmSync } = await import('node:fs');
    const { tmpdir } = await import('node:os');
    const { join } = await import('node:path');
    const { startEngine } = await import('../features/downloads/test/engine');
    const { Aria2DownloadManager } = await import('../features/downloads/engine/aria2DownloadManager');
    const { appStore } = await import('./appStore');
    const { startEngineWatch } = await import('./downloads');
    const dir = mkdtempSync(join(tmpdir(), 'tessora-engine-watch-'));
    const engine = await startEngine(dir);
    const until = async (what: string, ok: () => boolean | Promise<boolean>) => {
      for (let i = 0; i < 600; i += 1) {
        if (await ok()) return;
        await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error('never happened: ' + what);
    };
    let asked = 0;
    const shell = new FakeShell();
    shell.on('shell.engine.rpcSecret', () => {
      asked += 1;
      if (asked <= 2) throw new Error('shell not ready');
      return engine.secret;
    });
    setTransport(shell);
    Aria2DownloadManager.resetForTests();
    Aria2DownloadManager.url = engine.url;
    const stop = startEngineWatch(50);
    try {
      await until('the manager after two failed openings', () => appStore.getState().aria2Client !== undefined);
      expect(asked).toBe(3);
      const manager = appStore.getState().aria2Client!;
      await until('engine connection', () => manager.isConnected());
      await manager.batchAddDownload([1, 2].map((n) => ({ url: `http://127.0.0.1:9/${n}`, options: { dir, pause: 'true', out: `f${n}` } })));
      // The one-second poll of the watch reports the two waiting downloads.
      await until('the watch counting the engine', () => appStore.getState().downloadingTaskNum === 2);
    } finally {
      stop();
      Aria2DownloadManager.resetForTests();
      await engine.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
