// The download flow against a real aria2c, files served with Range by the fake service, the shell's
// file operations done on a temporary folder made by this suite.
import { mkdtempSync, readFileSync, existsSync, rmSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it, onTestFinished, vi } from 'vitest';
import { createServiceApi } from '../../lib/serviceApi';
import { FakeShell } from '../../platform/fakeTransport';
import { setTransport } from '../../platform/transport';
import { startFakeService, type RunningService } from '../../test/fakeService';
import { Aria2DownloadManager } from './engine/aria2DownloadManager';
import { download, toDownloadFileItem, type FlowContext } from './flow/downloadFlow';
import { fileEntriesOf, gidsOfEntry, type DownloadFileEntry, type DownloadFolderEntry, type DownloadInput, type DownloadTaskEntry } from './flow/types';
import { startEngine, type RunningEngine } from './test/engine';

const require = createRequire(import.meta.url);
const here = dirname(fileURLToPath(import.meta.url));
const { fileBytes } = require(resolve(here, '../../../../tests/peers/fake-service/routes/files.js')) as {
  fileBytes: (id: number, size: number) => Buffer;
};

let service: RunningService;
let engine: RunningEngine;
let work: string;
let manager: Aria2DownloadManager;
const recorded: DownloadTaskEntry[] = [];
const record = { userId: '10001', orgId: '0', token: 'token-10001-0' };

const connect = async () => {
  const m = new Aria2DownloadManager(engine.url, engine.secret, (u) => new WebSocket(u));
  m.connect();
  const end = Date.now() + 30_000;  // a hang guard for a loaded machine
  while (!m.isConnected() && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  return m;
};

function context(): FlowContext {
  return {
    manager: () => manager,
    api: createServiceApi({ baseURL: service.base, getRecord: async () => record, loadLoginPage: () => {} }),
    lists: {
      addDownloadTask: (entries) => recorded.push(...entries),
      updateDownloadTaskGid: () => {},
      removeDownloadFinishedTaskInfo: () => {},
      removeDownloadFinishedTaskFolderInfo: () => {},
      addDownloadFinishedTaskInfo: () => {},
    },
    traffic: () => ({ total: 1e12, remain: 1e12, type: 'user' }),
    addTotal: () => {},
    say: { starting: () => {}, started: () => {}, checkError: () => {}, failed: (m) => { throw new Error(m); }, trafficOver: () => {} },
  };
}

async function waitComplete(gids: string[]) {
  for (const end = Date.now() + 60_000; Date.now() < end; ) {
    const states = await Promise.all(gids.map((g) => manager.getStatus(g)));
    if (states.every((s) => s?.status === 'complete')) return;
    if (states.some((s) => s?.status === 'error')) throw new Error('a download failed: ' + JSON.stringify(states));
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('downloads did not complete');
}

const filesOf = fileEntriesOf;
const bytesOf = (f: DownloadFileEntry) => fileBytes(Number(f._id), f.size ?? 0);
const pathOf = (f: DownloadFileEntry) => f.path ?? '';

beforeAll(async () => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  service = await startFakeService();
  work = mkdtempSync(join(tmpdir(), 'tessora-downloads-'));
  mkdirSync(join(work, 'engine'));
  engine = await startEngine(join(work, 'engine'));
  const shell = new FakeShell();
  shell.on('is_healthy_aria2', () => true);
  shell.on('shell.engine.rpcSecret', () => engine.secret);
  shell.on('shell.fs.exists', (a) => existsSync(String(a.path)));
  shell.on('shell.fs.mkdir', (a) => (mkdirSync(String(a.path), { recursive: Boolean(a.recursive) }), null));
  shell.on('shell.path.join', (a) => join(...(a.parts as string[])));
  setTransport(shell);
  manager = await connect();
}, 60000);

afterAll(async () => {
  manager?.disconnect();
  await engine?.stop();
  await service?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// Real processes under a loaded machine: a generous bound against hangs, not a speed goal.
describe('downloads through the real engine', { timeout: 60000 }, () => {
  it('downloads three assets and a folder of 25 files with exact names and bytes', async () => {
    const { id: folderId } = (await service.control('folders', { name: 'Twenty: five?', assetCount: 25, size: 3000 })) as { id: number };
    const api = context().api;
    const page = await api.post<{ assets: { id: number; name: string; extension: string; size: number; downloadUrl: string }[] }>(
      '/velkor-material/assets',
      { folderIds: [1], startPoint: 1, endPoint: 4 },
    );
    const files: DownloadInput[] = page.assets.map((a) => ({
      id: String(a.id), _id: String(a.id), name: a.name, type: 'file', downloadUrl: a.downloadUrl, extension: a.extension, size: a.size, gid: '', path: '',
    }));
    const dir = join(work, 'out');
    const entries = await download(context(), {
      dirPath: dir,
      info: [...files, { id: String(folderId), _id: String(folderId), type: 'folder', name: 'Twenty: five?' }],
    });
    const all = entries.flatMap(filesOf);
    expect(all).toHaveLength(28);
    await waitComplete(entries.flatMap(gidsOfEntry));

    expect(entries.slice(0, 3).map((e) => (e as DownloadFileEntry).finalFileName)).toEqual([
      '_img src=x onerror=alert(1)_.png',
      'asset-1-0002.psd',
      'asset-1-0003.pdf',
    ]);
    const folder = entries[3] as DownloadFolderEntry;
    expect(folder.path).toBe(join(dir, 'Twenty_ five_'));
    expect(folder.assets.map((f) => f.finalFileName)).toEqual(
      Array.from({ length: 25 }, (_, i) => `file-${String(i).padStart(2, '0')}${['.jpg', '.png', '.pdf', ''][i % 4]}`),
    );
    expect(folder.size).toBe(25 * 3000 + 300);
    for (const f of all) {
      expect(pathOf(f)).toBe(join(pathOf(f).startsWith(folder.path) ? folder.path : dir, String(f.finalFileName)));
      expect(readFileSync(pathOf(f)).equals(bytesOf(f))).toBe(true);
      expect(existsSync(pathOf(f) + '.aria2')).toBe(false);
    }
    expect(recorded).toHaveLength(4);

    // The same asset again into the same folder: a new name, the first file left as it was.
    const [again] = (await download(context(), { dirPath: dir, info: [files[1]] })) as DownloadFileEntry[];
    expect(again.finalFileName).toBe('asset-1-0002(1).psd');
    await waitComplete(gidsOfEntry(again));
    expect(readFileSync(join(dir, 'asset-1-0002(1).psd')).equals(bytesOf(again))).toBe(true);
    expect(readFileSync(join(dir, 'asset-1-0002.psd')).equals(bytesOf(again))).toBe(true);
  });

  it('downloads a material group as its members, in its place among the chosen files', async () => {
    // The listing's first asset (10000) is the group 901 of three members, shown as one card.
    const page = await context().api.post<{ assets: Parameters<typeof toDownloadFileItem>[0][] }>('/velkor-material/assets', { folderIds: [1], startPoint: 0, endPoint: 2 });
    const entries = (await download(context(), { dirPath: join(work, 'group'), info: page.assets.map(toDownloadFileItem) })) as DownloadFileEntry[];
    const gids = entries.flatMap(gidsOfEntry);
    onTestFinished(() => manager.batchDeleteDownload(gids).then(() => undefined));
    expect(entries.map((e) => [e._id, e.finalFileName])).toEqual([
      ['15000', 'asset-1-5000.fig'],
      ['15001', 'asset-1-5001.mp3'],
      ['15002', 'asset-1-5002.obj'],
      ['10001', '_img src=x onerror=alert(1)_.png'],
    ]);
    const asked = (await service.log()).filter((e) => e.path === '/velkor-material/materialGroup/list').map((e) => e.body);
    expect(asked).toEqual([{ groupIds: [901], page: 1, pageSize: 3 }]);
    // The engine fetches every member from its own address into the chosen folder.
    const held = (await manager.tellStatuses(gids, ['files'])) as { files: { path: string; uris: { uri: string }[] }[] }[];
    expect(held.map((s) => [s.files[0].path, s.files[0].uris[0]?.uri])).toEqual(entries.map((e) => [e.path, e.downloadUrl]));
  });

  it('keeps the gids through pause and resume, and through a restart on the same session file', async () => {
    const big = (n: number) => ({ url: `${service.base}/files/${20000 + n}.mp4`, options: { dir: join(work, 'big'), pause: 'true', out: `big-${n}.mp4` } });
    const gids = (await manager.batchAddDownload([big(1100), big(1101)])) as string[];
    expect(gids.every((g) => typeof g === 'string' && /^[0-9a-f]{16}$/.test(g))).toBe(true);
    const waitingGids = async () => (await manager.getWaitingGids()).sort();

    await manager.batchResumeDownload(gids);
    await manager.batchPauseDownload(gids);
    for (const end = Date.now() + 30_000; Date.now() < end && (await manager.getDownloadStatusWatch()).paused.length < 2; ) await new Promise((r) => setTimeout(r, 100));
    expect((await manager.getDownloadStatusWatch()).paused.sort()).toEqual([...gids].sort());
    expect(await waitingGids()).toEqual([...gids].sort());

    expect(await manager.saveSession()).toBe(true);
    manager.disconnect();
    await engine.stop();
    engine = await startEngine(join(work, 'engine'));
    manager = await connect();
    expect(await waitingGids()).toEqual([...gids].sort());
    expect((await manager.getDownloadStatusWatch()).paused.sort()).toEqual([...gids].sort());
    await manager.batchDeleteDownload(gids);
    expect(await waitingGids()).toEqual([]);
  });
});
