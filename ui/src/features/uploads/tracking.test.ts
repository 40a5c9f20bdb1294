// Every task that ends is settled once, whatever the order of its events and of its create answer, and
// the rows kept from an earlier run are followed to their end; against the in-page core stand-in and the
// project's fake service.
import { beforeEach, describe, expect, it } from 'vitest';
import { commands } from '../../platform/commands';
import { listen } from '../../platform/events';
import { transferStore, uploadFilesOf, walkUploadNodes } from '../../stores/transferStore';
import { transferSelectionStore } from '../../stores/transferSelectionStore';
import { rowActions } from './actions';
import { uploadLauncher } from './launcher';
import { UploadPoller } from './poll';
import { followRestoredRows } from './restore';
import { uploadTaskRunner } from './runner';
import { FOLDER_CREATE_ERROR } from './taskCreation';
import { uploadTaskTracker } from './tracker';
import { uploadsTestBed } from './uploadsTestBed';

let owner: { userId: string; spaceId: string } | undefined = { userId: '10001', spaceId: '0' };
let unlisten: (() => void) | undefined;
beforeEach(() => {
  unlisten?.();
  unlisten = undefined;
});
const { service, core, app } = uploadsTestBed({ owner: () => owner, followRetries: true });
beforeEach(() => {
  owner = { userId: '10001', spaceId: '0' };
});

const until = async (check: () => boolean | Promise<boolean>, what = 'condition', ms = 20_000) => {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`${what} not reached`);
    await new Promise((r) => setTimeout(r, 20));
  }
};
const s = () => transferStore.getState();
const files = () => s().uploadTasks.flatMap(uploadFilesOf);
/** The rows as loaded at a start. */
const loaded = () => new Set(s().uploadTasks.map((r) => r.id));
/** The upload lists as a save writes them. */
const lists = () => {
  const { uploadTasks, uploadFinishedInfos, uploadError, uploadedFolderInfo, totalUploadTasks, completedUploadTaskNum } = s();
  return { uploadTasks, uploadFinishedInfos, uploadError, uploadedFolderInfo, totalUploadTasks, completedUploadTaskNum };
};
const finishedIds = () => new Set(s().uploadFinishedInfos.map((f) => f.id));
const registrations = async () =>
  (await service().log()).filter((e) => e.path === '/velkor-material/upload-batch').flatMap((e) => e.body as { storePath: string }[]);
/** Nothing followed, being registered or waiting for registration. */
const quiet = () => {
  const q = transferSelectionStore.getState().uploadCompletionQueuer;
  return uploadTaskTracker.activePolling.size === 0 && uploadTaskRunner.registering.size === 0 && q.size === 0 && q.pending === 0;
};
/** Every remote path registered exactly once, and only those of `taskIds`. */
async function registeredOnce(taskIds: string[]) {
  const paths = (await registrations()).map((e) => e.storePath).sort();
  expect(paths).toEqual(taskIds.map((id) => core().task(id)!.remote_path).sort());
}

/** While on, the core ends each task inside its create call, so the events come before the answer. */
function endInsideCreate(end: (taskId: string) => void) {
  unlisten = listen<{ event?: { type?: string; data?: { taskId?: string } } }>('upload-event', (p) => {
    if (p.event?.type === 'TaskCreated' && p.event.data?.taskId) end(p.event.data.taskId);
  });
}

describe('a task that ends before its create answer arrives', () => {
  it.each([
    ['TaskCompleted', (id: string) => core().complete(id), 'completed'],
    ['TaskCompleted reported twice', (id: string) => (core().complete(id), core().emit('TaskCompleted', { taskId: id })), 'completed'],
    ['TaskFailed', (id: string) => core().fail(id), 'failed'],
  ])('%s: a folder of files is settled once per file, and the folder counts every file', async (_name, end, outcome) => {
    core().addTree({ '/t/F/a.txt': 1, '/t/F/b.txt': 2, '/t/F/S/c.txt': 3, '/t/one.txt': 4 });
    endInsideCreate(end);
    await uploadLauncher.batchUploadDir(['/t/F']);
    await uploadLauncher.uploadFile('/t/one.txt');
    await until(() => files().length === 4 && files().every((f) => f.taskId) && quiet(), 'every file settled');
    const ids = files().map((f) => f.taskId!);
    if (outcome === 'completed') {
      await until(() => files().every((f) => finishedIds().has(f.id)), 'every file registered');
      await registeredOnce(ids);
      expect(s().uploadError).toEqual([]);
      // No view polls the folder row: its last registration makes it a finished record.
      const folder = s().uploadTasks.find((r) => r.type === 'folder')!;
      await until(() => finishedIds().has(folder.id), 'the folder finished');
    } else {
      expect(new Set(s().uploadError.map((e) => e.id))).toEqual(new Set(files().map((f) => f.id)));
      expect(await registrations()).toEqual([]);
    }
    // The three folder files ended; the single file is not in the batch.
    expect(s()).toMatchObject({ totalUploadTasks: 3, completedUploadTaskNum: 3 });
  });

  it('a followed task whose completion event never comes is ended from the row poll, once', async () => {
    core().addTree({ '/t/lost.txt': 5 });
    await uploadLauncher.uploadFile('/t/lost.txt');
    await until(() => files()[0]?.taskId !== undefined, 'the task');
    const [row] = files();
    core().complete(row.taskId!, { events: false });
    const poller = new UploadPoller(undefined, undefined, undefined, 40);
    const stop = poller.watch(row);
    await until(() => finishedIds().has(row.id) && quiet(), 'the row registered');
    await poller.tick();
    await poller.tick();
    await until(quiet);
    stop();
    await registeredOnce([row.taskId!]);
  });
});

describe('rows kept from an earlier run', () => {
  it('a completion the row poll finds before the account is known is registered once it is, not refused', async () => {
    core().addTree({ '/o/early.txt': 5 });
    await uploadLauncher.uploadFile('/o/early.txt');
    await until(() => files()[0]?.taskId !== undefined, 'the task');
    const [row] = files();
    uploadTaskTracker.forgetAll();
    core().complete(row.taskId!, { events: false });
    owner = undefined;
    const poller = new UploadPoller(undefined, undefined, undefined, 60_000);
    const stop = poller.watch(row);
    for (let i = 0; i < 3; i += 1) await poller.tick();
    await until(quiet);
    expect(s().uploadError).toEqual([]);
    expect(await registrations()).toEqual([]);
    owner = { userId: '10001', spaceId: '0' };
    await poller.tick();
    await until(() => finishedIds().has(row.id) && quiet(), 'the row registered');
    stop();
    await registeredOnce([row.taskId!]);
  });

  it('follows their tasks to the end: ended meanwhile or later, each registered once; the folder finishes', async () => {
    core().addTree({ '/r/F/a.txt': 1, '/r/F/b.txt': 2, '/r/F/c.txt': 3, '/r/F/d.txt': 4 });
    await uploadLauncher.batchUploadDir(['/r/F']);
    await until(() => files().every((f) => f.taskId), 'every task');
    const [a, b, c, d] = files();
    // The program ends: a finished while nothing followed it, b failed, c and d still wait in the core.
    uploadTaskTracker.forgetAll();
    core().complete(a.taskId!, { events: false });
    core().fail(b.taskId!);
    const result = await followRestoredRows(loaded());
    expect(result).toEqual({ followed: 4, continued: 0 });
    core().complete(c.taskId!);
    core().complete(d.taskId!);
    core().emit('TaskCompleted', { taskId: d.taskId });
    await until(() => [a, c, d].every((f) => finishedIds().has(f.id)) && quiet(), 'a, c and d registered');
    await registeredOnce([a.taskId!, c.taskId!, d.taskId!]);
    expect(s().uploadError.map((e) => e.id)).toEqual([b.id]);
    expect(finishedIds().has(s().uploadTasks[0].id)).toBe(false);
    // Following again (a second start) registers nothing more.
    await followRestoredRows(loaded());
    await until(quiet);
    await registeredOnce([a.taskId!, c.taskId!, d.taskId!]);
  });

  it.each([
    ['its completion stored by the core', false],
    ['the core ended before it stored the completion, and runs the task again', true],
  ])('a start from lists stored while a file registered (%s) counts it once and finds it listed, not registered twice', async (_name, runsAgain) => {
    core().addTree({ '/k/F/a.txt': 1, '/k/F/b.txt': 2 });
    await uploadLauncher.batchUploadDir(['/k/F']);
    await until(() => files().every((f) => f.taskId), 'every task');
    const [a, b] = files();
    await service().control('faults', [{ method: 'POST', path: '/velkor-material/upload-batch', delayMs: 500 }]);
    core().complete(a.taskId!);
    await until(() => uploadTaskRunner.registering.has(a.id), 'a registering');
    // The lists as a save while a's registration waits writes them.
    const { uploadTasks, uploadFinishedInfos, uploadError, uploadedFolderInfo, totalUploadTasks, completedUploadTaskNum } = structuredClone(lists());
    expect([totalUploadTasks, completedUploadTaskNum, uploadFinishedInfos.length]).toEqual([2, 0, 0]);
    await until(() => finishedIds().has(a.id) && uploadTaskRunner.registering.size === 0, 'a registered');
    expect(s()).toMatchObject({ totalUploadTasks: 2, completedUploadTaskNum: 1 });
    const firstAssetId = s().uploadFinishedInfos.find((f) => f.id === a.id)?._id;
    // The program ended then; the next start reads those lists.
    transferStore.setState({ uploadTasks, uploadFinishedInfos, uploadError, uploadedFolderInfo, totalUploadTasks, completedUploadTaskNum });
    uploadTaskTracker.forgetAll();
    uploadTaskRunner.counted.clear();
    if (runsAgain) core().task(a.taskId!)!.status = 'Queued';
    await followRestoredRows(loaded());
    if (runsAgain) core().complete(a.taskId!);
    await until(() => finishedIds().has(a.id) && uploadTaskRunner.registering.size === 0, 'a settled again');
    expect(s()).toMatchObject({ totalUploadTasks: 2, completedUploadTaskNum: 1 });
    core().complete(b.taskId!);
    await until(() => finishedIds().has(b.id) && quiet(), 'b registered');
    expect(s()).toMatchObject({ totalUploadTasks: 2, completedUploadTaskNum: 2 });
    // a was found in its cloud folder's listing, not registered a second time.
    await registeredOnce([a.taskId!, b.taskId!]);
    expect(s().uploadFinishedInfos.find((f) => f.id === a.id)?._id).toBe(firstAssetId);
  });

  // As the lists were stored when the end cut the walk of F after S was made: a has its task; b's task
  // was made but its id not yet written; c, d and one.txt never reached the core; T and E were not made.
  async function cutWalk({ madeInService }: { madeInService: boolean }) {
    core().addTree({ '/w/F/a.txt': 1, '/w/F/S/b.txt': 2, '/w/F/S/c.txt': 3, '/w/F/T/d.txt': 4, '/w/F/E': 'dir', '/w/one.txt': 5 });
    await uploadLauncher.batchUploadDir(['/w/F']);
    await uploadLauncher.uploadFile('/w/one.txt');
    await until(() => files().every((f) => f.taskId) && s().uploadedFolderInfo.length === 4, 'every task and folder');
    const [a, b, c, d, one] = files();
    for (const f of [b, c, d, one]) s().updateUploadTaskById(f.id, { taskId: undefined });
    for (const f of [c, d, one]) core().tasks.delete(f.taskId!);
    const gone = new Set(['T', 'E'].map((name) => [...walkUploadNodes(s().uploadTasks)].find((n) => n.name === name)!.id));
    const cloudT = cloudIdOf('T');
    transferStore.setState({ uploadedFolderInfo: s().uploadedFolderInfo.filter((i) => !gone.has(i.id)) });
    // T and E were made in the service, their answers lost; or the service never had them.
    if (madeInService) await service().control('log', undefined, 'DELETE');
    else await service().control('reset');
    uploadTaskTracker.forgetAll();
    uploadTaskRunner.counted.clear();
    return { a, b, c, d, one, cloudT };
  }
  const folderRequests = async () =>
    (await service().log()).filter((e) => e.method === 'POST' && e.path === '/velkor-material/folders').map((e) => e.body as { name: string; parentId: string });
  const cloudIdOf = (name: string) => String(s().uploadedFolderInfo.find((i) => i.id === [...walkUploadNodes(s().uploadTasks)].find((n) => n.name === name)!.id)!.remoteId);

  it.each([
    ['made in the service, unrecorded: found in the listing', true],
    ['never made: made once', false],
  ])('a walk the end cut goes on by itself: a task made but not written is kept, the missing folders %s, every file registered once', async (_name, madeInService) => {
    const { a, b, cloudT } = await cutWalk({ madeInService });
    // Rows this run added (a walk still going) are left to their own upload.
    expect(await followRestoredRows(new Set())).toEqual({ followed: 0, continued: 0 });
    expect(await folderRequests()).toEqual([]);
    const result = await followRestoredRows(loaded());
    // a and b followed; c, d and one.txt handed to the core without a click.
    expect(result).toEqual({ followed: 2, continued: 3 });
    await until(() => files().every((f) => f.taskId), 'a task for every file');
    expect(files().map((f) => core().taskByPath(f.path).length)).toEqual([1, 1, 1, 1, 1]);
    expect(files()[1].taskId).toBe(b.taskId);
    expect(await folderRequests()).toEqual(
      madeInService
        ? []
        : [
            { name: 'T', parentId: cloudIdOf('F') },
            { name: 'E', parentId: cloudIdOf('F') },
          ],
    );
    if (madeInService) expect(cloudIdOf('T')).toBe(cloudT);
    expect(s().uploadError).toEqual([]);
    expect(s()).toMatchObject({ totalUploadTasks: 4, completedUploadTaskNum: 0 });
    for (const f of files()) core().complete(f.taskId!);
    await until(() => files().every((f) => finishedIds().has(f.id)) && quiet(), 'every file registered');
    await registeredOnce(files().map((f) => f.taskId!));
    const parents = new Map((await registrations()).map((e) => [e.storePath, (e as unknown as { folderIds: number[] }).folderIds]));
    expect(parents.get(core().task(files()[3].taskId!)!.remote_path)).toEqual([Number(cloudIdOf('T'))]);
    expect(parents.get(core().task(files()[4].taskId!)!.remote_path)).toEqual([]);
    expect(s()).toMatchObject({ totalUploadTasks: 4, completedUploadTaskNum: 4 });
    await until(() => finishedIds().has(s().uploadTasks[0].id), 'the folder finished');
    // A second start finds nothing more to do.
    expect(await followRestoredRows(loaded())).toEqual({ followed: 0, continued: 0 });
    expect(a.taskId).toBe(files()[0].taskId);
  });

  it('a row stored with its cloud folder before any task id: its tasks are found by their file id, each registered once, an older upload of a path left apart', async () => {
    core().addTree({ '/n/F/a.txt': 1, '/n/F/S/b.txt': 2, '/n/F/c.txt': 3 });
    // An earlier upload of a.txt, finished long ago.
    const older = await commands.createUploadTask({ file_path: '/n/F/a.txt', remote_path: 'old/a.txt', metadata: { file_id: 'an-earlier-row' } });
    core().complete(older.id, { events: false });
    await uploadLauncher.batchUploadDir(['/n/F']);
    await until(() => files().every((f) => f.taskId), 'every task');
    const [a, b, c] = files();
    // a finished and was registered; then the end came, the lists as written once the row's cloud folder
    // was made, before any task id, subfolder or registration: c never reached the core.
    core().complete(a.taskId!);
    await until(() => finishedIds().has(a.id) && uploadTaskRunner.registering.size === 0, 'a registered');
    for (const f of [a, b, c]) s().updateUploadTaskById(f.id, { taskId: undefined });
    const rowId = s().uploadTasks[0].id;
    transferStore.setState({ uploadFinishedInfos: [], uploadedFolderInfo: s().uploadedFolderInfo.filter((i) => i.id === rowId), completedUploadTaskNum: 0 });
    core().tasks.delete(c.taskId!);
    uploadTaskTracker.forgetAll();
    uploadTaskRunner.counted.clear();
    expect(await followRestoredRows(loaded())).toEqual({ followed: 2, continued: 1 });
    await until(() => files().every((f) => f.taskId), 'a task for every file');
    expect(files().map((f) => f.taskId)).toEqual([a.taskId, b.taskId, expect.any(String)]);
    expect(files().map((f) => core().taskByPath(f.path).length)).toEqual([2, 1, 1]);
    for (const f of files().slice(1)) core().complete(f.taskId!);
    await until(() => files().every((f) => finishedIds().has(f.id)) && quiet(), 'every file registered');
    await registeredOnce(files().map((f) => f.taskId!));
    expect(s()).toMatchObject({ totalUploadTasks: 3, completedUploadTaskNum: 3 });
  });

  it('a file whose continuation fails (its folder refused, its file gone) reads failed, counted once; Retry uploads it', async () => {
    const { c, d } = await cutWalk({ madeInService: false });
    core().entries.delete('/w/F/S/c.txt');
    await service().control('faults', [{ method: 'POST', path: '/velkor-material/folders', status: 500 }]);
    await followRestoredRows(loaded());
    await until(() => s().uploadError.length === 2 && files().filter((f) => f.taskId).length === 3, 'c and d failed, the others handed over');
    expect(new Map(s().uploadError.map((e) => [e.id, e.message]))).toEqual(
      new Map([
        [c.id, expect.stringContaining('File not found')],
        [d.id, FOLDER_CREATE_ERROR],
      ]),
    );
    expect(app.getState().uploadProgress[d.id]).toMatchObject({ status: 'error' });
    // E is made after T was refused; c and d have ended.
    expect((await folderRequests()).map((f) => f.name)).toEqual(['T', 'E']);
    expect(s()).toMatchObject({ totalUploadTasks: 4, completedUploadTaskNum: 2 });
    core().addTree({ '/w/F/S/c.txt': 3 });
    for (const f of [c, d]) await rowActions.retry([...walkUploadNodes(s().uploadTasks)].find((n) => n.id === f.id)!);
    await until(() => files().every((f) => f.taskId), 'tasks of c and d');
    for (const f of files()) core().complete(f.taskId!);
    await until(() => files().every((f) => finishedIds().has(f.id)) && quiet(), 'every file registered');
    await registeredOnce(files().map((f) => f.taskId!));
    expect((await folderRequests()).map((f) => f.name)).toEqual(['T', 'E', 'T']);
    expect(s().uploadError).toEqual([]);
    expect(s()).toMatchObject({ totalUploadTasks: 4, completedUploadTaskNum: 4 });
    await until(() => finishedIds().has(s().uploadTasks[0].id), 'the folder finished');
  });
});
