// Downloads across the moments the engine's socket is down, against real aria2c processes: a folder whose
// files complete while nobody listens (two dropped sockets, a space switch there and back that restarts
// the engine on each space's session file), Cancel all while downloads move from waiting to active, and a
// selection Cancel while the socket reconnects. Files are served with Range by the fake service.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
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
import { download, type FlowContext } from './flow/downloadFlow';
import { beginEngineSwitch } from './flow/engineSwitch';
import { fileEntriesOf, gidsOfEntry } from './flow/types';
import { createDownloadSlice, type DownloadRow, type DownloadSlice } from './progress/downloadSlice';
import { downloadListActions } from './progress/listActions';
import { newlyFinishedFolders } from './progress/rowProgress';
import { settleDownloadRows } from './progress/settleRows';
import { watchDownloadEngineStatus } from './progress/watchEngineStatus';
import { startEngine, type RunningEngine } from './test/engine';

const require = createRequire(import.meta.url);
const here = dirname(fileURLToPath(import.meta.url));
const { fileBytes } = require(resolve(here, '../../../../tests/peers/fake-service/routes/files.js')) as {
  fileBytes: (id: number, size: number) => Buffer;
};

let service: RunningService;
let work: string;
const engines: RunningEngine[] = [];

const until = async (what: string, ok: () => boolean | Promise<boolean>, limitMs = 60_000) => {
  for (const end = Date.now() + limitMs; Date.now() < end; ) {
    if (await ok()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('never happened: ' + what);
};

/** The engine's own answer to one call, over its HTTP interface (not the page's socket). */
async function rpc<T>(engine: RunningEngine, method: string, params: unknown[] = []): Promise<T> {
  const reply = await fetch(`http://127.0.0.1:${engine.port}/jsonrpc`, {
    method: 'POST',
    body: JSON.stringify({ jsonrpc: '2.0', id: 'test', method, params: [`token:${engine.secret}`, ...params] }),
  });
  return ((await reply.json()) as { result: T }).result;
}
const activeGids = async (e: RunningEngine) => (await rpc<{ gid: string }[]>(e, 'aria2.tellActive', [['gid']])).map((s) => s.gid);
const waitingGids = async (e: RunningEngine) => (await rpc<{ gid: string }[]>(e, 'aria2.tellWaiting', [0, 100000, ['gid']])).map((s) => s.gid);

/** Drops the page's socket as a lost connection does: the client sees the close, not a disconnect. */
const dropSocket = (m: Aria2DownloadManager) => (m.wsClient as unknown as { ws: WebSocket }).ws.close();

async function engineIn(name: string, port?: number, secret?: string): Promise<RunningEngine> {
  const dir = join(work, name);
  mkdirSync(dir, { recursive: true });
  // A port just given up may refuse a new listener for a moment.
  for (let attempt = 0; ; attempt += 1) {
    const engine = await startEngine(dir, secret, [], port);
    const up = await rpc(engine, 'aria2.getVersion').then(() => true, () => false);
    if (up) return engine;
    await engine.stop();
    if (attempt >= 20) throw new Error('engine did not start on port ' + port);
    await new Promise((r) => setTimeout(r, 250));
  }
}

async function connected(engine: RunningEngine): Promise<Aria2DownloadManager> {
  const manager = new Aria2DownloadManager(engine.url, engine.secret, (u) => new WebSocket(u));
  manager.connect();
  await until('engine connection', () => manager.isConnected());
  return manager;
}

const newApp = () => create<DownloadSlice & { downloadingTaskNum: number }>()((...a) => ({ downloadingTaskNum: 0, ...createDownloadSlice(...a) }));
const held = (paths: string[]) => service.control('faults', paths.map((path) => ({ path, times: -1, delayMs: 60000 })));

beforeAll(async () => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  service = await startFakeService();
  work = mkdtempSync(join(tmpdir(), 'tessora-download-reconnects-'));
  const shell = new FakeShell();
  shell.on('is_healthy_aria2', () => true);
  shell.on('shell.fs.exists', (a) => existsSync(String(a.path)));
  shell.on('shell.fs.mkdir', (a) => (mkdirSync(String(a.path), { recursive: Boolean(a.recursive) }), null));
  shell.on('shell.path.join', (a) => join(...(a.parts as string[])));
  setTransport(shell);
}, 60000);

afterAll(async () => {
  for (const e of engines) await e.stop();
  await service?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

describe('downloads across engine reconnects', { timeout: 120_000 }, () => {
  it('a 200-file folder through two dropped sockets and a space switch there and back: all on disk, one folder record, one notice', async () => {
    let engine = await engineIn('space-a');
    engines.push(engine);
    const manager = await connected(engine);
    const spaceA = createTransferStore();
    const spaceB = createTransferStore();
    let lists = spaceA;
    const app = newApp();
    const notices: string[] = [];
    let settled = 0;
    const addFinished = (infos: Parameters<ReturnType<typeof spaceA.getState>['mergeDownloadFinishedTaskInfos']>[0]) => {
      const s = lists.getState();
      s.mergeDownloadFinishedTaskInfos(infos);
      const done = newlyFinishedFolders(s.downloadTasks, lists.getState().downloadFinishedTaskInfos, lists.getState().downloadFinishedTaskFolderInfos, Date.now());
      if (done.length > 0) s.addDownloadFinishedTaskFolderInfos(done);
    };
    const stop = watchDownloadEngineStatus(manager, {
      app: () => app.getState(),
      addFinished,
      notifyAllDone: () => notices.push('done'),
      notifyAllFailed: () => notices.push('failed'),
      settle: async () => {
        const got = await settleDownloadRows(manager, {
          rows: () => lists.getState().downloadTasks,
          finished: () => lists.getState().downloadFinishedTaskInfos,
          addFinished,
          listDir: async (dir) =>
            existsSync(dir) ? readdirSync(dir, { withFileTypes: true }).map((e) => ({ name: e.name, isFile: e.isFile(), size: e.isFile() ? statSync(join(dir, e.name)).size : undefined })) : undefined,
        });
        settled += got.completed;
        return got;
      },
    });

    const { id: folderId } = (await service.control('folders', { name: 'Two hundred', assetCount: 200, size: 2000 })) as { id: number };
    // The last ten files are answered late, so they are under way when the engine stops for the switch.
    const late = Array.from({ length: 10 }, (_, k) => 190 + k).map((i) => ({ path: `/files/${folderId * 10000 + i}.${['jpg', 'png', 'pdf', ''][i % 4]}`, times: 1, delayMs: 3000 }));
    await service.control('faults', late);
    const ctx: FlowContext = {
      manager: () => manager,
      api: createServiceApi({ baseURL: service.base, getRecord: async () => ({ userId: '10001', orgId: '0', token: 'token-10001-0' }), loadLoginPage: () => {} }),
      lists: {
        addDownloadTask: (entries) => lists.getState().addDownloadTask(entries),
        updateDownloadTaskGid: (u) => lists.getState().updateDownloadTaskGid(u),
        removeDownloadFinishedTaskInfo: (g) => lists.getState().removeDownloadFinishedTaskInfo(g),
        removeDownloadFinishedTaskFolderInfo: (ids) => lists.getState().removeDownloadFinishedTaskFolderInfo(ids),
        addDownloadFinishedTaskInfo: (info) => lists.getState().addDownloadFinishedTaskInfo(info),
      },
      traffic: () => ({ total: 1e12, remain: 1e12, type: 'user' }),
      addTotal: (n) => app.getState().setTotalDownloadingTaskNum(n),
      say: { starting: () => {}, started: () => {}, checkError: () => {}, failed: (m) => { throw new Error(m); }, trafficOver: () => {} },
    };
    const [folder] = (await download(ctx, { dirPath: join(work, 'out'), info: [{ id: String(folderId), _id: String(folderId), type: 'folder', name: 'Two hundred' }] })) as DownloadFolderEntry[];
    const gids = gidsOfEntry(folder);
    expect(gids).toHaveLength(200);

    // Two dropped sockets while the files complete: what ends meanwhile is told to nobody.
    for (let drop = 0; drop < 2; drop += 1) {
      const opened = new Promise<void>((r) => manager.opened$.subscribe({ next: () => r() }));
      dropSocket(manager);
      await opened;
    }

    // A space switch there and back, as the page makes it: the session saved, the lists of the other
    // space, the socket dropped while the engine restarts on the other space's session file.
    const switchTo = async (name: string, next: typeof spaceA) => {
      const end = beginEngineSwitch();
      await manager.saveSession();
      lists = next;
      app.getState().clearDownloadTask();
      manager.disconnect();
      const { port, secret } = engine;
      await engine.stop();
      engine = await engineIn(name, port, secret);
      engines.push(engine);
      end();
      await until('socket open on the restarted engine', () => manager.isConnected());
    };
    await switchTo('space-b', spaceB);
    await switchTo('space-a', spaceA);
    // The restored downloads come back paused; the user continues them.
    expect(await actions(manager, app, lists).handleResumeAllDownload()).toBe(true);

    const folderRecords = () => lists.getState().downloadFinishedTaskFolderInfos.filter((f) => f.id === folder.id);
    await until('the folder has its finished record', () => folderRecords().length > 0, 90_000);
    await until('the notice', () => notices.length > 0);
    for (const f of fileEntriesOf(folder)) expect(readFileSync(f.path!).equals(fileBytes(Number(f._id), f.size ?? 0))).toBe(true);
    expect(new Set(lists.getState().downloadFinishedTaskInfos.map((i) => i.gid))).toEqual(new Set(gids));
    expect(lists.getState().downloadFinishedTaskInfos.every((i) => !i.isError)).toBe(true);
    expect(spaceB.getState().downloadFinishedTaskFolderInfos).toEqual([]);
    // Completions the socket missed were found in the engine's state or on disk.
    expect(settled).toBeGreaterThan(0);
    // The engine has nothing left; a later check would show a second notice, so let one more pass.
    await until('engine idle', async () => (await activeGids(engine)).length + (await waitingGids(engine)).length === 0);
    await new Promise((r) => manager.getDownloadStatusWatch().then(r, r));
    stop();
    expect(folderRecords()).toHaveLength(1);
    expect(notices).toEqual(['done']);
    expect(app.getState().totalDownloadingTaskNum).toBe(0);
    manager.disconnect();
  });

  it('Cancel all while downloads move from waiting to active: the engine holds none, the list is empty', async () => {
    const engine = await engineIn('cancel-all');
    engines.push(engine);
    const manager = await connected(engine);
    const app = newApp();
    const lists = createTransferStore();
    const ids = Array.from({ length: 30 }, (_, i) => 31000 + i);
    await held(ids.map((id) => `/files/${id}.bin`));
    const dir = join(work, 'cancel-all-out');
    const gids = (await manager.batchAddDownload(ids.map((id) => ({ url: `${service.base}/files/${id}.bin`, options: { dir, out: `${id}.bin` } })))) as string[];
    lists.getState().addDownloadTask(gids.map((gid, i): DownloadFileEntry => ({ id: `row-${i}`, _id: String(ids[i]), name: `${ids[i]}`, type: 'file', gid, path: join(dir, `${ids[i]}.bin`) })));
    await until('five active', async () => (await activeGids(engine)).length === 5);
    // The one-second poll saw these; then more downloads start before the click.
    app.getState().setDownloadingTaskActiveGids((await manager.getDownloadStatusWatch()).active);
    await rpc(engine, 'aria2.changeGlobalOption', [{ 'max-concurrent-downloads': '20' }]);
    await until('more active', async () => (await activeGids(engine)).length === 20);

    expect(await actions(manager, app, lists).handleCancelAllDownload()).toBe(true);
    expect(await activeGids(engine)).toEqual([]);
    expect(await waitingGids(engine)).toEqual([]);
    expect(lists.getState().downloadTasks).toEqual([]);
    manager.disconnect();
  });

  it.each([
    ['the socket dropped and opened again', 'reopens'],
    ['the engine out of reach for longer than the wait', 'unreachable'],
  ] as const)('a selection Cancel of 20 rows with %s: all gone from the engine and the list, or all kept with one toast', async (_name, kind) => {
    const engine = await engineIn(`selection-${kind}`);
    engines.push(engine);
    const manager = await connected(engine);
    const app = newApp();
    const lists = createTransferStore();
    const ids = Array.from({ length: 20 }, (_, i) => (kind === 'reopens' ? 32000 : 33000) + i);
    await held(ids.map((id) => `/files/${id}.bin`));
    const dir = join(work, `selection-${kind}`);
    const gids = (await manager.batchAddDownload(ids.map((id) => ({ url: `${service.base}/files/${id}.bin`, options: { dir, out: `${id}.bin` } })))) as string[];
    const rows = gids.map((gid, i): DownloadRow => ({ id: `row-${i}`, _id: String(ids[i]), name: `${ids[i]}`, type: 'file', gid, path: join(dir, `${ids[i]}.bin`) }));
    lists.getState().addDownloadTask(rows);
    const held20 = async () => {
      const all = new Set([...(await activeGids(engine)), ...(await waitingGids(engine))]);
      return gids.filter((g) => all.has(g)).length;
    };
    await until('all twenty in the engine', async () => (await held20()) === 20);

    // Out of reach: a socket to a port where no engine listens, for as long as the action waits.
    const reaching = kind === 'reopens' ? manager : await connectedNowhere();
    if (kind === 'reopens') dropSocket(manager);
    const toasts: string[] = [];
    // The wait is the engine's request time-out; out of reach, a shorter one keeps the suite lean.
    const ok = await actions(reaching, app, lists, () => toasts.push('unreachable'), kind === 'reopens' ? undefined : 1500).handleCancelRows(rows);

    if (kind === 'reopens') {
      expect([ok, toasts]).toEqual([true, []]);
      expect(await held20()).toBe(0);
      expect(lists.getState().downloadTasks).toEqual([]);
    } else {
      expect([ok, toasts]).toEqual([false, ['unreachable']]);
      expect(await held20()).toBe(20);
      expect(lists.getState().downloadTasks.map((r) => r.id)).toEqual(rows.map((r) => r.id));
      reaching.disconnect();
    }
    manager.disconnect();
  });
});

function actions(
  manager: Aria2DownloadManager,
  app: ReturnType<typeof newApp>,
  lists: ReturnType<typeof createTransferStore>,
  unreachable: () => void = () => {
    throw new Error('engine not reached');
  },
  reachMs?: number,
) {
  return downloadListActions({
    manager: () => manager,
    app: () => app.getState(),
    lists: () => lists.getState(),
    retry: async () => [],
    dirname: async (p) => dirname(p),
    unreachable,
    reachMs,
  });
}

/** A manager whose socket never opens: nothing listens at its port. */
async function connectedNowhere(): Promise<Aria2DownloadManager> {
  const { createServer } = await import('node:net');
  const port = await new Promise<number>((r) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const p = (s.address() as { port: number }).port;
      s.close(() => r(p));
    });
  });
  const m = new Aria2DownloadManager(`ws://127.0.0.1:${port}/jsonrpc`, 'none', (u) => new WebSocket(u));
  m.connect();
  return m;
}
