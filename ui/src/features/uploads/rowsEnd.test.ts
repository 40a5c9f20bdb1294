// Upload rows that always end and actions that reach every file: folder rows with failed files, walks
// over entries that cannot be read, pauses of files not yet created, against the in-page core
// stand-in and the project's fake service.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { create } from 'zustand';
import { createServiceApi } from '../../lib/serviceApi';
import type { SystemStatus } from '../../platform/commands';
import { FakeCore } from '../../platform/fakeCore';
import { FakeFailure, FakeShell } from '../../platform/fakeTransport';
import { setTransport } from '../../platform/transport';
import { initialTransferData, transferStore, uploadFilesOf, uploadFinishedById, type UploadTaskNode } from '../../stores/transferStore';
import { startFakeService, type RunningService } from '../../test/fakeService';
import { rowActions } from './actions';
import { setUploadEnv } from './env';
import { uploadLauncher } from './launcher';
import { UploadPoller } from './poll';
import { uploadTaskRunner } from './runner';
import { uploadTaskTracker } from './tracker';
import { createUploadSlice, type UploadSlice } from './uploadSlice';

let service: RunningService;
let shell: FakeShell;
let core: FakeCore;
let owner = { userId: '10001', spaceId: '0' };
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
    refetchAssets: () => {},
    hasUploadFilePermission: async () => true,
    hasUploadFolderPermission: async () => true,
  });
  uploadTaskTracker.onEvent((type, data) => uploadTaskRunner.handleRetryEvent(type, data));
});
afterAll(() => service.close());

beforeEach(async () => {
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
  (await service.log()).filter((e) => e.path === '/velkor-material/upload-batch').flatMap((e) => e.body as { name: string }[]);
const folderOf = (root: string, n: number) => Object.fromEntries(Array.from({ length: n }, (_, i) => [`${root}/${i % 3 === 0 ? 'sub/' : ''}f${i}.bin`, i + 1]));

describe('a folder row always ends', () => {
  it.each([
    ['some files failed', 6, [1, 4]],
    ['every file failed', 3, [0, 1, 2]],
  ])('%s: the row reads failed with the count, and its Retry retries them all and finishes it', async (_name, n, failing) => {
    core.addTree(folderOf('/e/F', n));
    await uploadLauncher.batchUploadDir(['/e/F']);
    const [row] = rows();
    const files = uploadFilesOf(row);
    await until(() => uploadFilesOf(rows()[0]).every((x) => x.taskId), 'every task created');
    const tasks = uploadFilesOf(rows()[0]).map((f) => f.taskId!);
    const poller = new UploadPoller(undefined, undefined, undefined, 30);
    const stop = poller.watch(rows()[0]);
    try {
      tasks.forEach((id, i) => (failing.includes(i) ? core.fail(id) : core.complete(id)));
      await until(() => progressOf(row.id)?.status === 'error', 'the row read failed');
      expect(progressOf(row.id)?.failed).toBe(failing.length);
      expect(finished(row.id)).toBe(false);
      const before = shell.calls.length;
      await rowActions.retry(rows()[0]);
      const retried = shell.calls.slice(before).filter((c) => c.name === 'retry_task').map((c) => (c.args as { taskId: string }).taskId);
      expect(retried.sort()).toEqual(failing.map((i) => tasks[i]).sort());
      expect(errorIds().size).toBe(0);
      for (const i of failing) core.complete(tasks[i]);
      await until(() => finished(row.id), 'the row finished');
      expect((await registrations()).map((r) => r.name).sort()).toEqual(files.map((f) => f.name).sort());
      expect(s()).toMatchObject({ totalUploadTasks: n, completedUploadTaskNum: n });
    } finally {
      stop();
    }
  });

  it('a file whose registration failed is registered by the row Retry, not uploaded again', async () => {
    core.addTree(folderOf('/e/R', 3));
    await uploadLauncher.batchUploadDir(['/e/R']);
    await until(() => uploadFilesOf(rows()[0]).every((x) => x.taskId), 'every task created');
    const [row] = rows();
    const [a, b, c] = uploadFilesOf(row);
    // The service refuses one registration.
    let refusing = true;
    const original = (shell as unknown as { handlers: Map<string, (x: Record<string, unknown>) => unknown> }).handlers.get('shell.http.fetch')!;
    shell.on('shell.http.fetch', async (x) => {
      if (refusing && String(x.url).endsWith('/upload-batch') && String(x.body).includes(`"${b.name}"`)) {
        return { status: 200, statusText: 'OK', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ code: '500', message: 'no' }) };
      }
      return original(x);
    });
    const poller = new UploadPoller(undefined, undefined, undefined, 30);
    const stop = poller.watch(row);
    try {
      for (const f of [a, b, c]) core.complete(f.taskId!);
      await until(() => progressOf(row.id)?.status === 'error' && progressOf(row.id)?.failed === 1, 'the row read failed');
      refusing = false;
      await rowActions.retry(rows()[0]);
      await until(() => finished(row.id), 'the row finished');
      expect(shell.callsOf('retry_task')).toEqual([]);
      expect((await registrations()).map((r) => r.name).sort()).toEqual(['f0', 'f1', 'f2']);
    } finally {
      stop();
    }
  });
});

describe('a walk over entries that cannot be read', () => {
  it('lists each as a failed file with its error, walks on, and never finishes the row while one is left out', async () => {
    core.addTree({ '/u/W/a.txt': 1, '/u/W/locked/x.txt': 2, '/u/W/b.txt': 3, '/u/W/gone.txt': 4, '/u/W/z/c.txt': 5 });
    const readDir = (shell as unknown as { handlers: Map<string, (x: Record<string, unknown>) => unknown> }).handlers.get('shell.fs.readDir')!;
    shell.on('shell.fs.readDir', (x) => {
      if (x.path === '/u/W/locked') throw new FakeFailure('Permission denied: /u/W/locked');
      const listed = readDir(x) as { name: string; size?: number }[];
      // The file vanishes between the listing and the question of its size.
      if (x.path === '/u/W') core.entries.delete('/u/W/gone.txt');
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
    const created = shell.callsOf('create_upload_task').map((c) => (c.args as { request: { file_path: string } }).request.file_path);
    expect(created).toEqual(['/u/W/a.txt', '/u/W/b.txt', '/u/W/z/c.txt']);
    expect(s()).toMatchObject({ totalUploadTasks: 5, completedUploadTaskNum: 2 });
    const poller = new UploadPoller(undefined, undefined, undefined, 30);
    const stop = poller.watch(row);
    try {
      for (const f of uploadFilesOf(rows()[0])) if (f.taskId) core.complete(f.taskId);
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
    core.addTree({ '/u/L/x.txt': 1 });
    const readDir = (shell as unknown as { handlers: Map<string, (x: Record<string, unknown>) => unknown> }).handlers.get('shell.fs.readDir')!;
    shell.on('shell.fs.readDir', (x) => {
      if (x.path === '/u/L') throw new FakeFailure('Permission denied: /u/L');
      return readDir(x);
    });
    await uploadLauncher.batchUploadDir(['/u/L']);
    const [row] = rows();
    expect(finished(row.id)).toBe(false);
    expect(s().uploadError.find((e) => e.id === row.id)?.message).toContain('Permission denied');
    expect((await service.log()).filter((e) => e.path === '/velkor-material/folders')).toEqual([]);
  });
});

export type { UploadTaskNode };
