import { beforeEach, describe, expect, it } from 'vitest';
import { matchesKeywords } from '../../components/transfers/TransferTable';
import { FakeShell } from '../../platform/fakeTransport';
import { setTransport } from '../../platform/transport';
import { initialTransferData, transferStore, walkUploadNodes, type TransferData } from '../../stores/transferStore';
import { uploadHeaderCounts } from '../uploads/components/UploadList';
import { clearAll, deleteRecord, dragPathsFor, finishedRootRows, folderFinishedTime, localPathsOf } from './FinishedList';
import type { CompleteRow } from './transferPageSlice';

describe('upload progress header', () => {
  it.each([
    [10, 4, 3, { taskNum: 6, totalTasksNum: 10 }],
    [0, 0, 3, { taskNum: 3, totalTasksNum: 0 }],
    [2, 5, 0, { taskNum: 0, totalTasksNum: 2 }],
  ])('total %d, completed %d, running %d', (total, completed, running, expected) => {
    expect(uploadHeaderCounts(total, completed, running)).toEqual(expected);
  });
});

describe('search filter', () => {
  it.each([
    ['xabcx', ['abc'], true],
    ['ABC', ['abc'], false],
    ['anything', [], true],
    ['photo', ['zz', 'ot'], true],
  ])('%s with %j', (name, keywords, shown) => expect(matchesKeywords(name, keywords)).toBe(shown));
});

const data = (over: Partial<TransferData>): TransferData => ({ ...initialTransferData(), ...over });
const folderDownload = {
  id: 'F', _id: '77', name: 'F', path: '/d/F', size: 2, type: 'folder' as const, subfolders: [],
  assets: [{ id: 'a', _id: 'a', name: 'a', type: 'file' as const, gid: 'g1', path: '/d/F/a' }, { id: 'b', _id: 'b', name: 'b', type: 'file' as const, gid: 'g2', path: '/d/F/b' }],
};

describe('finished list', () => {
  beforeEach(() => {
    setTransport(new FakeShell({ handlers: { delete_upload_task: () => ({}) } }));
    transferStore.setState(initialTransferData());
  });

  it('lists finished downloads first, records a folder whose downloads all finished, then finished uploads', () => {
    const d = data({
      downloadTasks: [folderDownload, { id: 'x', _id: 'x', name: 'x', type: 'file', gid: 'g9' }],
      downloadFinishedTaskInfos: [{ gid: 'g1', finishedTime: 5 }, { gid: 'g2', finishedTime: 9 }],
      uploadTasks: [{ id: 'u1', name: 'u1', type: 'file', path: '/u1', size: 1 }, { id: 'u2', name: 'u2', type: 'file', path: '/u2', size: 1 }],
      uploadFinishedInfos: [{ id: 'u2', finishedTime: 3, totalLength: 1 }],
    });
    const { rows, newFolderInfos } = finishedRootRows(d);
    expect(rows.map((r) => [r.id, r.taskType])).toEqual([['F', 'download'], ['u2', 'upload']]);
    expect(newFolderInfos).toEqual([{ id: 'F', finishedTime: 9 }]);
  });

  it.each([
    ['a folder without files: listed at once, recorded now', { id: 'E', _id: '1', name: 'E', path: '/d/E', size: 0, type: 'folder' as const, assets: [], subfolders: [] }, [], 'E', 777],
    ['a folder whose files all finished: the latest time', folderDownload, [{ gid: 'g1', finishedTime: 5 }, { gid: 'g2', finishedTime: 9 }], 'F', 9],
    ['a failure counts as finished', folderDownload, [{ gid: 'g1', finishedTime: 5 }, { gid: 'g2', finishedTime: 7, isError: true }], 'F', 7],
    ['a file still running: not listed', folderDownload, [{ gid: 'g1', finishedTime: 5 }], undefined, undefined],
  ])('download folders in the finished list: %s', (_, folder, infos, listed, time) => {
    const { rows, newFolderInfos } = finishedRootRows(data({ downloadTasks: [folder], downloadFinishedTaskInfos: infos }), 777);
    expect(rows.map((r) => r.id)).toEqual(listed ? [listed] : []);
    expect(newFolderInfos).toEqual(listed ? [{ id: listed, finishedTime: time }] : []);
  });

  it('an unchanged entry gives the same row at every render; a changed one a new row with its new fields', () => {
    const file = { id: 'x', _id: 'x', name: 'x', type: 'file' as const, gid: 'g9' };
    const upload = { id: 'u1', name: 'u1', type: 'file' as const, path: '/u1', size: 1 };
    const lists = { downloadTasks: [folderDownload, file], uploadTasks: [upload], uploadFinishedInfos: [{ id: 'u1', finishedTime: 3, totalLength: 1 }] };
    const infos = [{ gid: 'g1', finishedTime: 5 }, { gid: 'g2', finishedTime: 9 }, { gid: 'g9', finishedTime: 2 }];
    const first = finishedRootRows(data({ ...lists, downloadFinishedTaskInfos: infos })).rows;
    const again = finishedRootRows(data({ ...lists, downloadFinishedTaskInfos: [...infos, { gid: 'other', finishedTime: 1 }] })).rows;
    expect(again).toHaveLength(3);
    again.forEach((row, i) => expect(row).toBe(first[i]));
    const renamed = { ...file, name: 'y' };
    const changed = finishedRootRows(data({ ...lists, downloadTasks: [folderDownload, renamed], downloadFinishedTaskInfos: infos })).rows;
    expect(changed[0]).toBe(first[0]);
    expect(changed[1]).not.toBe(first[1]);
    expect([changed[1].name, changed[1].taskType, changed[2].taskType]).toEqual(['y', 'download', 'upload']);
  });

  it('a drilled-in subfolder has no record of its own: its time is its files\' latest, once all finished', () => {
    const sub = { id: 'S', _id: '78', name: 'S', path: '/d/F/S', size: 2, type: 'folder' as const, subfolders: [], assets: [{ id: 'c', _id: 'c', name: 'c', type: 'file' as const, gid: 'g3' }, { id: 'd', _id: 'd', name: 'd', type: 'file' as const, gid: 'g4' }] };
    expect(folderFinishedTime(sub, { downloadFinishedTaskInfos: [{ gid: 'g3', finishedTime: 4 }] })).toBeUndefined();
    expect(folderFinishedTime(sub, { downloadFinishedTaskInfos: [{ gid: 'g3', finishedTime: 4 }, { gid: 'g4', finishedTime: 6 }] })).toBe(6);
  });

  it('deleting a finished upload folder removes its node, finished record and created-folder record', () => {
    transferStore.setState(
      data({
        uploadTasks: [{ id: 'D', name: 'D', type: 'folder', path: '/D', size: 1, children: [{ id: 'f', name: 'f', type: 'file', path: '/D/f', size: 1, taskId: 't1' }] }],
        uploadFinishedInfos: [{ id: 'D', finishedTime: 1, totalLength: 1 }],
        uploadedFolderInfo: [{ id: 'D', remoteId: 5 }],
      }),
    );
    const removed: string[] = [];
    deleteRecord({ ...transferStore.getState().uploadTasks[0], taskType: 'upload' } as CompleteRow, { removeCompleteTaskById: (id) => removed.push(id) });
    const s = transferStore.getState();
    expect([s.uploadTasks, s.uploadFinishedInfos, s.uploadedFolderInfo]).toEqual([[], [], []]);
    expect(removed).toEqual(['D']);
  });

  it.each([
    ['the top folder: every record of its tree, its files\' core tasks', 'D', [], ['K'], [], ['t1', 't2']],
    ['a drilled-in subfolder: its tree only', 'S', ['D'], ['D', 'f', 'K'], ['D'], ['t2']],
  ])('deleting an upload folder with files and a subfolder: %s', (_, id, foldersLeft, recordsLeft, createdLeft, deleted) => {
    const calls: string[][] = [];
    setTransport(new FakeShell({ handlers: { delete_upload_task: (a) => (calls.push(a.taskIds as string[]), {}) } }));
    transferStore.setState(
      data({
        uploadTasks: [
          {
            id: 'D', name: 'D', type: 'folder', path: '/D', size: 2,
            children: [
              { id: 'f', name: 'f', type: 'file', path: '/D/f', size: 1, taskId: 't1' },
              { id: 'S', name: 'S', type: 'folder', path: '/D/S', size: 1, children: [{ id: 'g', name: 'g', type: 'file', path: '/D/S/g', size: 1, taskId: 't2' }] },
            ],
          },
          { id: 'K', name: 'K', type: 'file', path: '/K', size: 1, taskId: 't9' },
        ],
        uploadFinishedInfos: ['D', 'f', 'S', 'g', 'K'].map((x) => ({ id: x, finishedTime: 1, totalLength: 1 })),
        uploadedFolderInfo: [{ id: 'D', remoteId: 5 }, { id: 'S', remoteId: 6 }],
        uploadError: [{ id: 'g', message: 'x' }],
      }),
    );
    const node = [...walkUploadNodes(transferStore.getState().uploadTasks)].find((n) => n.id === id)!;
    deleteRecord({ ...node, taskType: 'upload' } as CompleteRow, { removeCompleteTaskById: () => {} });
    const s = transferStore.getState();
    expect([...walkUploadNodes(s.uploadTasks)].filter((n) => n.type === 'folder').map((n) => n.id)).toEqual(foldersLeft);
    expect(s.uploadFinishedInfos.map((f) => f.id)).toEqual(recordsLeft);
    expect(s.uploadedFolderInfo.map((f) => f.id)).toEqual(createdLeft);
    expect(s.uploadError).toEqual([]);
    expect(calls.flat().sort()).toEqual(deleted);
  });

  it('clear all while a download runs empties the upload lists and deletes finished download records one by one', () => {
    transferStore.setState(
      data({
        downloadTasks: [{ id: 'x', _id: 'x', name: 'x', type: 'file', gid: 'g1' }, { id: 'y', _id: 'y', name: 'y', type: 'file', gid: 'g2' }],
        downloadFinishedTaskInfos: [{ gid: 'g1', finishedTime: 1 }],
        uploadTasks: [{ id: 'u', name: 'u', type: 'file', path: '/u', size: 1, taskId: 't' }],
        uploadFinishedInfos: [{ id: 'u', finishedTime: 1, totalLength: 1 }],
      }),
    );
    const { rows } = finishedRootRows(transferStore.getState());
    clearAll(rows, { uploading: 0, downloading: 1 }, { removeCompleteTaskById: () => {}, clearCompleteStack: () => {} });
    const s = transferStore.getState();
    expect(s.uploadTasks).toEqual([]);
    expect(s.downloadTasks.map((e) => e.id)).toEqual(['y']);
    expect(s.downloadFinishedTaskInfos).toEqual([]);
  });
});

describe('dragging finished rows out', () => {
  const row = (r: Record<string, unknown>) => r as unknown as CompleteRow;
  const photo = row({ id: 'p', name: 'photo', type: 'file', taskType: 'download', path: '/d/photo.png', previewUrl: 'http://x/p.png' });
  const nested = row({
    ...folderDownload,
    taskType: 'download',
    subfolders: [{ id: 'S', _id: '78', name: 'S', path: '/d/F/S', size: 1, type: 'folder', subfolders: [], assets: [{ id: 'c', _id: 'c', name: 'c', type: 'file', gid: 'g3', path: '/d/F/S/c' }] }],
  });
  const upFolder = row({
    id: 'U', name: 'U', type: 'folder', taskType: 'upload', path: '/u/U', size: 0,
    children: [{ id: 'u1', name: 'x', type: 'file', path: '/u/U/x', size: 1 }, { id: 'u2', name: 'V', type: 'folder', path: '/u/U/V', size: 0, children: [{ id: 'u3', name: 'y', type: 'file', path: '/u/U/V/y', size: 1 }] }],
  });
  const upFile = row({ id: 'f', name: 'x', type: 'file', taskType: 'upload', path: '/u/U/x', size: 1 });
  const noPath = row({ id: 'n', name: 'n', type: 'file', taskType: 'download' });
  const shown = [photo, nested, upFolder, upFile, noPath];

  it.each([
    ['a download file: its path', photo, ['/d/photo.png']],
    ['a download folder: every file below, subfolders included', nested, ['/d/F/a', '/d/F/b', '/d/F/S/c']],
    ['an upload folder: every file node below', upFolder, ['/u/U/x', '/u/U/V/y']],
    ['a row without a path: none (not draggable)', noPath, []],
  ])('%s', (_, r, paths) => expect(localPathsOf(r)).toEqual(paths));

  it.each([
    ['not selected: own files with the preview', photo, ['f', 'U'], { paths: ['/d/photo.png'], previewUrl: 'http://x/p.png' }],
    ['the only selected row: own files with the preview', photo, ['p'], { paths: ['/d/photo.png'], previewUrl: 'http://x/p.png' }],
    ['one of several selected: all selected rows, once each, no picture', upFile, ['f', 'U', 'p'], { paths: ['/d/photo.png', '/u/U/x', '/u/U/V/y'] }],
    ['selected rows that are not shown add nothing', photo, ['p', 'gone'], { paths: ['/d/photo.png'] }],
    ['selected rows without files: own files', noPath, ['n', 'gone'], { paths: [] }],
  ])('%s', (_, r, selected, expected) => expect(dragPathsFor(r, shown, new Set(selected))).toEqual(expected));
});
