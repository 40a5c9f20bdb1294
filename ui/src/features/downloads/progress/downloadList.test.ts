// The download list's state: drill-in stacks, progress records, row status and folder aggregates.
import { describe, expect, it } from 'vitest';
import { create } from 'zustand';
import type { DownloadFileEntry, DownloadFolderEntry } from '../../../stores/transferStore';
import type { DownloadStatusInfo } from '../engine/status';
import { createDownloadSlice, type DownloadSlice, type DownloadView } from './downloadSlice';
import { downloadRowStatus, finishedBytesOf, folderRecord, newlyFinishedFolders } from './rowProgress';

const MB = 1024 * 1024;
const file = (id: string, gid: string, size = 10): DownloadFileEntry => ({ id, _id: id, name: id, type: 'file', gid, size });
const folder = (id: string, assets: DownloadFileEntry[], subfolders: DownloadFolderEntry[] = [], size = 0): DownloadFolderEntry => ({
  id, _id: id, name: id, path: '/d/' + id, size, assets, subfolders, type: 'folder',
});
const record = (over: Partial<DownloadStatusInfo>): DownloadStatusInfo => ({
  gid: 'g', status: 'active', progress: 0, downloadSpeed: 0, totalLength: 0, completedLength: 0, ...over,
});
const slice = () => create<DownloadSlice & { downloadingTaskNum: number }>()((...a) => ({ downloadingTaskNum: 0, ...createDownloadSlice(...a) }));

describe('drill-in stacks', () => {
  const a: DownloadView = { title: 'A', task: [file('f1', 'g1')] };
  const b: DownloadView = { title: 'B', task: [file('f2', 'g2')] };

  it('navigates, goes back and forward, and going back at the root changes nothing', () => {
    const s = slice();
    const root = s.getState().downloadTasksView;
    expect(s.getState().downloadGoBack()).toBe(root);
    expect(s.getState().downloadBackwardStack).toEqual([]);

    s.getState().downloadNavigate(a);
    s.getState().downloadNavigate(b);
    expect(s.getState().downloadBackwardStack.map((v) => v.title)).toEqual(['', 'A']);
    expect(s.getState().downloadGoBack()).toBe(a);
    expect(s.getState().downloadTitle).toBe('A');
    expect(s.getState().downloadForwardStack).toEqual([b]);
    s.getState().downloadGoForward();
    expect(s.getState().downloadTasksView).toBe(b);
    expect(s.getState().downloadTitle).toBe('B');
    s.getState().downloadGoBack();
    s.getState().downloadNavigate({ title: 'C', task: [] });
    expect(s.getState().downloadForwardStack).toEqual([]);

    s.getState().setDownloadTaskViewProgress([{ id: 'f1', progress: record({}) }]);
    s.getState().setDownloadVisibleRows(a.task);
    s.getState().clearDownloadTask();
    const c = s.getState();
    expect([c.downloadTitle, c.downloadTasksView, c.downloadBackwardStack, c.downloadForwardStack, c.downloadTaskViewProgressMap, c.downloadVisibleRows]).toEqual([
      '', { title: '', task: [] }, [], [], {}, [],
    ]);
  });

  it('removes shown file rows by gid with their progress, and a shown folder giving its gids', () => {
    const s = slice();
    const sub = folder('sub', [file('x', 'gx')]);
    s.getState().downloadNavigate({ title: 'T', task: [file('f1', 'g1'), file('f2', 'g2'), folder('d', [file('y', 'gy'), file('z', '')], [sub])] });
    s.getState().setDownloadTaskViewProgress([{ id: 'f1', progress: record({ gid: 'g1' }) }, { id: 'f2', progress: record({ gid: 'g2' }) }]);
    s.getState().removeFileDownloadTaskView('g1');
    expect(s.getState().downloadTasksView.task.map((r) => r.id)).toEqual(['f2', 'd']);
    expect(Object.keys(s.getState().downloadTaskViewProgressMap)).toEqual(['f2']);
    expect(s.getState().removeFolderDownloadTaskView('nope')).toEqual([]);
    expect(s.getState().removeFolderDownloadTaskView('d')).toEqual(['gy', 'gx']);
    expect(s.getState().downloadTasksView.task.map((r) => r.id)).toEqual(['f2']);
  });

  it('gives retried rows their new gid in the shown and stacked levels and drops their old progress', () => {
    const s = slice();
    s.getState().downloadNavigate({ title: 'A', task: [folder('d', [file('f1', 'old')])] });
    s.getState().downloadNavigate({ title: 'B', task: [file('f1', 'old'), file('f2', 'g2')] });
    s.getState().setDownloadTaskViewProgress([{ id: 'f1', progress: record({ status: 'removed' }) }]);
    s.getState().updateDownloadTaskViewGid([{ id: 'f1', gid: 'new' }]);
    const st = s.getState();
    expect(st.downloadTasksView.task.map((r) => r.gid)).toEqual(['new', 'g2']);
    expect((st.downloadBackwardStack[1].task[0] as DownloadFolderEntry).assets[0].gid).toBe('new');
    expect(st.downloadTaskViewProgressMap.f1).toBeUndefined();
  });

  it.each([
    ['a new record', undefined, 'paused', 40, { status: 'paused', progress: 0, gid: '', downloadSpeed: 0, totalLength: 0, completedLength: 40 }],
    ['a new record without length', undefined, 'complete', undefined, { status: 'complete', completedLength: 0 }],
    ['an existing record keeps its fields', record({ gid: 'k', totalLength: 99, completedLength: 5 }), 'waiting', undefined, { gid: 'k', status: 'waiting', totalLength: 99, completedLength: 5 }],
  ] as const)('setDownloadTaskViewProgressStatus: %s', (_, before, status, length, expected) => {
    const s = slice();
    if (before) s.getState().setDownloadTaskViewProgress([{ id: 'r', progress: before }]);
    s.getState().setDownloadTaskViewProgressStatus('r', status, length);
    expect(s.getState().downloadTaskViewProgressMap.r).toMatchObject(expected);
  });
});

describe('downloadRowStatus', () => {
  const tree = folder('d', [file('a', 'ga'), file('b', 'gb'), file('c', 'gc')]);
  it.each([
    ['file paused by the engine', file('f', 'g1'), ['g1'], record({ status: 'active' }), [], 'paused'],
    ['file by its record', file('f', 'g1'), [], record({ status: 'error' }), [], 'error'],
    ['file without a record', file('f', 'g1'), [], undefined, [], undefined],
    ['folder: every unfinished gid paused', tree, ['gb', 'gc'], record({ status: 'waiting' }), ['ga'], 'paused'],
    ['folder: one not paused', tree, ['gb'], record({ status: 'waiting' }), ['ga'], 'waiting'],
    ['folder: all finished counts as paused', tree, [], record({ status: 'complete' }), ['ga', 'gb', 'gc'], 'paused'],
  ])('%s', (_, row, paused, rec, finished, expected) => {
    expect(downloadRowStatus(row, paused, rec, new Set(finished))).toBe(expected);
  });
});

describe('folder aggregate', () => {
  it('a 100 MB folder with 30 MB finished and 20 MB downloaded by its active files is at 50', () => {
    const row = folder('d', [file('a', 'ga', 30 * MB), file('b', 'gb', 40 * MB), file('c', 'gc', 30 * MB)], [], 100 * MB);
    const done = finishedBytesOf(row, new Set(['ga']));
    expect(done).toBe(30 * MB);
    const r = folderRecord(row, [record({ completedLength: 15 * MB, downloadSpeed: 7 }), record({ completedLength: 5 * MB, downloadSpeed: 3 }), record({ status: 'removed', completedLength: 9 * MB, downloadSpeed: 9 })], done);
    expect(r).toMatchObject({ progress: 50, completedLength: 50 * MB, totalLength: 100 * MB, downloadSpeed: 10, status: 'active' });
  });

  it.each([
    ['all answers complete', ['complete', 'complete'], 'complete'],
    ['one still active', ['complete', 'active'], 'active'],
  ])('status: %s', (_, states, expected) => {
    expect(folderRecord(folder('d', [], [], 0), states.map((status) => record({ status: status as DownloadStatusInfo['status'] })), 0)).toMatchObject({ status: expected, progress: 0 });
  });
});

describe('newlyFinishedFolders', () => {
  const rows = [
    folder('empty', []),
    folder('done', [file('a', 'ga'), file('b', '')], [folder('s', [file('c', 'gc')])]),
    folder('open', [file('d', 'gd'), file('e', 'ge')]),
    folder('known', []),
    file('f', 'ga'),
  ];
  it('records folders whose downloads all ended (failures too), with the latest time, once', () => {
    const infos = [{ gid: 'ga', finishedTime: 100 }, { gid: 'gc', finishedTime: 300, isError: true }, { gid: 'gd', finishedTime: 50 }];
    expect(newlyFinishedFolders(rows, infos, [{ id: 'known', finishedTime: 1 }], 999)).toEqual([
      { id: 'empty', finishedTime: 999 },
      { id: 'done', finishedTime: 300 },
    ]);
  });
});
