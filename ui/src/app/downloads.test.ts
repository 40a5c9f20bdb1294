// The download folder dialog: where it opens, that it offers a new folder, what a choice or a cancel leaves.
import { describe, expect, it } from 'vitest';
import { FakeShell } from '../platform/fakeTransport';
import { setTransport } from '../platform/transport';
import { transferStore } from '../stores/transferStore';
import { selectDownloadFolderPath } from './downloads';

describe('selectDownloadFolderPath', () => {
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
      { directory: true, multiple: false, defaultPath: opensAt, canCreateDirectories: true },
    ]);
    expect(transferStore.getState().lastDownloadFolderPath).toBe(stored);
  });
});
