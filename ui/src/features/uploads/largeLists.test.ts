// Work in proportion to what changes, at list sizes users reach: each case counts the writes of the
// stores, the lists copied and the commands sent, never the time taken. Against the in-page core
// stand-in and the project's fake service.
import { describe, expect, it, vi } from 'vitest';
import { commands } from '../../platform/commands';
import { createTransferStore, RECORDS_WRITE_MS, transferStore, uploadFilesOf, type TransferState, type UploadTaskNode } from '../../stores/transferStore';
import { transferSelectionStore } from '../../stores/transferSelectionStore';
import { restoreUpload, selectionActions } from './actions';
import { CANCEL_CALL_IDS, CANCEL_READ_IDS } from './cancelledTasks';
import { startUploadFigures, UploadFiguresTracker } from './figures';
import { uploadLauncher } from './launcher';
import { nodeOf, rowOf } from './nodeIndex';
import { uploadTaskRunner } from './runner';
import { testOwner, uploadsTestBed } from './uploadsTestBed';
import { WalkPace } from './walkPace';

const { service, shell, core, app } = uploadsTestBed();
const owner = testOwner;

const s = () => transferStore.getState();

/** How often each field of the transfer store was replaced while the returned stop was not called. */
function countChanges(): { of: (key: keyof TransferState) => number; stop: () => void } {
  const counts = new Map<string, number>();
  const stop = transferStore.subscribe((now, before) => {
    for (const key of Object.keys(now) as (keyof TransferState)[]) if (now[key] !== before[key]) counts.set(key, (counts.get(key) ?? 0) + 1);
  });
  return { of: (key) => counts.get(key) ?? 0, stop };
}

const fileRow = (i: number, taskId?: string): UploadTaskNode => ({ id: `row${i}`, name: `f${i}`, type: 'file', path: `/s/f${i}.bin`, size: 10, ...(taskId ? { taskId } : {}), owner });

describe('work in proportion to the change', () => {
  it('a folder of 5,000 files whose cloud folder cannot be created: its files are marked failed and counted in one change of each list', async () => {
    await service().control('faults', [{ method: 'POST', path: '/velkor-material/folders', status: 500 }]);
    core().addTree(Object.fromEntries(Array.from({ length: 5000 }, (_, i) => [`/big/F/s${i % 50}/f${i}.txt`, 1])));
    let progressWrites = 0;
    const stopApp = app.subscribe((now, before) => void (now.uploadProgress !== before.uploadProgress && (progressWrites += 1)));
    const changes = countChanges();
    await uploadLauncher.batchUploadDir(['/big/F']);
    changes.stop();
    stopApp();
    expect(s().uploadError).toHaveLength(5000);
    expect(s()).toMatchObject({ totalUploadTasks: 5000, completedUploadTaskNum: 5000 });
    expect(Object.values(app.getState().uploadProgress).filter((p) => p.status === 'error')).toHaveLength(5000);
    expect(changes.of('uploadError')).toBe(1);
    expect(changes.of('completedUploadTaskNum')).toBe(1);
    expect(progressWrites).toBe(1);
  });

  it('the Cancel of 4,000 selected single-file rows: one change of the list, one deletion command and one status read', async () => {
    const rows = Array.from({ length: 4000 }, (_, i) => fileRow(i, `task${i}`));
    // A folder row beside them stays as it is: its nodes are not copied.
    const folder: UploadTaskNode = { id: 'dir', name: 'D', type: 'folder', path: '/s/D', size: 1, owner, children: [{ id: 'dir/a', name: 'a', type: 'file', path: '/s/D/a', size: 1 }] };
    transferStore.setState({ uploadTasks: [folder, ...rows] });
    transferSelectionStore.getState().addUploadTaskSelectedIds(rows.map((r) => r.id));
    const changes = countChanges();
    selectionActions.cancel(rows);
    await vi.waitFor(() => expect(shell().callsOf('get_system_status')).toHaveLength(1));
    changes.stop();
    expect(s().uploadTasks).toEqual([folder]);
    expect(s().uploadTasks[0]).toBe(folder);
    expect(changes.of('uploadTasks')).toBe(1);
    expect(shell().callsOf('delete_upload_task')).toHaveLength(1);
    expect((shell().callsOf('delete_upload_task')[0].args as { taskIds: string[] }).taskIds).toHaveLength(4000);
    expect(shell().callsOf('batch_cancel_tasks')).toHaveLength(1);
    expect(transferSelectionStore.getState().uploadTaskSelectedIds.size).toBe(0);
  });

  it('the Cancel of 10,000 selected rows: the click sends nothing, its commands go in calls of bounded size, the tasks kept aside before the first', async () => {
    const rows = Array.from({ length: 10_000 }, (_, i) => fileRow(i, `task${i}`));
    transferStore.setState({ uploadTasks: rows });
    transferSelectionStore.getState().addUploadTaskSelectedIds(rows.map((r) => r.id));
    const sizes = (name: string) => shell().callsOf(name).map((c) => (c.args as { taskIds: string[] }).taskIds.length);
    let keptAside = -1;
    const cancel = commands.batchCancelTasks;
    vi.spyOn(commands, 'batchCancelTasks').mockImplementation((ids) => {
      if (keptAside < 0) keptAside = rows.filter((r) => uploadTaskRunner.detached.has(r.id)).length;
      return cancel(ids);
    });
    const before = shell().calls.length;
    selectionActions.cancel(rows);
    // The click's own task: the lists' change, no command.
    expect(shell().calls.length).toBe(before);
    expect(s().uploadTasks).toEqual([]);
    await vi.waitFor(() => expect(shell().callsOf('get_system_status')).toHaveLength(1));
    expect(sizes('batch_cancel_tasks')).toEqual([CANCEL_CALL_IDS, 10_000 - CANCEL_CALL_IDS]);
    expect(sizes('delete_upload_task')).toEqual([CANCEL_CALL_IDS, 10_000 - CANCEL_CALL_IDS]);
    expect(sizes('get_tasks_batch')).toEqual(Array.from({ length: 10_000 / CANCEL_READ_IDS }, () => CANCEL_READ_IDS));
    expect(keptAside).toBe(10_000);
  });

  it('the figures watch walks the 5,000 rows at most twice a second however often the lists change', () => {
    transferStore.setState({ uploadTasks: Array.from({ length: 5000 }, (_, i) => fileRow(i, `task${i}`)) });
    const looks = vi.spyOn(UploadFiguresTracker.prototype, 'look');
    let now = 0;
    const stop = startUploadFigures(() => app.getState(), { every: 1000, clock: () => now });
    looks.mockClear();
    // 1,000 registrations within half a second.
    for (let i = 0; i < 1000; i += 1) {
      now = i / 2;
      s().addUploadFinishedInfos([{ id: `row${i}`, finishedTime: now, totalLength: 10 }]);
    }
    expect(looks.mock.calls.length).toBe(1);
    now = 1000;
    s().addUploadFinishedInfos([{ id: 'row1000', finishedTime: now, totalLength: 10 }]);
    expect(looks.mock.calls.length).toBe(2);
    stop();
    looks.mockRestore();
  });

  it('a Retry of 5,000 files without a task marks them in one change, and files with tasks are read in one batch', async () => {
    const rows = [...Array.from({ length: 5000 }, (_, i) => fileRow(i)), ...Array.from({ length: 50 }, (_, i) => fileRow(5000 + i, `task${i}`))];
    transferStore.setState({ uploadTasks: rows });
    const changes = countChanges();
    await restoreUpload(rows);
    changes.stop();
    expect(s().uploadError).toHaveLength(5000);
    expect(changes.of('uploadError')).toBe(1);
    expect(shell().callsOf('get_tasks_batch')).toHaveLength(1);
    expect(shell().callsOf('get_task')).toHaveLength(0);
  });

  it('5,000 failed tasks: each failure is one change, its record and its count together, and no search of the list', () => {
    const folder: UploadTaskNode = {
      id: 'dir',
      name: 'D',
      type: 'folder',
      path: '/s/D',
      size: 5000,
      owner,
      children: Array.from({ length: 5000 }, (_, i) => ({ id: `f${i}`, name: `f${i}`, type: 'file' as const, path: `/s/D/f${i}`, size: 1, taskId: `t${i}` })),
    };
    transferStore.setState({ uploadTasks: [folder], totalUploadTasks: 5000 });
    let writes = 0;
    const stop = transferStore.subscribe(() => void (writes += 1));
    const some = vi.spyOn(Array.prototype, 'some');
    for (let i = 0; i < 5000; i += 1) uploadTaskRunner.handleUploadError({ id: `f${i}`, error: 'Network error' });
    const searches = some.mock.calls.length;
    some.mockRestore();
    stop();
    expect(s().uploadError).toHaveLength(5000);
    expect(s().completedUploadTaskNum).toBe(5000);
    expect(writes).toBe(5000);
    expect(searches).toBe(0);
  });

  it('20,000 registrations, 100 a second: the finished list is copied once per write of the records gathered, not once each', () => {
    vi.useFakeTimers();
    try {
      const store = createTransferStore();
      let copies = 0;
      store.subscribe((now, before) => void (now.uploadFinishedInfos !== before.uploadFinishedInfos && (copies += 1)));
      for (let i = 0; i < 20_000; i += 1) {
        store.getState().queueUploadFinished({ id: `r${i}`, finishedTime: i, totalLength: 1 }, 1);
        vi.advanceTimersByTime(10);
      }
      vi.advanceTimersByTime(RECORDS_WRITE_MS);
      expect(store.getState().uploadFinishedInfos).toHaveLength(20_000);
      expect(store.getState().completedUploadTaskNum).toBe(20_000);
      expect(copies).toBeLessThanOrEqual((20_000 * 10) / RECORDS_WRITE_MS + 1);
      // Any action sees the queued records first: nothing is written under them, none is lost.
      store.getState().queueUploadFinished({ id: 'late', finishedTime: 0, totalLength: 1 }, 1);
      expect(store.getState().isUploadFinishedQueued('late')).toBe(true);
      store.getState().completedUploadTaskNumPlus();
      expect(store.getState()).toMatchObject({ completedUploadTaskNum: 20_002 });
      expect(store.getState().uploadFinishedInfos.at(-1)?.id).toBe('late');
      store.getState().queueUploadFinished({ id: 'outside', finishedTime: 0, totalLength: 1 });
      store.setState({ uploadError: [] });
      expect(store.getState().uploadFinishedInfos.at(-1)?.id).toBe('outside');
    } finally {
      vi.useRealTimers();
    }
  });

  it('registrations of a folder write each record with its count: no stored state holds the count without the record', async () => {
    core().addTree(Object.fromEntries(Array.from({ length: 60 }, (_, i) => [`/reg/F/f${i}.txt`, 1])));
    await uploadLauncher.batchUploadDir(['/reg/F']);
    const files = () => uploadFilesOf(s().uploadTasks[0]);
    await vi.waitFor(() => expect(files().every((f) => f.taskId)).toBe(true));
    const ids = new Set(files().map((f) => f.id));
    const seen: [number, number][] = [];
    const stop = transferStore.subscribe((now) => seen.push([now.completedUploadTaskNum, now.uploadFinishedInfos.filter((f) => ids.has(f.id)).length]));
    for (const f of files()) core().complete(f.taskId!);
    await vi.waitFor(() => expect(s().uploadFinishedInfos.some((f) => f.id === s().uploadTasks[0].id)).toBe(true), { timeout: 15_000 });
    stop();
    expect(seen.every(([count, records]) => count === records)).toBe(true);
    expect(s()).toMatchObject({ totalUploadTasks: 60, completedUploadTaskNum: 60 });
    expect((await service().log()).filter((e) => e.path === '/velkor-material/upload-batch')).toHaveLength(60);
  });
  it('a walk writing task ids into a folder of 20,000 files: a look-up after each write follows the file\'s own path, not the whole tree', () => {
    // Each folder node counts the reads of its children; a write copies only the nodes above the file.
    let childReads = 0;
    const counted = (n: UploadTaskNode): UploadTaskNode => {
      if (!n.children) return n;
      const { children, ...rest } = n;
      const kids = children.map(counted);
      return Object.defineProperty({ ...rest }, 'children', { enumerable: true, get: () => ((childReads += 1), kids) }) as UploadTaskNode;
    };
    const folders = Array.from({ length: 200 }, (_, d): UploadTaskNode => ({
      id: `F/d${d}`,
      name: `d${d}`,
      type: 'folder',
      path: `/F/d${d}`,
      size: 0,
      children: Array.from({ length: 100 }, (_, i): UploadTaskNode => ({ id: `F/d${d}/f${i}`, name: `f${i}.bin`, type: 'file', path: `/F/d${d}/f${i}.bin`, size: 1 })),
    }));
    transferStore.setState({ uploadTasks: [counted({ id: 'F', name: 'F', type: 'folder', path: '/F', size: 0, owner, children: folders })] });
    expect(rowOf('F/d0/f0')?.id).toBe('F');
    const pace = new WalkPace();
    for (let w = 0; w < 50; w += 1) {
      const id = `F/d${(w * 7) % 200}/f${w}`;
      pace.unwritten.set(id, { taskId: `t${w}` });
      pace.flush();
      childReads = 0;
      expect(nodeOf(id)?.taskId).toBe(`t${w}`);
      expect(rowOf(id)).toBe(s().uploadTasks[0]);
      expect(nodeOf(`F/d${(w * 7) % 200}`)?.children?.[w]?.taskId).toBe(`t${w}`);
      // The folders the look-ups go through were copied by the write: none of the others is read.
      expect(childReads).toBe(0);
    }
    expect(uploadFilesOf(s().uploadTasks[0]).filter((f) => f.taskId)).toHaveLength(50);
  });
});
