// Settling the rows from the engine's answers, and from the disk for downloads the engine no longer holds.
import { mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import type { Aria2DownloadManager } from '../engine/aria2DownloadManager';
import type { DownloadFileEntry, DownloadFinishedTaskInfo, DownloadFolderEntry } from '../flow/types';
import { settleDownloadRows } from './settleRows';

const dir = mkdtempSync(join(tmpdir(), 'tessora-settle-'));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

const notHeld = { code: 1, message: 'GID is not found' };

describe('settleDownloadRows', () => {
  it.each([
    ['complete in the engine', { status: 'complete', totalLength: '10' }, undefined, { totalLength: 10 }],
    ['failed in the engine', { status: 'error', errorMessage: 'No such file' }, undefined, { isError: true, errorInfo: 'No such file' }],
    ['still running', { status: 'active', totalLength: '10' }, undefined, undefined],
    ['removed by someone else', { status: 'removed' }, undefined, undefined],
    ['not held, whole on disk', notHeld, { bytes: 10 }, { totalLength: 10 }],
    ['not held, cut short on disk', notHeld, { bytes: 4 }, undefined],
    ['not held, the control file beside it', notHeld, { bytes: 10, control: true }, undefined],
    ['not held, not on disk', notHeld, undefined, undefined],
  ] as const)('%s', async (name, answer, disk, record) => {
    const folder = join(dir, name.replace(/[^a-z]/g, '-'));
    mkdirSync(folder);
    const file = (id: string, gid: string): DownloadFileEntry => ({ id, _id: id, name: id, type: 'file', gid, size: 10, path: join(folder, `${id}.bin`) });
    const target = file('a', 'aaaaaaaaaaaaaaaa');
    const done = file('b', 'bbbbbbbbbbbbbbbb');
    if (disk) writeFileSync(target.path!, Buffer.alloc(disk.bytes));
    if (disk && 'control' in disk) writeFileSync(target.path + '.aria2', '');
    const row: DownloadFolderEntry = { id: 'f', _id: 'f', name: 'f', type: 'folder', path: folder, size: 20, assets: [target, done], subfolders: [] };
    const asked: string[][] = [];
    const manager = {
      tellStatuses: async (gids: string[]) => (asked.push(gids), gids.map(() => answer)),
    } as unknown as Aria2DownloadManager;
    const added: DownloadFinishedTaskInfo[] = [];

    const got = await settleDownloadRows(manager, {
      rows: () => [row, target],
      finished: () => [{ gid: done.gid!, finishedTime: 1 }],
      addFinished: (infos) => added.push(...infos),
      listDir: async (d) => readdirSync(d).map((n) => ({ name: n, isFile: true, size: statSync(join(d, n)).size })),
      now: () => 7,
    });

    // One question for the unfinished downloads, each gid once; the finished one is not asked.
    expect(asked).toEqual([[target.gid]]);
    expect(added).toEqual(record ? [{ gid: target.gid, finishedTime: 7, ...record }] : []);
    expect(got).toEqual({ completed: record && !('isError' in record) ? 1 : 0, failed: record && 'isError' in record ? 1 : 0 });
  });
});
