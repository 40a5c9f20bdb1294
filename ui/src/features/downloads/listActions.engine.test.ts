// The download list's actions and its poll of the rows in view against a real aria2c, files served with
// Range by the fake service (some held back so they stay under way), in a folder made by this suite.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { create } from 'zustand';
import { createServiceApi } from '../../lib/serviceApi';
import { FakeShell } from '../../platform/fakeTransport';
import { setTransport } from '../../platform/transport';
import { createTransferStore, type DownloadFileEntry, type DownloadFolderEntry } from '../../stores/transferStore';
import { startFakeService, type RunningService } from '../../test/fakeService';
import { Aria2DownloadManager } from './engine/aria2DownloadManager';
import { retry, type FlowContext } from './flow/downloadFlow';
import { createDownloadSlice, type DownloadSlice } from './progress/downloadSlice';
import { downloadListActions } from './progress/listActions';
import { downloadRowStatus } from './progress/rowProgress';
import { watchVisibleDownloadProgress } from './progress/watchVisibleProgress';
import { startEngine, type RunningEngine } from './test/engine';

const require = createRequire(import.meta.url);
const here = dirname(fileURLToPath(import.meta.url));
const { fileBytes } = require(resolve(here, '../../../../tests/peers/fake-service/routes/files.js')) as {
  fileBytes: (id: number, size: number) => Buffer;
};
const standardSize = (id: number) => 1024 * ((id % 10000) * 37 + 11);

let service: RunningService;
let engine: RunningEngine;
let work: string;
let manager: Aria2DownloadManager;

const until = async (what: string, ok: () => boolean | Promise<boolean>) => {
  for (const end = Date.now() + 30_000; Date.now() < end; ) {
    if (await ok()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('never happened: ' + what);
};

beforeAll(async () => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  service = await startFakeService();
  work = mkdtempSync(join(tmpdir(), 'tessora-download-list-'));
  mkdirSync(join(work, 'engine'));
  engine = await startEngine(join(work, 'engine'));
  const shell = new FakeShell();
  shell.on('shell.fs.exists', (a) => existsSync(String(a.path)));
  shell.on('shell.fs.mkdir', (a) => (mkdirSync(String(a.path), { recursive: Boolean(a.recursive) }), null));
  shell.on('shell.path.join', (a) => join(...(a.parts as string[])));
  setTransport(shell);
  manager = new Aria2DownloadManager(engine.url, engine.secret, (u) => new WebSocket(u));
  manager.connect();
  await until('engine connection', () => manager.isConnected());
}, 60000);

afterAll(async () => {
  manager?.disconnect();
  await engine?.stop();
  await service?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

function setUp() {
  const app = create<DownloadSlice & { downloadingTaskNum: number }>()((...a) => ({ downloadingTaskNum: 0, ...createDownloadSlice(...a) }));
  const lists = createTransferStore();
  const ctx: FlowContext = {
    manager: () => manager,
    api: createServiceApi({ baseURL: service.base, getRecord: async () => ({ userId: '10001', orgId: '0', token: 'token-10001-0' }), loadLoginPage: () => {} }),
    lists: lists.getState(),
    traffic: () => ({ total: 1e12, remain: 1e12, type: 'user' }),
    addTotal: () => {},
    say: { starting: () => {}, started: () => {}, checkError: () => {}, failed: () => {}, trafficOver: () => {} },
  };
  const actions = downloadListActions({
    manager: () => manager,
    app: () => app.getState(),
    lists: () => lists.getState(),
    retry: (dirPath, rows) => retry(ctx, { dirPath, items: rows }),
    dirname: async (p) => dirname(p),
    unreachable: () => {
      throw new Error('engine not reached');
    },
  });
  return { app, lists, actions };
}

/** Adds the file to the engine; `held` files are answered only after a minute. */
async function add(id: number, dir: string, { paused = false, held = false } = {}): Promise<DownloadFileEntry> {
  const name = `f-${id}.bin`;
  if (held) await service.control('faults', { path: `/files/${id}.bin`, times: -1, delayMs: 60000 });
  const [gid] = (await manager.batchAddDownload([{ url: `${service.base}/files/${id}.bin`, options: { dir, out: name, pause: String(paused) } }])) as string[];
  return { id: `asset-${id}`, _id: String(id), name, type: 'file', gid, size: standardSize(id), path: join(dir, name), finalFileName: name, downloadUrl: `${service.base}/files/${id}.bin` };
}
const folderOf = (id: string, dir: string, assets: DownloadFileEntry[], subfolders: DownloadFolderEntry[] = []): DownloadFolderEntry => ({
  id, _id: id, name: id, path: dir, size: assets.reduce((s, a) => s + (a.size ?? 0), 0), assets, subfolders, type: 'folder',
});
const statusOf = async (gid: string) => (await manager.getStatus(gid))?.status;

// Real processes under a loaded machine: a generous bound against hangs, not a speed goal.
describe('download list actions on the real engine', { timeout: 60000 }, () => {
  it('cancels one row, retries a removed one into its folder, and cancel-all keeps only finished entries', async () => {
    const { app, lists, actions } = setUp();
    const dir = join(work, 'cancel');
    const done = await add(101, dir);
    await until('first file complete', async () => (await statusOf(done.gid!)) === 'complete');
    const [a, b, c] = [await add(102, dir, { held: true }), await add(103, dir, { held: true }), await add(104, dir, { paused: true })];
    const inner = join(dir, 'box');
    const boxed = [await add(105, inner, { paused: true }), await add(106, inner, { held: true })];
    const box = folderOf('box', inner, boxed);
    lists.getState().addDownloadTask([{ ...done, id: 'top-done' }, { ...a, id: 'top-a' }, { ...b, id: 'top-b' }, { ...c, id: 'top-c' }, box]);
    lists.getState().addDownloadFinishedTaskInfo({ gid: done.gid!, finishedTime: 1 });

    // One row of a drilled-in level: its download, row, progress record and stored entry go.
    app.getState().downloadNavigate({ title: 'box', task: box.assets.map((e) => ({ ...e, taskType: 'download' as const })) });
    app.getState().setDownloadTaskViewProgress([{ id: boxed[0].id, progress: (await manager.getStatus(boxed[0].gid!))! }]);
    expect(await actions.handleCancel(app.getState().downloadTasksView.task[0])).toBe(true);
    await until('cancelled download gone', async () => (await statusOf(boxed[0].gid!)) === 'removed');
    expect(app.getState().downloadTasksView.task.map((r) => r.id)).toEqual([boxed[1].id]);
    expect(app.getState().downloadTaskViewProgressMap[boxed[0].id]).toBeUndefined();
    expect((lists.getState().downloadTasks[4] as DownloadFolderEntry).assets.map((e) => e.id)).toEqual([boxed[1].id]);

    // A row whose download the engine no longer knows is added again into its own folder.
    const gone = { ...(await add(107, inner, { paused: true })), id: 'asset-107' };
    lists.getState().addDownloadTask(folderOf('box2', inner, [gone]));
    await manager.batchDeleteDownload([gone.gid!]);
    app.getState().downloadNavigate({ title: 'box2', task: [{ ...gone, taskType: 'download' }] });
    await actions.handleRetry(app.getState().downloadTasksView.task[0]);
    const newGid = String(app.getState().downloadTasksView.task[0].gid);
    expect(newGid).not.toBe(gone.gid);
    expect((lists.getState().downloadTasks[5] as DownloadFolderEntry).assets[0].gid).toBe(newGid);
    await until('retried file complete', async () => (await statusOf(newGid)) === 'complete');
    expect(readFileSync(join(inner, 'f-107.bin')).equals(fileBytes(107, standardSize(107)))).toBe(true);

    // Cancel-all: the engine holds nothing unfinished, only the finished entry stays.
    app.getState().setDownloadingTaskActiveGids(await manager.getActiveGids());
    app.getState().setTotalDownloadingTaskNum(6);
    await actions.handleCancelAllDownload();
    expect(await manager.getActiveGids()).toEqual([]);
    expect(await manager.getWaitingGids()).toEqual([]);
    expect(lists.getState().downloadTasks.map((e) => e.id)).toEqual(['top-done']);
    expect(app.getState().downloadTasksView.task).toEqual([]);
    expect(app.getState().downloadBackwardStack).toEqual([]);
    expect(app.getState().totalDownloadingTaskNum).toBe(0);
    expect(readFileSync(done.path!).equals(fileBytes(101, standardSize(101)))).toBe(true);
  });

  it('polls the rows in view: files by gid, folders as one aggregate', async () => {
    const { app, lists } = setUp();
    const dir = join(work, 'poll');
    const finishedFile = await add(201, dir);
    await until('file complete', async () => (await statusOf(finishedFile.gid!)) === 'complete');
    const pausedA = await add(202, dir, { paused: true });
    const pausedB = await add(203, dir, { paused: true });
    const mixed = folderOf('mixed', dir, [{ ...finishedFile, id: 'm1' }, pausedA, pausedB]);
    lists.getState().addDownloadFinishedTaskInfo({ gid: finishedFile.gid!, finishedTime: 5 });
    const running = await add(204, dir, { held: true });
    const live = folderOf('live', dir, [running]);
    const empty = folderOf('empty', dir, []);
    const removedRow: DownloadFileEntry = { ...finishedFile, id: 'gone', gid: 'ffffffffffffffff' };

    app.getState().setDownloadPausedGids([pausedA.gid!, pausedB.gid!]);
    await until('running file active', async () => (await statusOf(running.gid!)) === 'active');
    app.getState().setDownloadingTaskActiveGids([running.gid!]);
    const added: string[] = [];
    const stop = watchVisibleDownloadProgress(manager, {
      app,
      finished: () => lists.getState().downloadFinishedTaskInfos,
      addFinished: (info) => {
        added.push(info.gid);
        lists.getState().addDownloadFinishedTaskInfo(info);
      },
      interval: 100,
    });
    app.getState().setDownloadVisibleRows([{ ...finishedFile, id: 'top' }, mixed, live, empty, removedRow]);
    const map = () => app.getState().downloadTaskViewProgressMap;
    await until('every row has a record', () => ['top', 'mixed', 'live', 'empty', 'gone'].every((id) => map()[id]));
    stop();

    expect(map().top).toMatchObject({ status: 'complete', gid: finishedFile.gid });
    expect(added).toEqual([finishedFile.gid]);
    expect(map().gone.status).toBe('removed');
    expect(map().empty.status).toBe('complete');
    // One finished and two paused files, none active: the record waits, the row shows as paused.
    expect(map().mixed).toMatchObject({ status: 'waiting', completedLength: finishedFile.size });
    const finishedGids = new Set(lists.getState().downloadFinishedTaskInfos.map((i) => i.gid));
    expect(downloadRowStatus(mixed, app.getState().downloadPausedGids, map().mixed, finishedGids)).toBe('paused');
    expect(map().live).toMatchObject({ status: 'active', totalLength: running.size });
    await manager.batchDeleteDownload([pausedA.gid!, pausedB.gid!, running.gid!]);
  });

  it('a folder row gets its record while the active list keeps changing (small files finish every moment)', async () => {
    const { app, lists } = setUp();
    const dir = join(work, 'churn');
    const finishedFile = await add(301, dir);
    await until('file complete', async () => (await statusOf(finishedFile.gid!)) === 'complete');
    lists.getState().addDownloadFinishedTaskInfo({ gid: finishedFile.gid!, finishedTime: 5 });
    const running = await add(302, dir, { held: true });
    await until('running file active', async () => (await statusOf(running.gid!)) === 'active');
    const folder = folderOf('churn', dir, [finishedFile, running]);
    const stop = watchVisibleDownloadProgress(manager, {
      app,
      finished: () => lists.getState().downloadFinishedTaskInfos,
      addFinished: (info) => lists.getState().addDownloadFinishedTaskInfo(info),
      interval: 100,
    });
    // Other downloads start and end more often than the folder's poll interval.
    let other = 0;
    const churn = setInterval(() => app.getState().setDownloadingTaskActiveGids([running.gid!, `other-${(other += 1)}`]), 40);
    try {
      app.getState().setDownloadingTaskActiveGids([running.gid!]);
      app.getState().setDownloadVisibleRows([folder]);
      await until('the folder row has a record', () => app.getState().downloadTaskViewProgressMap.churn !== undefined);
    } finally {
      clearInterval(churn);
      stop();
    }
    // The finished file's bytes are on disk: the row reads them, downloading.
    expect(app.getState().downloadTaskViewProgressMap.churn).toMatchObject({ status: 'active', completedLength: finishedFile.size });
    await manager.batchDeleteDownload([running.gid!]);
  });

  it("a folder row takes a file's bytes when its record comes while the folder's running file stalls", async () => {
    const { app, lists } = setUp();
    const dir = join(work, 'stall');
    const finishedFile = await add(401, dir);
    await until('file complete', async () => (await statusOf(finishedFile.gid!)) === 'complete');
    const stalled = await add(402, dir, { held: true });
    await until('stalled file active', async () => (await statusOf(stalled.gid!)) === 'active');
    const folder = folderOf('stall', dir, [finishedFile, stalled]);
    app.getState().setDownloadingTaskActiveGids([stalled.gid!]);
    const stop = watchVisibleDownloadProgress(manager, {
      app,
      finished: () => lists.getState().downloadFinishedTaskInfos,
      onFinishedChange: (listener) => lists.subscribe((s, prev) => s.downloadFinishedTaskInfos !== prev.downloadFinishedTaskInfos && listener()),
      addFinished: (info) => lists.getState().addDownloadFinishedTaskInfo(info),
      interval: 100,
    });
    try {
      app.getState().setDownloadVisibleRows([folder]);
      await until('the folder row has a record', () => app.getState().downloadTaskViewProgressMap.stall !== undefined);
      expect(app.getState().downloadTaskViewProgressMap.stall.completedLength).toBe(0);
      // The completion's record comes; the stalled file answers the same as before.
      lists.getState().addDownloadFinishedTaskInfo({ gid: finishedFile.gid!, finishedTime: 5 });
      await until('the finished bytes counted', () => app.getState().downloadTaskViewProgressMap.stall.completedLength === finishedFile.size);
    } finally {
      stop();
    }
    await manager.batchDeleteDownload([stalled.gid!]);
  });
});
