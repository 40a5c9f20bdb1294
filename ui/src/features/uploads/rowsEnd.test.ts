// Upload rows that always end and actions that reach every file: folder rows with failed files, walks
// over entries that cannot be read, pauses of files not yet created, against the in-page core
// stand-in and the project's fake service.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { useStore } from 'zustand';
import { FakeFailure } from '../../platform/fakeTransport';
import { persistedTransferStore, switchTransferStoreFile, transferStore, uploadFilesOf, uploadFinishedById, type UploadTaskNode } from '../../stores/transferStore';
import { clearAll, finishedRootRows } from '../transfers/FinishedList';
import { transferSelectionStore } from '../../stores/transferSelectionStore';
import { bulkActions, rowActions, selectionActions } from './actions';
import { followRestoredRows } from './restore';
import { uploadingTaskNum } from './env';
import { useUploadCompletionNotifier } from './notifier';
import { uploadLauncher } from './launcher';
import { UploadPoller } from './poll';
import { uploadTaskRunner } from './runner';
import { uploadTaskTracker } from './tracker';
import { uploadsTestBed } from './uploadsTestBed';

let owner = { userId: '10001', spaceId: '0' };
const refetch = vi.fn();
const { service, api, shell, core, app } = uploadsTestBed({ owner: () => owner, refetchAssets: refetch, followRetries: true });
beforeEach(() => {
  refetch.mockClear();
  owner = { userId: '10001', spaceId: '0' };
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

const pause = () => new Promise((r) => setTimeout(r, 20));
const until = async (check: () => boolean | Promise<boolean>, what = 'condition', ms = 10_000) => {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`${what} not reached`);
    await pause();
  }
};
const s = () => transferStore.getState();
const rows = () => s().uploadTasks;
const progressOf = (id: string) => app.getState().uploadProgress[id];
const finished = (id: string) => uploadFinishedById(s()).has(id);
const errorIds = () => new Set(s().uploadError.map((e) => e.id));
const registrations = async () =>
  (await service().log()).filter((e) => e.path === '/velkor-material/upload-batch').flatMap((e) => e.body as { name: string }[]);
const folderOf = (root: string, n: number) => Object.fromEntries(Array.from({ length: n }, (_, i) => [`${root}/${i % 3 === 0 ? 'sub/' : ''}f${i}.bin`, i + 1]));

describe('a folder row always ends', () => {
  it.each([
    ['some files failed', 6, [1, 4]],
    ['every file failed', 3, [0, 1, 2]],
  ])('%s: the row reads failed with the count, and its Retry retries them all and finishes it', async (_name, n, failing) => {
    core().addTree(folderOf('/e/F', n));
    await uploadLauncher.batchUploadDir(['/e/F']);
    const [row] = rows();
    const files = uploadFilesOf(row);
    await until(() => uploadFilesOf(rows()[0]).every((x) => x.taskId), 'every task created');
    const tasks = uploadFilesOf(rows()[0]).map((f) => f.taskId!);
    const poller = new UploadPoller(undefined, undefined, undefined, 30);
    const stop = poller.watch(rows()[0]);
    try {
      tasks.forEach((id, i) => (failing.includes(i) ? core().fail(id) : core().complete(id)));
      await until(() => progressOf(row.id)?.status === 'error', 'the row read failed');
      expect(progressOf(row.id)?.failed).toBe(failing.length);
      expect(finished(row.id)).toBe(false);
      const before = shell().calls.length;
      await rowActions.retry(rows()[0]);
      const retried = shell().calls.slice(before).filter((c) => c.name === 'retry_task').map((c) => (c.args as { taskId: string }).taskId);
      expect(retried.sort()).toEqual(failing.map((i) => tasks[i]).sort());
      expect(errorIds().size).toBe(0);
      for (const i of failing) core().complete(tasks[i]);
      await until(() => finished(row.id), 'the row finished');
      expect((await registrations()).map((r) => r.name).sort()).toEqual(files.map((f) => f.name).sort());
      expect(s()).toMatchObject({ totalUploadTasks: n, completedUploadTaskNum: n });
    } finally {
      stop();
    }
  });

  it('a file whose registration failed is registered by the row Retry, not uploaded again', async () => {
    core().addTree(folderOf('/e/R', 3));
    await uploadLauncher.batchUploadDir(['/e/R']);
    await until(() => uploadFilesOf(rows()[0]).every((x) => x.taskId), 'every task created');
    const [row] = rows();
    const [a, b, c] = uploadFilesOf(row);
    // The service refuses one registration.
    let refusing = true;
    const original = (shell() as unknown as { handlers: Map<string, (x: Record<string, unknown>) => unknown> }).handlers.get('shell.http.fetch')!;
    shell().on('shell.http.fetch', async (x) => {
      if (refusing && String(x.url).endsWith('/upload-batch') && String(x.body).includes(`"${b.name}"`)) {
        return { status: 200, statusText: 'OK', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ code: '500', message: 'no' }) };
      }
      return original(x);
    });
    const poller = new UploadPoller(undefined, undefined, undefined, 30);
    const stop = poller.watch(row);
    try {
      for (const f of [a, b, c]) core().complete(f.taskId!);
      await until(() => progressOf(row.id)?.status === 'error' && progressOf(row.id)?.failed === 1, 'the row read failed');
      refusing = false;
      await rowActions.retry(rows()[0]);
      await until(() => finished(row.id), 'the row finished');
      expect(shell().callsOf('retry_task')).toEqual([]);
      expect((await registrations()).map((r) => r.name).sort()).toEqual(['f0', 'f1', 'f2']);
    } finally {
      stop();
    }
  });
});

describe('a walk over entries that cannot be read', () => {
  it('lists each as a failed file with its error, walks on, and never finishes the row while one is left out', async () => {
    core().addTree({ '/u/W/a.txt': 1, '/u/W/locked/x.txt': 2, '/u/W/b.txt': 3, '/u/W/gone.txt': 4, '/u/W/z/c.txt': 5 });
    const readDir = (shell() as unknown as { handlers: Map<string, (x: Record<string, unknown>) => unknown> }).handlers.get('shell.fs.readDir')!;
    shell().on('shell.fs.readDir', (x) => {
      if (x.path === '/u/W/locked') throw new FakeFailure('Permission denied: /u/W/locked');
      const listed = readDir(x) as { name: string; size?: number }[];
      // The file vanishes between the listing and the question of its size.
      if (x.path === '/u/W') core().entries.delete('/u/W/gone.txt');
      return listed.map((e) => (e.name === 'gone.txt' ? { ...e, size: undefined } : e));
    });
    await uploadLauncher.batchUploadDir(['/u/W']);
    const [row] = rows();
    const files = uploadFilesOf(row);
    expect(files.map((f) => f.path)).toEqual(['/u/W/a.txt', '/u/W/locked', '/u/W/b.txt', '/u/W/gone.txt', '/u/W/z/c.txt']);
    const messages = new Map(s().uploadError.map((e) => [files.find((f) => f.id === e.id)!.path, e.message]));
    expect([...messages.keys()].sort()).toEqual(['/u/W/gone.txt', '/u/W/locked']);
    expect(messages.get('/u/W/locked')).toContain('Permission denied');
    expect(messages.get('/u/W/gone.txt')).toContain('No such file');
    // The rest of the tree went on, the unreadable entries got no task.
    const created = shell().callsOf('create_upload_task').map((c) => (c.args as { request: { file_path: string } }).request.file_path);
    expect(created).toEqual(['/u/W/a.txt', '/u/W/b.txt', '/u/W/z/c.txt']);
    expect(s()).toMatchObject({ totalUploadTasks: 5, completedUploadTaskNum: 2 });
    const poller = new UploadPoller(undefined, undefined, undefined, 30);
    const stop = poller.watch(row);
    try {
      for (const f of uploadFilesOf(rows()[0])) if (f.taskId) core().complete(f.taskId);
      await until(() => progressOf(row.id)?.status === 'error', 'the row read failed');
      expect(progressOf(row.id)?.failed).toBe(2);
      await until(async () => (await registrations()).length === 3, 'three registrations');
      await pause();
      expect(finished(row.id)).toBe(false);
    } finally {
      stop();
    }
  });

  it('a folder that cannot be listed at all is a failed row, not a finished empty one', async () => {
    core().addTree({ '/u/L/x.txt': 1 });
    const readDir = (shell() as unknown as { handlers: Map<string, (x: Record<string, unknown>) => unknown> }).handlers.get('shell.fs.readDir')!;
    shell().on('shell.fs.readDir', (x) => {
      if (x.path === '/u/L') throw new FakeFailure('Permission denied: /u/L');
      return readDir(x);
    });
    await uploadLauncher.batchUploadDir(['/u/L']);
    const [row] = rows();
    expect(finished(row.id)).toBe(false);
    expect(s().uploadError.find((e) => e.id === row.id)?.message).toContain('Permission denied');
    expect((await service().log()).filter((e) => e.path === '/velkor-material/folders')).toEqual([]);
  });
});

/** Holds every answer of `name` matching `when` until `release` is called. */
function gate(name: string, when: (args: Record<string, unknown>) => boolean = () => true) {
  let open!: () => void;
  const opened = new Promise<void>((r) => (open = r));
  const waiting: Record<string, unknown>[] = [];
  const original = handler(name);
  shell().on(name, async (a) => {
    if (when(a)) {
      waiting.push(a);
      await opened;
    }
    return original(a);
  });
  return { release: () => open(), waiting };
}
const handler = (name: string) => (shell() as unknown as { handlers: Map<string, (x: Record<string, unknown>) => unknown> }).handlers.get(name)!;
const statuses = () => [...core().tasks.values()].map((t) => t.status);
const queueIdle = () => transferSelectionStore.getState().uploadQueuer.pending === 0 && transferSelectionStore.getState().uploadQueuer.size === 0;

describe('every action acts on every file it names', () => {
  it('Pause all reaches single files still waiting for their create call: none runs before Resume', async () => {
    const paths = Array.from({ length: 12 }, (_, i) => `/p/s${i}.bin`);
    core().addTree(Object.fromEntries(paths.map((p) => [p, 1])));
    const held = gate('create_upload_task');
    await uploadLauncher.uploadFiles(paths);
    await until(() => held.waiting.length === 3, 'three creations under way');
    await bulkActions.pauseAll();
    held.release();
    await until(queueIdle, 'the queue idle');
    // The creations under way made their tasks paused; the queued files were not created.
    expect(core().tasks.size).toBe(3);
    expect(statuses()).toEqual(['Paused', 'Paused', 'Paused']);
    await bulkActions.resumeAll();
    await until(() => core().tasks.size === 12 && queueIdle(), 'every file created');
    expect(statuses().filter((x) => x === 'Paused')).toEqual([]);
  });

  it('Pause all during a folder walk (as the space switch pauses) holds the files it has not reached', async () => {
    core().addTree(folderOf('/p/F', 30));
    let n = 0;
    const held = gate('create_upload_task', () => (n += 1) === 5);
    const walk = uploadLauncher.batchUploadDir(['/p/F']);
    await until(() => held.waiting.length === 1, 'the fifth creation');
    await bulkActions.pauseAll();
    held.release();
    await until(() => core().tasks.size === 5 && statuses().every((x) => x === 'Paused'), 'five tasks paused');
    await pause();
    expect(core().tasks.size).toBe(5);
    await bulkActions.resumeAll();
    await walk;
    expect(core().tasks.size).toBe(30);
    expect(statuses().filter((x) => x === 'Paused')).toEqual([]);
  });

  it('a walk continued after a restart is a walk: Pause holds it, Resume lets it go on without marking files', async () => {
    core().addTree(folderOf('/p/C', 12));
    await uploadLauncher.batchUploadDir(['/p/C']);
    const [row] = rows();
    // The lists as a cut walk left them: the cloud folders made, eight files never handed to the core.
    const cut = new Set(uploadFilesOf(row).slice(4).map((f) => f.id));
    for (const f of uploadFilesOf(row)) if (cut.has(f.id)) core().tasks.delete(f.taskId!);
    const strip = (n: UploadTaskNode): UploadTaskNode => ({ ...n, ...(cut.has(n.id) ? { taskId: undefined } : {}), ...(n.children ? { children: n.children.map(strip) } : {}) });
    transferStore.setState({ uploadTasks: [strip(row)] });
    uploadTaskTracker.forgetAll();
    const before = core().tasks.size;
    let n = 0;
    const held = gate('create_upload_task', () => (n += 1) === 2);
    const restore = followRestoredRows(new Set([row.id]));
    await until(() => held.waiting.length === 1, 'the second continued creation');
    await rowActions.pause(rows()[0]);
    held.release();
    await until(() => core().tasks.size === before + 2, 'two continued tasks');
    await until(() => [...core().tasks.values()].slice(before).every((t) => t.status === 'Paused'), 'the continued tasks paused');
    await pause();
    expect(core().tasks.size).toBe(before + 2);
    await rowActions.resume(rows()[0]);
    await restore;
    expect(core().tasks.size).toBe(12);
    expect(s().uploadError).toEqual([]);
  });

  it('the selection bar pauses and resumes tasks of an earlier run, and reports when it reached nothing', async () => {
    core().addTree({ '/p/e/a.bin': 1, '/p/e/b.bin': 1, '/p/E/c.bin': 1 });
    await uploadLauncher.uploadFiles(['/p/e/a.bin', '/p/e/b.bin']);
    await uploadLauncher.batchUploadDir(['/p/E']);
    await until(() => rows().flatMap(uploadFilesOf).every((f) => f.taskId) && queueIdle(), 'every task');
    // A page load: the controls of this run are gone, the rows and their tasks stay.
    app.setState({ uploadTaskControls: {} });
    expect(await selectionActions.pause(rows())).toBe(3);
    expect(statuses()).toEqual(['Paused', 'Paused', 'Paused']);
    expect(await selectionActions.resume(rows())).toBe(3);
    expect(statuses()).toEqual(['Pending', 'Pending', 'Pending']);
    for (const t of core().tasks.values()) core().complete(t.id);
    await until(() => rows().flatMap(uploadFilesOf).every((f) => finished(f.id)), 'every file registered');
    expect(await selectionActions.pause(rows())).toBe(0);
  });

  it('an answer asked before an event never sets the task back', async () => {
    core().addTree({ '/p/one.bin': 1 });
    await uploadLauncher.uploadFile('/p/one.bin');
    await until(() => rows()[0]?.taskId !== undefined && queueIdle(), 'the task');
    const [row] = rows();
    core().step(row.taskId!, 40);
    // The core reads the task, then the pause and its event come, then the answer arrives.
    let answered!: () => void;
    const answer = new Promise<void>((r) => (answered = r));
    let asked = false;
    const read = handler('get_tasks_batch');
    shell().on('get_tasks_batch', async (a) => {
      const taken = read(a);
      asked = true;
      await answer;
      return taken;
    });
    const poller = new UploadPoller(undefined, undefined, undefined, 60_000);
    const stop = poller.watch(row);
    try {
      await until(() => asked, 'the poll asked');
      await shell().call('pause_task', { kind: 'json', args: { taskId: row.taskId } });
      await until(() => poller.knownStatus(row.taskId!) === 'Paused', 'the pause event');
      answered();
      // The answer said Uploading; the row shows what the event said.
      await until(() => ['paused', 'uploading'].includes(progressOf(row.id)?.status ?? ''), 'the answer shown');
      expect(poller.knownStatus(row.taskId!)).toBe('Paused');
      expect(progressOf(row.id)?.status).toBe('paused');
    } finally {
      stop();
    }
  });

  it('Clear all of the finished list clears only what finished', async () => {
    core().addTree({ '/c/done.bin': 1, '/c/paused.bin': 1, '/c/F/a.bin': 1, '/c/F/b.bin': 1 });
    await uploadLauncher.uploadFiles(['/c/done.bin', '/c/paused.bin']);
    await uploadLauncher.batchUploadDir(['/c/F']);
    await until(() => rows().flatMap(uploadFilesOf).every((f) => f.taskId) && queueIdle(), 'every task');
    const byPath = (p: string) => rows().flatMap(uploadFilesOf).find((f) => f.path === p)!;
    core().complete(byPath('/c/done.bin').taskId!);
    await until(() => finished(byPath('/c/done.bin').id), 'one file registered');
    await rowActions.pause(rows().find((r) => r.path === '/c/paused.bin')!);
    core().fail(byPath('/c/F/a.bin').taskId!);
    const { rows: root } = finishedRootRows(s());
    clearAll(root, { uploading: 0, downloading: 0 }, { removeCompleteTaskById: () => {}, clearCompleteStack: () => {} });
    expect(rows().map((r) => r.path)).toEqual(['/c/paused.bin', '/c/F']);
    expect(s().uploadError.map((e) => e.id)).toEqual([byPath('/c/F/a.bin').id]);
    await until(() => core().tasks.size === 3, 'the finished task deleted');
    expect(statuses().sort()).toEqual(['Failed', 'Paused', 'Pending']);
  });
});

describe('registered exactly once, in the right place', () => {
  const finishedIn = () => new Set(s().uploadFinishedInfos.map((f) => f.id));

  it('a space switch while a registration is posted: the record stays in its space, a completion during the switch registers there', async () => {
    await persistedTransferStore.start('persist-0.json');
    core().addTree({ '/x/a.bin': 1, '/x/b.bin': 2 });
    await uploadLauncher.uploadFiles(['/x/a.bin', '/x/b.bin']);
    await until(() => rows().every((r) => r.taskId) && queueIdle(), 'both tasks');
    const [a, b] = rows();
    await service().control('faults', [{ method: 'POST', path: '/velkor-material/upload-batch', delayMs: 400 }]);
    core().complete(a.taskId!);
    await until(() => uploadTaskRunner.registering.has(a.id), 'a registering');
    // The switch: pause, registrations closed (waiting for a's), b completes meanwhile, the lists change.
    const closing = uploadTaskRunner.closeRegistrations();
    core().complete(b.taskId!);
    await closing;
    expect(finishedIn().has(a.id)).toBe(true);
    owner = { userId: '10001', spaceId: '7' };
    await switchTransferStoreFile('7');
    uploadTaskRunner.openRegistrations();
    await until(() => uploadTaskRunner.registering.size === 0);
    expect(s().uploadFinishedInfos).toEqual([]);
    expect((await registrations()).map((r) => r.name)).toEqual(['a']);
    // Back in the first space, b is registered there, and a is not registered again.
    owner = { userId: '10001', spaceId: '0' };
    uploadTaskRunner.closeRegistrations();
    await switchTransferStoreFile('0');
    uploadTaskRunner.openRegistrations();
    await until(() => finishedIn().has(b.id), 'b registered in its space');
    expect(finishedIn().has(a.id)).toBe(true);
    expect((await registrations()).map((r) => r.name)).toEqual(['a', 'b']);
  });

  it('a single file registered just before the end is found in its folder listing at the next start, not registered again', async () => {
    core().addTree({ '/k/one.bin': 3 });
    await uploadLauncher.uploadFile('/k/one.bin');
    await until(() => rows()[0]?.taskId !== undefined && queueIdle(), 'the task');
    const [row] = rows();
    await service().control('faults', [{ method: 'POST', path: '/velkor-material/upload-batch', delayMs: 300 }]);
    core().complete(row.taskId!);
    await until(() => uploadTaskRunner.registering.has(row.id), 'registering');
    // The lists as written while the registration was posted; the program ends after it.
    const stored = structuredClone({ uploadTasks: s().uploadTasks, uploadFinishedInfos: s().uploadFinishedInfos });
    await until(() => finishedIn().has(row.id) && uploadTaskRunner.registering.size === 0, 'registered');
    transferStore.setState(stored);
    uploadTaskTracker.forgetAll();
    await followRestoredRows(new Set([row.id]));
    await until(() => finishedIn().has(row.id) && uploadTaskRunner.registering.size === 0, 'settled again');
    expect((await registrations()).map((r) => r.name)).toEqual(['one']);
  });

  it.each([
    ['from the material page: no folder', undefined, []],
    ['from the transfer page at the root: folder 0', '0', [0]],
  ])('a single file uploaded into the root of the space %s, and listed there', async (_name, folderId, folderIds) => {
    core().addTree({ '/m/root.png': 4 });
    await uploadLauncher.uploadFile('/m/root.png', folderId);
    await until(() => rows()[0]?.taskId !== undefined && queueIdle(), 'the task');
    core().complete(rows()[0].taskId!);
    await until(() => finishedIn().has(rows()[0].id), 'registered');
    expect((await registrations()).map((r) => (r as unknown as { folderIds: number[] }).folderIds)).toEqual([folderIds]);
    const listed = await api().post<{ assets?: { name: string }[] }>('/velkor-material/assets', { folderIds: [], startPoint: 0, endPoint: 5 });
    expect(listed.assets?.[0]?.name).toBe('root');
    // The library page shown reloads: the file is listed where the user looks.
    await until(() => refetch.mock.calls.length > 0, 'the library reloaded');
  });
});

describe('counters and the batch notice', () => {
  it('a retried file followed again after a restart is counted once', async () => {
    core().addTree(folderOf('/n/R', 2));
    await uploadLauncher.batchUploadDir(['/n/R']);
    const [row] = rows();
    const [a, b] = uploadFilesOf(row);
    core().fail(a.taskId!);
    core().complete(b.taskId!);
    await until(() => s().completedUploadTaskNum === 2 && uploadTaskRunner.registering.size === 0, 'both ended');
    await rowActions.retry(uploadFilesOf(rows()[0])[0]);
    // The program ends before the retried task does; the next start follows it again.
    uploadTaskTracker.forgetAll();
    uploadTaskRunner.counted.clear();
    await followRestoredRows(new Set([row.id]));
    core().complete(a.taskId!);
    await until(() => finished(a.id) && uploadTaskRunner.registering.size === 0, 'a registered');
    expect(s()).toMatchObject({ totalUploadTasks: 2, completedUploadTaskNum: 2 });
  });

  it('cancelling a folder row of an ended batch leaves the running batch as it is', async () => {
    const hook = renderHook(() => useUploadCompletionNotifier(useStore(app, uploadingTaskNum)));
    const syncStatus = () => act(() => app.getState().setSystemStatus(core().systemStatus()));
    try {
      core().addTree(folderOf('/n/A', 3));
      await act(() => uploadLauncher.batchUploadDir(['/n/A']));
      const [a] = rows();
      const tasksA = uploadFilesOf(a).map((f) => f.taskId!);
      core().fail(tasksA[0]);
      core().complete(tasksA[1]);
      core().complete(tasksA[2]);
      syncStatus();
      await until(() => uploadTaskRunner.registering.size === 0 && s().totalUploadTasks === 0, 'the first notice');
      core().addTree(folderOf('/n/B', 3));
      await act(() => uploadLauncher.batchUploadDir(['/n/B']));
      expect(s()).toMatchObject({ totalUploadTasks: 3, completedUploadTaskNum: 0 });
      rowActions.cancel(rows().find((r) => r.id === a.id)!);
      expect(s()).toMatchObject({ totalUploadTasks: 3, completedUploadTaskNum: 0 });
    } finally {
      hook.unmount();
    }
  });
});

describe('figures that hold at every moment', () => {
  it('a row restored half done shows no jump; its speed is what the page saw move, whatever the core says, and 0 during the completion', async () => {
    core().addTree({ '/r/big.bin': 1000, '/r/F/a.bin': 500, '/r/F/b.bin': 500 });
    await uploadLauncher.uploadFile('/r/big.bin');
    await uploadLauncher.batchUploadDir(['/r/F']);
    await until(() => rows().flatMap(uploadFilesOf).every((f) => f.taskId) && queueIdle(), 'every task');
    const [file, folder] = rows();
    const [a, b] = uploadFilesOf(folder);
    // The state a restart finds: half done, and a core speed figure from before it.
    core().step(file.taskId!, 60, 5_000_000);
    core().step(a.taskId!, 50, 5_000_000);
    core().step(b.taskId!, 50, 5_000_000);
    uploadTaskTracker.forgetAll();
    const poller = new UploadPoller(undefined, undefined, undefined, 60_000);
    let now = 0;
    poller.clock = () => now;
    const stops = [file, folder].map((r) => poller.watch(r));
    const speed = (id: string) => progressOf(id)?.speed;
    try {
      await poller.tick();
      now += 1000;
      await poller.tick();
      expect([speed(file.id), speed(folder.id)]).toEqual([0, 0]);
      // 100 bytes of the file and 100 of the folder move in the next second; the core says 0 B/s.
      core().step(file.taskId!, 70, 0);
      core().step(a.taskId!, 70, 0);
      now += 1000;
      await poller.tick();
      expect(speed(file.id)).toBeCloseTo(50, 5);
      expect(speed(folder.id)).toBeCloseTo(50, 5);
      // All parts sent, the store completes: nothing moves for longer than the window.
      core().step(file.taskId!, 100, 300_000_000);
      now += 1000;
      await poller.tick();
      expect(speed(file.id)).toBe(0);
    } finally {
      stops.forEach((stop) => stop());
    }
  });
});

export type { UploadTaskNode };
