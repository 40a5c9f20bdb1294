// Every task that ends is settled once, whatever the order of its events and of its create answer, and
// the rows kept from an earlier run are followed to their end; against the in-page core stand-in and the
// project's fake service.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { create } from 'zustand';
import { createServiceApi } from '../../lib/serviceApi';
import type { SystemStatus } from '../../platform/commands';
import { listen } from '../../platform/events';
import { FakeCore } from '../../platform/fakeCore';
import { FakeShell } from '../../platform/fakeTransport';
import { setTransport } from '../../platform/transport';
import { initialTransferData, transferStore, uploadFilesOf, walkUploadNodes } from '../../stores/transferStore';
import { transferSelectionStore } from '../../stores/transferSelectionStore';
import { startFakeService, type RunningService } from '../../test/fakeService';
import { rowActions } from './actions';
import { setUploadEnv } from './env';
import { uploadLauncher } from './launcher';
import { UploadPoller } from './poll';
import { followRestoredRows, INTERRUPTED_ERROR } from './restore';
import { uploadTaskRunner } from './runner';
import { uploadTaskTracker } from './tracker';
import { createUploadSlice, type UploadSlice } from './uploadSlice';

let service: RunningService;
let shell: FakeShell;
let core: FakeCore;
let owner: { userId: string; spaceId: string } | undefined = { userId: '10001', spaceId: '0' };
const record = { userId: '10001', orgId: '0', token: 'token-10001-0' };
const app = create<UploadSlice & { systemStatus?: Partial<SystemStatus>; setSystemStatus: (s: Partial<SystemStatus>) => void }>()((...a) => ({
  ...createUploadSlice(...a),
  systemStatus: undefined,
  setSystemStatus: (systemStatus) => a[0]({ systemStatus }),
}));

beforeAll(async () => {
  service = await startFakeService();
  const api = createServiceApi({ baseURL: service.base, getRecord: async () => record, loadLoginPage: () => {} });
  setUploadEnv({
    app: () => app.getState(),
    owner: () => owner,
    service: api,
    refetchAssets: vi.fn(),
    hasUploadFilePermission: async () => true,
    hasUploadFolderPermission: async () => true,
  });
  uploadTaskTracker.onEvent((type, data) => uploadTaskRunner.handleRetryEvent(type, data));
});
afterAll(() => service.close());

let unlisten: (() => void) | undefined;
beforeEach(async () => {
  unlisten?.();
  unlisten = undefined;
  await service.control('reset');
  shell = new FakeShell();
  setTransport(shell);
  core = new FakeCore(shell);
  transferStore.setState(initialTransferData());
  app.setState({ uploadProgress: {}, uploadTaskControls: {}, systemStatus: undefined });
  uploadTaskTracker.forgetAll();
  uploadTaskRunner.counted.clear();
  owner = { userId: '10001', spaceId: '0' };
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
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
const finishedIds = () => new Set(s().uploadFinishedInfos.map((f) => f.id));
const registrations = async () =>
  (await service.log()).filter((e) => e.path === '/velkor-material/upload-batch').flatMap((e) => e.body as { storePath: string }[]);
/** Nothing followed, being registered or waiting for registration. */
const quiet = () => {
  const q = transferSelectionStore.getState().uploadCompletionQueuer;
  return uploadTaskTracker.activePolling.size === 0 && uploadTaskRunner.registering.size === 0 && q.size === 0 && q.pending === 0;
};
/** Every remote path registered exactly once, and only those of `taskIds`. */
async function registeredOnce(taskIds: string[]) {
  const paths = (await registrations()).map((e) => e.storePath).sort();
  expect(paths).toEqual(taskIds.map((id) => core.task(id)!.remote_path).sort());
}

/** While on, the core ends each task inside its create call, so the events come before the answer. */
function endInsideCreate(end: (taskId: string) => void) {
  unlisten = listen<{ event?: { type?: string; data?: { taskId?: string } } }>('upload-event', (p) => {
    if (p.event?.type === 'TaskCreated' && p.event.data?.taskId) end(p.event.data.taskId);
  });
}

describe('a task that ends before its create answer arrives', () => {
  it.each([
    ['TaskCompleted', (id: string) => core.complete(id), 'completed'],
    ['TaskCompleted reported twice', (id: string) => (core.complete(id), core.emit('TaskCompleted', { taskId: id })), 'completed'],
    ['TaskFailed', (id: string) => core.fail(id), 'failed'],
  ])('%s: a folder of files is settled once per file, and the folder counts every file', async (_name, end, outcome) => {
    core.addTree({ '/t/F/a.txt': 1, '/t/F/b.txt': 2, '/t/F/S/c.txt': 3, '/t/one.txt': 4 });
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
    core.addTree({ '/t/lost.txt': 5 });
    await uploadLauncher.uploadFile('/t/lost.txt');
    await until(() => files()[0]?.taskId !== undefined, 'the task');
    const [row] = files();
    core.complete(row.taskId!, { events: false });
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
    core.addTree({ '/o/early.txt': 5 });
    await uploadLauncher.uploadFile('/o/early.txt');
    await until(() => files()[0]?.taskId !== undefined, 'the task');
    const [row] = files();
    uploadTaskTracker.forgetAll();
    core.complete(row.taskId!, { events: false });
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
    core.addTree({ '/r/F/a.txt': 1, '/r/F/b.txt': 2, '/r/F/c.txt': 3, '/r/F/d.txt': 4 });
    await uploadLauncher.batchUploadDir(['/r/F']);
    await until(() => files().every((f) => f.taskId), 'every task');
    const [a, b, c, d] = files();
    // The program ends: a finished while nothing followed it, b failed, c and d still wait in the core.
    uploadTaskTracker.forgetAll();
    core.complete(a.taskId!, { events: false });
    core.fail(b.taskId!);
    const result = await followRestoredRows(loaded());
    expect(result).toEqual({ followed: 4, interrupted: 0 });
    core.complete(c.taskId!);
    core.complete(d.taskId!);
    core.emit('TaskCompleted', { taskId: d.taskId });
    await until(() => [a, c, d].every((f) => finishedIds().has(f.id)) && quiet(), 'a, c and d registered');
    await registeredOnce([a.taskId!, c.taskId!, d.taskId!]);
    expect(s().uploadError.map((e) => e.id)).toEqual([b.id]);
    expect(finishedIds().has(s().uploadTasks[0].id)).toBe(false);
    // Following again (a second start) registers nothing more.
    await followRestoredRows(loaded());
    await until(quiet);
    await registeredOnce([a.taskId!, c.taskId!, d.taskId!]);
  });

  it('files a quit cut off before they reached the core are marked failed; Retry makes the missing folder and uploads them', async () => {
    core.addTree({ '/w/F/a.txt': 1, '/w/F/S/b.txt': 2, '/w/F/S/c.txt': 3 });
    await uploadLauncher.batchUploadDir(['/w/F']);
    await until(() => files().every((f) => f.taskId), 'every task');
    const [a, b, c] = files();
    // As the lists were stored when a quit cut the walk after a: S not made, b and c without a task.
    const folderS = [...walkUploadNodes(s().uploadTasks)].find((n) => n.name === 'S')!;
    for (const f of [b, c]) s().updateUploadTaskById(f.id, { taskId: undefined });
    transferStore.setState({ uploadedFolderInfo: s().uploadedFolderInfo.filter((i) => i.id !== folderS.id) });
    await service.control('reset');
    uploadTaskTracker.forgetAll();
    // Rows this run added (a walk still going) are left to their own upload.
    expect(await followRestoredRows(new Set())).toEqual({ followed: 0, interrupted: 0 });
    expect(s().uploadError).toEqual([]);
    const result = await followRestoredRows(loaded());
    expect(result).toEqual({ followed: 1, interrupted: 2 });
    expect(s().uploadError).toEqual([
      { id: b.id, message: INTERRUPTED_ERROR },
      { id: c.id, message: INTERRUPTED_ERROR },
    ]);
    expect(app.getState().uploadProgress[b.id]).toMatchObject({ status: 'error' });
    // b and c have ended (failed), a has not.
    expect(s()).toMatchObject({ totalUploadTasks: 3, completedUploadTaskNum: 2 });
    core.complete(a.taskId!);
    for (const f of [b, c]) await rowActions.retry([...walkUploadNodes(s().uploadTasks)].find((n) => n.id === f.id)!);
    await until(() => files().every((f) => f.taskId), 'tasks of b and c');
    for (const f of files().slice(1)) core.complete(f.taskId!);
    await until(() => files().every((f) => finishedIds().has(f.id)) && quiet(), 'every file registered');
    await registeredOnce(files().map((f) => f.taskId!));
    // One cloud folder S was made for both retried files, below F's cloud folder.
    const folders = (await service.log()).filter((e) => e.path === '/velkor-material/folders').map((e) => e.body as { name: string; parentId: string });
    const fId = s().uploadedFolderInfo.find((i) => i.id === s().uploadTasks[0].id)!.remoteId;
    expect(folders).toEqual([{ name: 'S', parentId: String(fId) }]);
    expect(s().uploadError).toEqual([]);
    expect(s()).toMatchObject({ totalUploadTasks: 3, completedUploadTaskNum: 3 });
    await until(() => finishedIds().has(s().uploadTasks[0].id), 'the folder finished');
  });
});
