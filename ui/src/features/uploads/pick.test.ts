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
import { LIST_BATCH, NOT_A_FILE_ERROR, STAT_CONCURRENCY, SYMLINK_ERROR } from './launcher';
import { uploadTaskTracker } from './tracker';
import { createUploadSlice, type UploadSlice } from './uploadSlice';

const app = create<UploadSlice & { systemStatus?: Partial<SystemStatus>; setSystemStatus: (s: Partial<SystemStatus>) => void }>()((...a) => ({
  ...createUploadSlice(...a),
  systemStatus: undefined,
  setSystemStatus: (systemStatus) => a[0]({ systemStatus }),
}));

let shell: FakeShell;
let core: FakeCore;
/** Requests in flight now, the most seen per name, and how many were refused. */
let load: { now: number; most: Map<string, number>; refused: number };
/** The shell answers at most this many requests at once and refuses the others. */
const SHELL_BOUND = 64;

/** A transport in front of the fake shell that refuses requests beyond `SHELL_BOUND` in flight. */
function boundedShell(inner: FakeShell): Transport {
  const inFlight = new Map<string, number>();
  return {
    async call(name, request) {
      if (load.now >= SHELL_BOUND) {
        load.refused += 1;
        return { ok: false, value: 'too many requests in flight' };
      }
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
  load = { now: 0, most: new Map(), refused: 0 };
  setTransport(boundedShell(shell));
  transferStore.setState(initialTransferData());
  app.setState({ uploadProgress: {}, uploadTaskControls: {} });
  uploadTaskTracker.forgetAll();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

const rows = () => transferStore.getState().uploadTasks;
const errorOf = (id: string) => transferStore.getState().uploadError.find((e) => e.id === id)?.message;
const until = async (check: () => boolean, ms = 50_000) => {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error('condition not reached');
    await new Promise((r) => setTimeout(r, 20));
  }
};

describe('choosing many files', () => {
  it('5,000 files at once: every one listed with its extension, sizes asked a few at a time, one write per batch, every task created', async () => {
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
    expect(rows()[2]).toMatchObject({ name: 'f0002.tar', size: 102 });
    expect(transferStore.getState().uploadError).toEqual([]);
    expect(load.most.get('shell.fs.stat')).toBeLessThanOrEqual(STAT_CONCURRENCY);
    expect(load.refused).toBe(0);
    expect(listWrites).toBe(Math.ceil(5000 / LIST_BATCH));
    expect(progressWrites).toBe(Math.ceil(5000 / LIST_BATCH));
    // Nothing dropped on the way to the core either.
    await until(() => core.tasks.size === 5000 && transferSelectionStore.getState().uploadQueuer.pending === 0);
    await until(() => rows().every((r) => r.taskId !== undefined));
    expect(new Set(rows().map((r) => r.taskId)).size).toBe(5000);
  });

  it.each([
    ['a file gone before its size was read', '/c/gone.txt', undefined, /gone\.txt/, 'txt'],
    ['a symbolic link', '/c/link.png', 'link' as const, new RegExp(SYMLINK_ERROR), 'png'],
    ['a folder', '/c/dir', 'dir' as const, new RegExp(NOT_A_FILE_ERROR), undefined],
  ])('%s is listed with its error and gets no task', async (_, p, kind, error, ext) => {
    if (kind) core.addTree({ [p]: kind });
    core.addTree({ '/c/ok.bin': 4 });
    core.dialogAnswers.push([p, '/c/ok.bin']);
    await chooseAndUploadFiles(undefined);
    const [bad, good] = rows();
    expect(bad).toMatchObject({ path: p, size: 0 });
    expect(bad.extension).toBe(ext);
    expect(errorOf(bad.id)).toMatch(error);
    expect(app.getState().uploadProgress[bad.id]).toMatchObject({ status: 'error' });
    await until(() => core.tasks.size === 1 && transferSelectionStore.getState().uploadQueuer.pending === 0);
    expect(core.taskByPath('/c/ok.bin')).toHaveLength(1);
    expect(bad.taskId).toBeUndefined();
    expect(errorOf(good.id)).toBeUndefined();
  });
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

  it('5,000 dropped files: each status read once, a few at a time, and every file listed', async () => {
    const paths = Array.from({ length: 5000 }, (_, i) => `/drop/f${i}.bin`);
    core.addTree(Object.fromEntries(paths.map((p) => [p, 1])));
    await handleDrop(paths, '/material', undefined);
    await until(() => rows().length === 5000);
    expect(shell.calls.filter((c) => c.name === 'shell.fs.stat')).toHaveLength(5000);
    expect(load.most.get('shell.fs.stat')).toBeLessThanOrEqual(STAT_CONCURRENCY);
    expect(load.refused).toBe(0);
    transferSelectionStore.getState().clearQueue();
    await until(() => transferSelectionStore.getState().uploadQueuer.pending === 0);
  });
});
