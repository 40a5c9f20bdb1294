// Many files chosen or dropped at once, against the in-page core stand-in behind a shell that refuses
// requests beyond a bound (as the real one does): every file listed, sizes asked a few at a time, the
// lists written once per batch, and what cannot be uploaded said instead of dropped.
import i18next from 'i18next';
import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { create } from 'zustand';
import { toast } from '../../lib/toast';
import type { SystemStatus } from '../../platform/commands';
import { FakeCore } from '../../platform/fakeCore';
import { FakeShell } from '../../platform/fakeTransport';
import { setTransport, type Transport } from '../../platform/transport';
import { initialTransferData, transferStore } from '../../stores/transferStore';
import { transferSelectionStore } from '../../stores/transferSelectionStore';
import { chooseAndUploadFiles } from './components/UploadMenu';
import { setUploadEnv } from './env';
import { handleDrop } from './fileDrop';
import { LIST_BATCH, LISTING_FROM, NOT_A_FILE_ERROR, STAT_CONCURRENCY, SYMLINK_ERROR } from './launcher';
import { uploadTaskTracker } from './tracker';
import { createUploadSlice, type UploadSlice } from './uploadSlice';

const app = create<UploadSlice & { systemStatus?: Partial<SystemStatus>; setSystemStatus: (s: Partial<SystemStatus>) => void }>()((...a) => ({
  ...createUploadSlice(...a),
  systemStatus: undefined,
  setSystemStatus: (systemStatus) => a[0]({ systemStatus }),
}));

let shell: FakeShell;
let core: FakeCore;
/** Requests in flight now, the most seen per name, how many were refused, and the calls asked per name. */
let load: { now: number; most: Map<string, number>; refused: number; asked: Map<string, number> };
/** The shell answers at most this many requests at once and refuses the others. */
const SHELL_BOUND = 64;
/** Operations the shell fails this test (a folder that cannot be listed). */
let failing: Set<string>;

/** A transport in front of the fake shell that refuses requests beyond `SHELL_BOUND` in flight. */
function boundedShell(inner: FakeShell): Transport {
  const inFlight = new Map<string, number>();
  return {
    async call(name, request) {
      load.asked.set(name, (load.asked.get(name) ?? 0) + 1);
      if (load.now >= SHELL_BOUND) {
        load.refused += 1;
        return { ok: false, value: 'too many requests in flight' };
      }
      if (failing.has(name)) return { ok: false, value: `${name} failed` };
      load.now += 1;
      inFlight.set(name, (inFlight.get(name) ?? 0) + 1);
      load.most.set(name, Math.max(load.most.get(name) ?? 0, inFlight.get(name)!));
      try {
        // Sizes are answered in a later task, as a real round trip is, so that they pile up.
        if (name === 'shell.fs.stat') await new Promise((r) => setTimeout(r, 0));
        return await inner.call(name, request);
      } finally {
        load.now -= 1;
        inFlight.set(name, inFlight.get(name)! - 1);
      }
    },
  };
}

beforeAll(() => {
  setUploadEnv({
    app: () => app.getState(),
    owner: () => ({ userId: '10001', spaceId: '0' }),
    service: { post: async <T>() => null as T, get: async <T>() => null as T },
    refetchAssets: () => {},
    hasUploadFilePermission: async () => true,
    hasUploadFolderPermission: async () => true,
  });
});

beforeEach(() => {
  shell = new FakeShell();
  core = new FakeCore(shell);
  load = { now: 0, most: new Map(), refused: 0, asked: new Map() };
  failing = new Set();
  setTransport(boundedShell(shell));
  transferStore.setState(initialTransferData());
  app.setState({ uploadProgress: {}, uploadTaskControls: {} });
  uploadTaskTracker.forgetAll();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

const rows = () => transferStore.getState().uploadTasks;
const callsOf = (name: string) => load.asked.get(name) ?? 0;
const errorOf = (id: string) => transferStore.getState().uploadError.find((e) => e.id === id)?.message;
const until = async (check: () => boolean, ms = 50_000) => {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error('condition not reached');
    await new Promise((r) => setTimeout(r, 20));
  }
};

describe('choosing many files', () => {
  it.each([
    ['from one folder: their statuses come from one listing of it', [], 1, 0],
    ['from a folder that cannot be listed: each status asked, a few at a time', ['shell.fs.readDir'], 1, 5000],
  ])('5,000 files %s; every one listed with its extension, one write per batch, every task created', async (_, fails, listings, stats) => {
    failing = new Set(fails);
    const exts = ['JPG', 'png', 'tar.gz', ''];
    const paths = Array.from({ length: 5000 }, (_, i) => `/pick/f${String(i).padStart(4, '0')}${exts[i % 4] ? `.${exts[i % 4]}` : ''}`);
    core.addTree(Object.fromEntries(paths.map((p, i) => [p, 100 + i])));
    core.dialogAnswers.push(paths);
    let listWrites = 0;
    let progressWrites = 0;
    const stopLists = transferStore.subscribe((s, before) => {
      if (s.uploadTasks.length !== before.uploadTasks.length) listWrites += 1;
    });
    const stopProgress = app.subscribe((s, before) => {
      if (s.uploadProgress !== before.uploadProgress) progressWrites += 1;
    });
    await chooseAndUploadFiles(undefined);
    stopLists();
    stopProgress();

    expect(rows().map((r) => r.path)).toEqual(paths);
    expect(rows().map((r) => r.extension)).toEqual(paths.map((_, i) => (exts[i % 4] ? exts[i % 4].split('.').pop() : undefined)));
    expect(rows().map((r) => r.size)).toEqual(paths.map((_, i) => 100 + i));
    expect(rows()[2]).toMatchObject({ name: 'f0002.tar', size: 102 });
    expect(transferStore.getState().uploadError).toEqual([]);
    expect(callsOf('shell.fs.readDir')).toBe(listings);
    expect(callsOf('shell.fs.stat')).toBe(stats);
    expect(load.most.get('shell.fs.stat') ?? 0).toBeLessThanOrEqual(STAT_CONCURRENCY);
    expect(load.refused).toBe(0);
    expect(listWrites).toBe(Math.ceil(5000 / LIST_BATCH));
    expect(progressWrites).toBe(Math.ceil(5000 / LIST_BATCH));
    // Nothing dropped on the way to the core either.
    await until(() => core.tasks.size === 5000 && transferSelectionStore.getState().uploadQueuer.pending === 0);
    await until(() => rows().every((r) => r.taskId !== undefined));
    expect(new Set(rows().map((r) => r.taskId)).size).toBe(5000);
  });

  // Alone beside one file (its status asked) and among enough files of its folder to be listed.
  const cases = [
    ['a file gone before its size was read', '/c/gone.txt', undefined, /gone\.txt/, 'txt'],
    ['a symbolic link', '/c/link.png', 'link' as const, new RegExp(SYMLINK_ERROR), 'png'],
    ['a folder', '/c/dir', 'dir' as const, new RegExp(NOT_A_FILE_ERROR), undefined],
  ] as const;
  it.each([1, LISTING_FROM].flatMap((others) => cases.map(([title, ...c]) => [title, others, ...c] as const)))(
    '%s, beside %i files of its folder, is listed with its error and gets no task',
    async (_, others, p, kind, error, ext) => {
      if (kind) core.addTree({ [p]: kind });
      const good = Array.from({ length: others }, (_, i) => `/c/ok${i}.bin`);
      core.addTree(Object.fromEntries(good.map((g) => [g, 4])));
      core.dialogAnswers.push([p, ...good]);
      await chooseAndUploadFiles(undefined);
      const [bad, ...fine] = rows();
      expect(bad).toMatchObject({ path: p, size: 0 });
      expect(bad.extension).toBe(ext);
      expect(errorOf(bad.id)).toMatch(error);
      expect(app.getState().uploadProgress[bad.id]).toMatchObject({ status: 'error' });
      expect(fine.map((r) => [r.path, r.size])).toEqual(good.map((g) => [g, 4]));
      await until(() => core.tasks.size === others && transferSelectionStore.getState().uploadQueuer.pending === 0);
      expect(core.taskByPath(good[0])).toHaveLength(1);
      expect(bad.taskId).toBeUndefined();
      for (const r of fine) expect(errorOf(r.id)).toBeUndefined();
      // Listed: only the gone file is asked on its own.
      if (others === LISTING_FROM) expect(callsOf('shell.fs.stat')).toBe(kind ? 0 : 1);
    },
  );
});

describe('dropping on the window', () => {
  it.each([
    ['a symbolic link', { '/d/l': 'link' as const }, ['/d/l'], ['material:drop-skipped.link {"name":"l"}']],
    ['a vanished path', {}, ['/d/gone'], ['material:drop-skipped.missing {"name":"gone"}']],
    ['several of each', { '/d/l1': 'link' as const, '/d/l2': 'link' as const }, ['/d/l1', '/d/x', '/d/l2', '/d/y'], ['material:drop-skipped.link-many {"count":2}', 'material:drop-skipped.missing-many {"count":2}']],
  ])('%s beside a file is said in a toast; the file is uploaded', async (_, tree, dropped, toasts) => {
    vi.spyOn(i18next, 't').mockImplementation(((key: string, options?: object) => `${key} ${JSON.stringify(options)}`) as never);
    const plain = vi.spyOn(toast, 'plain').mockImplementation(() => '');
    core.addTree({ ...tree, '/d/file.txt': 3 });
    await handleDrop([...dropped, '/d/file.txt'], '/material', undefined);
    expect(plain.mock.calls.map(([text]) => text)).toEqual(toasts);
    await until(() => rows().length === 1 && core.tasks.size === 1);
    expect(rows()[0]).toMatchObject({ path: '/d/file.txt', name: 'file', extension: 'txt', size: 3 });
  });

  it('5,000 dropped files from one folder and a few from others: the folder listed once, the others asked a few at a time, every file listed', async () => {
    const paths = Array.from({ length: 5000 }, (_, i) => (i % 1000 === 999 ? `/other${i}/f.bin` : `/drop/f${i}.bin`));
    core.addTree(Object.fromEntries(paths.map((p) => [p, 1])));
    await handleDrop(paths, '/material', undefined);
    await until(() => rows().length === 5000);
    expect(rows().map((r) => r.path)).toEqual(paths);
    expect(callsOf('shell.fs.readDir')).toBe(1);
    expect(callsOf('shell.fs.stat')).toBe(5);
    expect(load.most.get('shell.fs.stat')).toBeLessThanOrEqual(STAT_CONCURRENCY);
    expect(load.refused).toBe(0);
    transferSelectionStore.getState().clearQueue();
    await until(() => transferSelectionStore.getState().uploadQueuer.pending === 0);
  });
});
