import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell } from '../platform/fakeTransport';
import { STORE_PIECE_CHARS } from '../platform/shell';
import { setTransport } from '../platform/transport';
import {
  dataOf,
  finishedByGid,
  createTransferStore,
  deepMerge,
  initialTransferData,
  PersistedTransferStore,
  transferStoreFileName,
  type DownloadFolderEntry,
  type TransferData,
  type UploadTaskNode,
} from './transferStore';

const file = (id: string, extra: Partial<UploadTaskNode> = {}): UploadTaskNode => ({ id, name: id, type: 'file', path: `/t/${id}`, size: 1, ...extra });
const folder = (id: string, children: UploadTaskNode[]): UploadTaskNode => ({ id, name: id, type: 'folder', path: `/t/${id}`, size: 0, children });

describe('transfer store actions', () => {
  it.each([
    ['minus below zero stops at 0', (s: ReturnType<typeof createTransferStore>) => (s.getState().setTotalUploadTasks(2), s.getState().totalUploadTasksMinus(3)), { totalUploadTasks: 0 }],
    ['completed minus never negative', (s: ReturnType<typeof createTransferStore>) => s.getState().completedUploadTaskNumMinus(), { completedUploadTaskNum: 0 }],
    ['plus defaults to one', (s: ReturnType<typeof createTransferStore>) => (s.getState().totalUploadTasksPlus(), s.getState().completedUploadTaskNumPlus(4)), { totalUploadTasks: 1, completedUploadTaskNum: 4 }],
    ['rest sets both to 0', (s: ReturnType<typeof createTransferStore>) => (s.getState().setTotalUploadTasks(5), s.getState().completedUploadTaskNumPlus(5), s.getState().restUploadTaskNum()), { totalUploadTasks: 0, completedUploadTaskNum: 0 }],
  ])('%s', (_name, act, expected) => {
    const s = createTransferStore();
    act(s);
    expect(s.getState()).toMatchObject(expected);
  });

  it('updates and removes upload nodes anywhere in the tree, the first match only', () => {
    const s = createTransferStore({ uploadTasks: [folder('A', [file('a1'), folder('B', [file('b1')])]), file('b1')] });
    s.getState().updateUploadTaskById('b1', { taskId: 't-1' });
    const [a, top] = s.getState().uploadTasks;
    expect(a.children?.[1].children?.[0].taskId).toBe('t-1');
    expect(top.taskId).toBeUndefined();
    s.getState().removeUploadTaskById('b1');
    expect(JSON.stringify(s.getState().uploadTasks)).not.toContain('"b1"');
  });

  it('a removal copies only the nodes above the removed one; many removals and failure records are one change each', () => {
    const other = folder('C', [file('c1')]);
    const s = createTransferStore({ uploadTasks: [folder('A', [file('a1'), folder('B', [file('b1'), file('b2')])]), other, file('x'), file('y')] });
    let writes = 0;
    s.subscribe(() => void (writes += 1));
    const [a] = s.getState().uploadTasks;
    s.getState().removeUploadTasksByIds(['b1', 'x', 'y', 'missing']);
    const [a2, c2, ...rest] = s.getState().uploadTasks;
    expect(c2).toBe(other);
    expect(rest).toEqual([]);
    expect(a2.children?.[0]).toBe(a.children?.[0]);
    expect(a2.children?.[1].children?.map((n) => n.id)).toEqual(['b2']);
    s.getState().removeUploadTasksByIds(['missing']);
    s.getState().setUploadErrors([{ id: 'p', message: 'one' }]);
    s.getState().setUploadErrors([{ id: 'q', message: 'two' }, { id: 'p', message: 'three' }, { id: 'r', message: 'four' }], 3);
    expect(s.getState().uploadError).toEqual([{ id: 'p', message: 'three' }, { id: 'q', message: 'two' }, { id: 'r', message: 'four' }]);
    expect(s.getState().completedUploadTaskNum).toBe(3);
    expect(writes).toBe(3);
  });

  it('replaces an upload error or a finished record by id and appends new ones', () => {
    const s = createTransferStore();
    s.getState().setUploadError('x', 'one');
    s.getState().setUploadError('y', 'two');
    s.getState().setUploadError('x', 'three');
    expect(s.getState().uploadError).toEqual([{ id: 'x', message: 'three' }, { id: 'y', message: 'two' }]);
    s.getState().addUploadFinishedInfos([{ id: 'x', finishedTime: 1, totalLength: 1 }, { id: 'y', finishedTime: 2, totalLength: 2 }]);
    s.getState().addUploadFinishedInfos([{ id: 'x', finishedTime: 3, totalLength: 1, _id: '9' }]);
    expect(s.getState().uploadFinishedInfos.map((f) => [f.id, f.finishedTime])).toEqual([['x', 3], ['y', 2]]);
  });

  const deep: DownloadFolderEntry = {
    id: 'F1', _id: '1', name: 'F1', path: '/d/F1', size: 3, type: 'folder',
    assets: [{ id: 'f1', _id: 'f1', name: 'f1', type: 'file', gid: 'g1' }],
    subfolders: [{
      id: 'F2', _id: '2', name: 'F2', path: '/d/F1/F2', size: 2, type: 'folder', assets: [],
      subfolders: [{ id: 'F3', _id: '3', name: 'F3', path: '/d/F1/F2/F3', size: 2, type: 'folder', subfolders: [],
        assets: [{ id: 'f3', _id: 'f3', name: 'f3', type: 'file', gid: 'g3' }] }],
    }],
  };

  it.each([
    ['file', 'f3', (d: TransferData) => JSON.stringify(d.downloadTasks).includes('"f3"')],
    ['folder', 'F3', (d: TransferData) => JSON.stringify(d.downloadTasks).includes('"F3"')],
  ] as const)('removeDownloadItem of a %s three levels deep', (type, id, present) => {
    const s = createTransferStore({ downloadTasks: [deep] });
    s.getState().removeDownloadItem(id, type);
    expect(present(s.getState())).toBe(false);
    expect(JSON.stringify(s.getState().downloadTasks)).toContain('"f1"');
  });

  it('sets gids at any depth, overlays a finished download by gid and removes folder records compared as text', () => {
    const s = createTransferStore({ downloadTasks: [deep] });
    s.getState().updateDownloadTaskGid([{ id: 'f3', gid: 'new' }]);
    expect(JSON.stringify(s.getState().downloadTasks)).toContain('"gid":"new"');
    s.getState().addDownloadFinishedTaskInfo({ gid: 'g1', finishedTime: 1, totalLength: 5 });
    s.getState().addDownloadFinishedTaskInfo({ gid: 'g1', finishedTime: 2, isError: true });
    expect(s.getState().downloadFinishedTaskInfos).toEqual([{ gid: 'g1', finishedTime: 2, totalLength: 5, isError: true }]);
    s.getState().addDownloadFinishedTaskFolderInfos([{ id: '123', finishedTime: 1 }, { id: 7, finishedTime: 1 }]);
    s.getState().removeDownloadFinishedTaskFolderInfo(123);
    s.getState().removeDownloadFinishedTaskFolderInfo(['7']);
    expect(s.getState().downloadFinishedTaskFolderInfos).toEqual([]);
  });
});

describe('deepMerge', () => {
  it.each([
    ['lists are concatenated, current first', { a: [1] }, { a: [2, 3] }, { a: [1, 2, 3] }],
    ['stored scalars win', { n: 0, p: '' }, { n: 4, p: '/x' }, { n: 4, p: '/x' }],
    ['keys of both sides are kept', { a: 1 }, { b: 2 }, { a: 1, b: 2 }],
    ['objects merge recursively', { o: { x: 1, l: [1] } }, { o: { y: 2, l: [2] } }, { o: { x: 1, y: 2, l: [1, 2] } }],
  ])('%s', (_name, current, stored, expected) => {
    expect(deepMerge(current, stored)).toEqual(expected);
  });
});

describe('transferStoreFileName', () => {
  it.each([
    [undefined, 'persist-0.json'],
    ['', 'persist-0.json'],
    ['101', 'persist-101.json'],
    [7, 'persist-7.json'],
    ['../etc', 'persist-0.json'],
  ])('%s gives %s', (id, name) => expect(transferStoreFileName(id)).toBe(name));
});

describe('persisted transfer store', () => {
  let shell: FakeShell;
  beforeEach(() => {
    vi.useFakeTimers();
    shell = new FakeShell();
    setTransport(shell);
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const sets = () => shell.callsOf('shell.store.set');

  it('coalesces twenty changes into one write at the next tick and writes the last state', async () => {
    const p = new PersistedTransferStore();
    await p.start('persist-0.json');
    for (let i = 0; i < 20; i += 1) p.store.getState().addUploadTask(file(`r${i}`));
    await vi.advanceTimersByTimeAsync(1000);
    expect(sets()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(4000);
    expect(sets()).toHaveLength(1);
    const onDisk = shell.file('persist-0.json').persist as TransferData;
    expect(onDisk.uploadTasks.map((n) => n.id)).toEqual(Array.from({ length: 20 }, (_, i) => `r${i}`));
    await vi.advanceTimersByTimeAsync(10000);
    expect(sets()).toHaveLength(1);
    await p.stop();
  });

  it('does not send the lists again when a change leaves every one as last written', async () => {
    const p = new PersistedTransferStore();
    await p.start('persist-0.json');
    p.store.getState().addUploadTask(file('a'));
    await vi.advanceTimersByTimeAsync(5000);
    expect(sets()).toHaveLength(1);
    // Already 0: a new state with the same lists and counters.
    p.store.getState().totalUploadTasksMinus();
    await vi.advanceTimersByTimeAsync(5000);
    expect(sets()).toHaveLength(1);
    p.store.getState().addUploadTask(file('b'));
    await vi.advanceTimersByTimeAsync(5000);
    expect(sets()).toHaveLength(2);
    expect((shell.file('persist-0.json').persist as TransferData).uploadTasks.map((n) => n.id)).toEqual(['a', 'b']);
    await p.stop();
  });

  it('a write of the lists of a 5,000-file folder goes in pieces of bounded size, a call each; the unload write in one', async () => {
    const p = new PersistedTransferStore();
    await p.start('persist-0.json');
    const files = Array.from({ length: 5000 }, (_, i) => file(`f${i}`, { path: `/home/u/photos/2026/名前 ${i}.jpg`, taskId: `task-${i}` }));
    p.store.getState().addUploadTask(folder('big', files));
    p.store.getState().setUploadErrors(files.map((f) => ({ id: f.id, message: 'folder refused' })));
    await vi.advanceTimersByTimeAsync(5000);
    await p.flush();
    const text = JSON.stringify(dataOf(p.store.getState()));
    const pieces = shell.callsOf('shell.store.setPiece').map((c) => (c.args as { headers: Record<string, string>; bytes: Uint8Array }));
    expect(sets()).toHaveLength(0);
    expect(pieces.length).toBe(Math.ceil(text.length / STORE_PIECE_CHARS));
    expect(pieces.map((c) => Number(c.headers['store-index']))).toEqual(pieces.map((_, i) => i));
    expect(pieces.map((c) => c.headers['store-last'])).toEqual(pieces.map((_, i) => (i === pieces.length - 1 ? '1' : '0')));
    for (const c of pieces) expect(new TextDecoder().decode(c.bytes).length).toBeLessThanOrEqual(STORE_PIECE_CHARS);
    expect(shell.file('persist-0.json').persist).toEqual(JSON.parse(text));
    // At page unload the page may get no later task: one call.
    p.store.getState().setLastDownloadFolderPath('/home/u/Downloads');
    window.dispatchEvent(new Event('beforeunload'));
    await vi.advanceTimersByTimeAsync(0);
    expect(sets()).toHaveLength(1);
    expect(shell.callsOf('shell.store.setPiece')).toHaveLength(pieces.length);
    expect((shell.file('persist-0.json').persist as TransferData).lastDownloadFolderPath).toBe('/home/u/Downloads');
    await p.stop();
  });

  /** A folder of 20,000 files in 16 subfolders added to `p`'s upload list; answers its files. */
  const addTwentyThousandFileFolder = (p: PersistedTransferStore) => {
    const files = Array.from({ length: 20_000 }, (_, i) => file(`f${i}`, { path: `/home/u/photos/2026/名前 ${i}.jpg`, taskId: `task-${i}` }));
    const folders = Array.from({ length: 16 }, (_, d) => folder(`d${d}`, files.filter((_, i) => i % 16 === d)));
    p.store.getState().addUploadTask(folder('big', folders));
    return files;
  };

  it('writes of a 20,000-file folder\'s lists make no string longer than a piece: the text is never joined whole', async () => {
    const p = new PersistedTransferStore();
    await p.start('persist-0.json');
    addTwentyThousandFileFolder(p);
    const longest = { chars: 0 };
    let firstWrite = 0;
    const join = Array.prototype.join;
    const spy = vi.spyOn(Array.prototype, 'join').mockImplementation(function (this: unknown[], separator?: string) {
      const text = join.call(this, separator);
      longest.chars = Math.max(longest.chars, text.length);
      return text;
    });
    try {
      await vi.advanceTimersByTimeAsync(5000);
      await p.flush();
      firstWrite = shell.callsOf('shell.store.setPiece').length;
      // A second write, one file finished: its record added, the folder's text kept from the first.
      p.store.getState().queueUploadFinished({ id: 'f7', finishedTime: 1, totalLength: 1 });
      p.store.getState().flushUploadFinished();
      await vi.advanceTimersByTimeAsync(5000);
      await p.flush();
    } finally {
      spy.mockRestore();
    }
    const text = JSON.stringify(dataOf(p.store.getState()));
    expect(text.length).toBeGreaterThan(30 * STORE_PIECE_CHARS);
    expect(longest.chars).toBeLessThanOrEqual(STORE_PIECE_CHARS);
    expect(firstWrite).toBeGreaterThan(30);
    expect(shell.file('persist-0.json').persist).toEqual(JSON.parse(text));
    await p.stop();
  });

  it('a write after files of a 20,000-file folder finished sends their records and the counter, the rest copied from the last write', async () => {
    const p = new PersistedTransferStore();
    await p.start('persist-0.json');
    const files = addTwentyThousandFileFolder(p);
    p.store.getState().addUploadFinishedInfos(files.slice(0, 5000).map((f) => ({ id: f.id, finishedTime: 1, totalLength: 1, _id: `asset-${f.id}` })));
    const piecesFrom = (first: number) =>
      shell
        .callsOf('shell.store.setPiece')
        .slice(first)
        .map((c) => c.args as { headers: Record<string, string>; bytes: Uint8Array });
    const sent = (first: number) => piecesFrom(first).reduce((n, c) => n + new TextDecoder().decode(c.bytes).length, 0);
    await vi.advanceTimersByTimeAsync(5000);
    await p.flush();
    const whole = JSON.stringify(dataOf(p.store.getState())).length;
    expect(sent(0)).toBe(whole);
    for (let round = 0; round < 3; round += 1) {
      const before = shell.callsOf('shell.store.setPiece').length;
      const records = files.slice(5000 + round * 50, 5050 + round * 50).map((f) => ({ id: f.id, finishedTime: 2, totalLength: 1, _id: `asset-${f.id}` }));
      for (const r of records) p.store.getState().queueUploadFinished(r, 1);
      p.store.getState().flushUploadFinished();
      await vi.advanceTimersByTimeAsync(5000);
      await p.flush();
      // The records, the counter and a few brackets and commas: not the folder's 20,000 nodes nor the 5,000 records before.
      expect(piecesFrom(before)).toHaveLength(1);
      expect(sent(before)).toBeLessThanOrEqual(JSON.stringify(records).length + 16);
      expect(shell.file('persist-0.json').persist).toEqual(JSON.parse(JSON.stringify(dataOf(p.store.getState()))));
    }
    expect(whole).toBeGreaterThan(30 * STORE_PIECE_CHARS);
    await p.stop();
  });

  it('an edit the shell refuses (it holds no longer the text the edit builds on) is written whole', async () => {
    const p = new PersistedTransferStore();
    await p.start('persist-0.json');
    const files = Array.from({ length: 2000 }, (_, i) => file(`f${i}`, { path: `/home/u/photos/${i}.jpg` }));
    p.store.getState().addUploadTask(folder('big', files));
    await vi.advanceTimersByTimeAsync(5000);
    await p.flush();
    // A shell started anew holds no earlier write.
    const fresh = new FakeShell({ stores: { 'persist-0.json': Object.fromEntries(shell.stores.get('persist-0.json') ?? []) } });
    setTransport(fresh);
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    p.store.getState().setUploadErrors([{ id: 'f1', message: 'refused' }]);
    await vi.advanceTimersByTimeAsync(5000);
    await p.flush();
    errors.mockRestore();
    const pieces = fresh.callsOf('shell.store.setPiece').map((c) => c.args as { headers: Record<string, string>; bytes: Uint8Array });
    expect(pieces[0].headers['store-base']).toBeDefined();
    expect(pieces.slice(1).every((c) => c.headers['store-base'] === undefined && c.headers['store-copies'] === undefined)).toBe(true);
    expect(fresh.file('persist-0.json').persist).toEqual(JSON.parse(JSON.stringify(dataOf(p.store.getState()))));
    await p.stop();
  });

  it('saves pending changes at page unload', async () => {
    const p = new PersistedTransferStore();
    await p.start('persist-0.json');
    p.store.getState().setLastDownloadFolderPath('/home/u/Downloads');
    await vi.advanceTimersByTimeAsync(1000);
    window.dispatchEvent(new Event('beforeunload'));
    await vi.advanceTimersByTimeAsync(0);
    expect((shell.file('persist-0.json').persist as TransferData).lastDownloadFolderPath).toBe('/home/u/Downloads');
    await p.stop();
  });

  it('writes nothing before the stored state is loaded, and keeps both the stored rows and a row added meanwhile', async () => {
    shell = new FakeShell({ stores: { 'persist-5.json': { persist: { ...initialTransferData(), uploadTasks: [file('old')], totalUploadTasks: 3 } } } });
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    shell.on('shell.store.get', async (a) => {
      await gate;
      return structuredClone(shell.stores.get(String(a.file))?.get(String(a.key)) ?? null);
    });
    setTransport(shell);
    const p = new PersistedTransferStore();
    const started = p.start('persist-5.json');
    p.store.getState().addUploadTask(file('early'));
    await vi.advanceTimersByTimeAsync(6000);
    expect(sets()).toHaveLength(0);
    release();
    await started;
    await vi.advanceTimersByTimeAsync(5000);
    const onDisk = shell.file('persist-5.json').persist as TransferData;
    expect(onDisk.uploadTasks.map((n) => n.id)).toEqual(['early', 'old']);
    expect(onDisk.totalUploadTasks).toBe(3);
    await p.stop();
  });

  it('a loaded state is not written back until the next change', async () => {
    shell = new FakeShell({ stores: { 'persist-0.json': { persist: { ...initialTransferData(), uploadTasks: [file('kept')] } } } });
    setTransport(shell);
    const p = new PersistedTransferStore();
    await p.start('persist-0.json');
    expect(p.store.getState().uploadTasks.map((n) => n.id)).toEqual(['kept']);
    await vi.advanceTimersByTimeAsync(12000);
    expect(sets()).toHaveLength(0);
    await p.stop();
  });

  it('switching spaces replaces the lists with the new file and switching back restores the first', async () => {
    shell = new FakeShell({
      stores: {
        'persist-1.json': { persist: { ...initialTransferData(), uploadTasks: [file('one')], totalUploadTasks: 2, lastDownloadFolderPath: '/a' } },
      },
    });
    setTransport(shell);
    const p = new PersistedTransferStore();
    await p.start('persist-1.json');
    p.store.getState().setUploadError('one', 'boom');
    await p.switchTo('persist-2.json');
    // The first file got its pending change when it was left.
    expect((shell.file('persist-1.json').persist as TransferData).uploadError).toEqual([{ id: 'one', message: 'boom' }]);
    expect(p.store.getState()).toMatchObject(initialTransferData());
    p.store.getState().addUploadTask(file('two'));
    await vi.advanceTimersByTimeAsync(5000);
    expect((shell.file('persist-2.json').persist as TransferData).uploadTasks.map((n) => n.id)).toEqual(['two']);
    await p.switchTo('persist-1.json');
    expect(p.store.getState().uploadTasks.map((n) => n.id)).toEqual(['one']);
    expect(p.store.getState()).toMatchObject({ totalUploadTasks: 2, lastDownloadFolderPath: '/a', uploadError: [{ id: 'one', message: 'boom' }] });
    await p.stop();
  });

  it.each<[string, (p: PersistedTransferStore) => Promise<unknown>]>([
    ['at page unload', async () => (window.dispatchEvent(new Event('beforeunload')), vi.advanceTimersByTimeAsync(0))],
    ['when the space is left', (p) => p.switchTo('persist-9.json')],
    ['at the exit flush', (p) => p.flush()],
  ])('registrations still gathered reach their own file %s, each record with its count', async (_name, end) => {
    const p = new PersistedTransferStore();
    await p.start('persist-0.json');
    p.store.getState().queueUploadFinished({ id: 'r1', finishedTime: 1, totalLength: 1 }, 1);
    await end(p);
    expect(shell.file('persist-0.json').persist as TransferData).toMatchObject({ uploadFinishedInfos: [{ id: 'r1' }], completedUploadTaskNum: 1 });
    await p.stop();
  });

  it('keeps working in memory when the file cannot be opened', async () => {
    shell.on('shell.store.load', () => {
      throw new Error('disk gone');
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const p = new PersistedTransferStore();
    await p.start('persist-0.json');
    p.store.getState().addUploadTask(file('mem'));
    expect(p.store.getState().uploadTasks).toHaveLength(1);
    expect(error).toHaveBeenCalled();
    await p.stop();
  });
});

describe('record indexes', () => {
  const info = (gid: string, finishedTime = 1, isError = false) => ({ gid, finishedTime, isError });
  it.each([
    ['appended records are found', (l: ReturnType<typeof info>[]) => [...l, info('c')], { c: false, a: false }],
    ['a record changed in place is seen changed', (l: ReturnType<typeof info>[]) => l.map((f) => (f.gid === 'a' ? info('a', 2, true) : f)), { a: true }],
    ['a removed record is gone', (l: ReturnType<typeof info>[]) => l.filter((f) => f.gid !== 'a'), { a: undefined, b: false }],
    ['the first record of a gid wins', (l: ReturnType<typeof info>[]) => [...l, info('b', 9, true)], { b: false }],
  ])('%s', (_, change, expected) => {
    const first = [info('a'), info('b')];
    expect(finishedByGid({ downloadFinishedTaskInfos: first }).get('a')?.isError).toBe(false);
    const next = change(first);
    const index = finishedByGid({ downloadFinishedTaskInfos: next });
    for (const [gid, isError] of Object.entries(expected)) expect(index.get(gid)?.isError).toBe(isError);
    expect(index.size).toBe(new Set(next.map((f) => f.gid)).size);
  });
});
