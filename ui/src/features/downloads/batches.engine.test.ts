// Batches at scale against real aria2c processes: thousands of files added and removed in chunks the
// engine takes, a batch the engine refuses failing the whole download with nothing left behind, the
// traffic refusal counting nothing, and each refused file holding its own failure record.
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { create } from 'zustand';
import { createServiceApi } from '../../lib/serviceApi';
import { FakeShell } from '../../platform/fakeTransport';
import { setTransport } from '../../platform/transport';
import { createTransferStore, type DownloadFileEntry, type TransferData } from '../../stores/transferStore';
import { startFakeService, type RunningService } from '../../test/fakeService';
import { Aria2DownloadManager, type BatchEntry } from './engine/aria2DownloadManager';
import { download, type FlowContext } from './flow/downloadFlow';
import { fileEntriesOf, gidsOfEntry, type DownloadFileItem, type DownloadInput } from './flow/types';
import { createDownloadSlice, type DownloadSlice } from './progress/downloadSlice';
import { downloadListActions } from './progress/listActions';
import { startEngine, type RunningEngine } from './test/engine';

let service: RunningService;
let work: string;
const engines: RunningEngine[] = [];
const managers: Aria2DownloadManager[] = [];

const until = async (what: string, ok: () => boolean | Promise<boolean>) => {
  for (let i = 0; i < 600; i += 1) {
    if (await ok()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('never happened: ' + what);
};

/** A real engine of its own, with extra options; its manager connected. */
async function engineWith(name: string, args: string[] = []): Promise<Aria2DownloadManager> {
  const dir = join(work, name);
  mkdirSync(dir);
  const engine = await startEngine(dir, undefined, args);
  engines.push(engine);
  const manager = new Aria2DownloadManager(engine.url, engine.secret, (u) => new WebSocket(u));
  manager.connect();
  managers.push(manager);
  await until('engine connection', () => manager.isConnected());
  return manager;
}

/**
 * Downloads the engine holds: waiting, running, or finished already (a small file may end while it is
 * asked). One multicall, which the engine answers as one state: three calls apart could miss a download
 * that moved from one list to the next between them.
 */
async function engineHolds(manager: Aria2DownloadManager): Promise<number> {
  const engine = engines[managers.indexOf(manager)];
  const token = `token:${engine.secret}`;
  const keys = ['gid', 'status'];
  const reply = await fetch(`http://127.0.0.1:${engine.port}/jsonrpc`, {
    method: 'POST',
    body: JSON.stringify({
      jsonrpc: '2.0',
      id: 'holds',
      method: 'system.multicall',
      params: [
        [
          { methodName: 'aria2.tellActive', params: [token, keys] },
          { methodName: 'aria2.tellWaiting', params: [token, 0, 100000, keys] },
          { methodName: 'aria2.tellStopped', params: [token, 0, 100000, keys] },
        ],
      ],
    }),
  });
  const [[active], [waiting], [stopped]] = ((await reply.json()) as { result: { status: string }[][][] }).result;
  return active.length + waiting.length + stopped.filter((d) => d.status === 'complete').length;
}

beforeAll(async () => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  service = await startFakeService();
  work = mkdtempSync(join(tmpdir(), 'tessora-download-batches-'));
  const shell = new FakeShell();
  shell.on('is_healthy_aria2', () => true);
  shell.on('shell.fs.exists', (a) => existsSync(String(a.path)));
  shell.on('shell.fs.mkdir', (a) => (mkdirSync(String(a.path), { recursive: Boolean(a.recursive) }), null));
  shell.on('shell.path.join', (a) => join(...(a.parts as string[])));
  setTransport(shell);
}, 60000);

afterAll(async () => {
  for (const m of managers) m.disconnect();
  for (const e of engines) await e.stop();
  await service?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

interface Seen {
  totals: number[];
  failed: string[];
  trafficOver: number;
}

function flow(manager: Aria2DownloadManager, remain = 1e12) {
  const lists = createTransferStore();
  const seen: Seen = { totals: [], failed: [], trafficOver: 0 };
  const ctx: FlowContext = {
    manager: () => manager,
    api: createServiceApi({ baseURL: service.base, getRecord: async () => ({ userId: '10001', orgId: '0', token: 'token-10001-0' }), loadLoginPage: () => {} }),
    lists: lists.getState(),
    traffic: () => ({ total: 5000, remain, type: 'user' }),
    addTotal: (n) => seen.totals.push(n),
    say: {
      starting: () => {},
      started: () => {},
      checkError: () => {},
      failed: (m) => seen.failed.push(m),
      trafficOver: () => (seen.trafficOver += 1),
    },
  };
  return { ctx, lists, seen };
}

const fileItem = (id: number, url: string, size = 1000): DownloadFileItem => ({
  id: String(id), _id: String(id), name: `f-${id}`, type: 'file', downloadUrl: url, extension: 'bin', size, gid: '', path: '',
});

// Real processes under a loaded machine: a generous bound against hangs, not a speed goal.
describe('download batches through the real engine', { timeout: 180000 }, () => {
  it('adds 12,000 files in chunks under the default request limit, and Cancel all removes every one', async () => {
    const manager = await engineWith('many');
    const dir = join(work, 'many-out');
    const entries: BatchEntry[] = Array.from({ length: 12000 }, (_, i) => ({
      url: `${service.base}/files/${900000 + i}`,
      options: { dir, pause: 'true', out: `file-${String(i).padStart(5, '0')}.bin` },
    }));
    // One message of these calls is above the engine's default 2 MiB limit.
    const token = `token:${engines[engines.length - 1].secret}`;
    const oneMessage = JSON.stringify({ jsonrpc: '2.0', id: '1', method: 'system.multicall', params: [entries.map((e) => ({ methodName: 'aria2.addUri', params: [token, [e.url], e.options] }))] });
    expect(oneMessage.length).toBeGreaterThan(2 * 1024 * 1024);
    const gids = await manager.batchAddDownload(entries);
    expect(gids).toHaveLength(12000);
    expect(gids.every((g) => typeof g === 'string' && /^[0-9a-f]{16}$/.test(g))).toBe(true);
    expect(new Set(gids).size).toBe(12000);
    // More than one page of the waiting list.
    expect((await manager.getWaitingGids()).length).toBe(12000);

    const app = create<DownloadSlice & { downloadingTaskNum: number }>()((...a) => ({ downloadingTaskNum: 0, ...createDownloadSlice(...a) }));
    const lists = createTransferStore({
      downloadTasks: (gids as string[]).slice(0, 3).map((gid, i) => ({ id: `row-${i}`, _id: String(i), name: `n${i}`, type: 'file' as const, gid })),
    });
    app.getState().setTotalDownloadingTaskNum(12000);
    const actions = downloadListActions({ manager: () => manager, app: () => app.getState(), lists: () => lists.getState(), retry: async () => [], dirname: async (p) => p, unreachable: () => { throw new Error('engine not reached'); } });
    expect(await actions.handleCancelAllDownload()).toBe(true);
    expect(await engineHolds(manager)).toBe(0);
    expect(lists.getState().downloadTasks).toEqual([]);
    expect(app.getState().totalDownloadingTaskNum).toBe(0);
  });

  it('a batch the engine refuses leaves nothing in the engine: earlier chunks are removed again', async () => {
    const manager = await engineWith('refusing-batch', ['--rpc-max-request-size=300K']);
    manager.wsClient.multicallTimeoutMs = 3000;
    const dir = join(work, 'refusing-out');
    const short = Array.from({ length: 1000 }, (_, i): BatchEntry => ({ url: `${service.base}/files/${700000 + i}`, options: { dir, pause: 'true', out: `s-${i}` } }));
    const long = Array.from({ length: 600 }, (_, i): BatchEntry => ({ url: `${service.base}/files/${710000 + i}?pad=${'p'.repeat(1200)}`, options: { dir, pause: 'true', out: `l-${i}` } }));
    await expect(manager.batchAddDownload([...short, ...long])).rejects.toThrow('WebSocket request timeout');
    expect(await engineHolds(manager)).toBe(0);
  });

  // Each case: what is downloaded, the traffic left, and what must hold afterwards.
  const cases: {
    name: string;
    engineArgs?: string[];
    remain?: number;
    info: (base: string, folderId: number) => DownloadInput[];
    check: (r: { entries: ReturnType<typeof fileEntriesOf>; data: TransferData; seen: Seen; held: number }) => void;
  }[] = [
    {
      name: 'over the traffic left: nothing counted, nothing recorded, nothing left in the engine',
      remain: 1500,
      info: (base) => [fileItem(1, `${base}/files/800001`), fileItem(2, `${base}/files/800002`)],
      check: ({ entries, data, seen, held }) => {
        expect(seen.trafficOver).toBe(1);
        expect(seen.totals).toEqual([]);
        expect(entries).toEqual([]);
        expect(data.downloadTasks).toEqual([]);
        expect(held).toBe(0);
      },
    },
    {
      name: 'within the traffic left: the total is raised by the files sent',
      info: (base) => [fileItem(3, `${base}/files/800003`), fileItem(4, `${base}/files/800004`)],
      check: ({ entries, data, seen, held }) => {
        expect(seen.totals).toEqual([2]);
        expect(entries).toHaveLength(2);
        expect(data.downloadTasks).toHaveLength(2);
        expect(held).toBe(2);
      },
    },
    {
      name: 'refused files: each its own failure record, only the taken file counted',
      info: (base) => [fileItem(5, ''), fileItem(6, `${base}/files/800006`), fileItem(7, '')],
      check: ({ entries, data, seen, held }) => {
        expect(seen.totals).toEqual([1]);
        const refused = entries.filter((e) => e.downloadUrl === '');
        expect(refused).toHaveLength(2);
        const keys = refused.map((e) => e.gid);
        expect(new Set(keys).size).toBe(2);
        for (const key of keys) {
          const records = data.downloadFinishedTaskInfos.filter((f) => f.gid === key);
          expect(records).toHaveLength(1);
          expect(records[0].isError).toBe(true);
        }
        expect(data.downloadFinishedTaskInfos.some((f) => f.gid === '')).toBe(false);
        expect(held).toBe(1);
      },
    },
    {
      name: 'a folder whose batch the engine refuses: a failed download, no empty finished folder, the files added before removed',
      engineArgs: ['--rpc-max-request-size=100K'],
      info: (base, folderId) => [fileItem(8, `${base}/files/800008`), { id: String(folderId), _id: String(folderId), type: 'folder', name: 'Too big' }],
      check: ({ entries, data, seen, held }) => {
        expect(seen.failed).toHaveLength(1);
        expect(seen.totals).toEqual([]);
        expect(entries).toEqual([]);
        expect(data.downloadTasks).toEqual([]);
        expect(data.downloadFinishedTaskFolderInfos).toEqual([]);
        expect(held).toBe(0);
      },
    },
  ];

  it.each(cases.map((c, i) => [c.name, i] as const))('%s', async (_, index) => {
    const c = cases[index];
    const manager = await engineWith(`case-${index}`, c.engineArgs);
    // An engine that refuses a request never answers it: only there is the wait cut short. An engine that
    // answers keeps the client's own limit, so a loaded machine does not turn its answer into a timeout.
    if (c.engineArgs) manager.wsClient.multicallTimeoutMs = 3000;
    const { id: folderId } = (await service.control('folders', { name: `Case ${index}`, assetCount: 1200, size: 100 })) as { id: number };
    const { ctx, lists, seen } = flow(manager, c.remain);
    const result = await download(ctx, { dirPath: join(work, `case-${index}-out`), info: c.info(service.base, folderId) });
    const entries = result.flatMap(fileEntriesOf) as DownloadFileEntry[];
    expect(entries.flatMap((e) => gidsOfEntry(e))).toHaveLength(entries.filter((e) => e.downloadUrl !== '').length);
    c.check({ entries, data: lists.getState(), seen, held: await engineHolds(manager) });
  });
});
