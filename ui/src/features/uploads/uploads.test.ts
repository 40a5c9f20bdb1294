// The upload road against the in-page core stand-in and the project's fake service: rows, keys, folder
// creation order, registration once per row, polling, actions.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { transferStore, uploadFilesOf, type UploadTaskNode } from '../../stores/transferStore';
import { transferSelectionStore } from '../../stores/transferSelectionStore';
import { bulkActions, NO_TASK_ERROR, rowActions } from './actions';
import { createUploadRequest, errorToText, getStorePath, randomFileName, UploadFileItem } from './keys';
import { uploadLauncher } from './launcher';
import { aggregateFolderStatus } from './folderStatus';
import { UploadPoller, uploadPoller } from './poll';
import { FOREIGN_ROW_ERROR } from './registrationLedger';
import { uploadTaskRunner } from './runner';
import { uploadTaskTracker } from './tracker';
import { uploadsTestBed } from './uploadsTestBed';

let owner = { userId: '10001', spaceId: '0' };
const refetch = vi.fn();
const { service, shell, core, app } = uploadsTestBed({
  owner: () => owner,
  refetchAssets: refetch,
  hasUploadFilePermission: async (id) => id !== '4',
  hasUploadFolderPermission: async (id) => id !== '4',
  followRetries: true,
});
beforeEach(() => {
  owner = { userId: '10001', spaceId: '0' };
});

const settle = () => new Promise((r) => setTimeout(r, 30));
const until = async (check: () => boolean | Promise<boolean>, ms = 30_000) => {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('condition not reached');
    await settle();
  }
};
const registrations = async () =>
  (await service().log()).filter((e) => e.path === '/velkor-material/upload-batch').flatMap((e) => e.body as Record<string, unknown>[]);
const rows = () => transferStore.getState().uploadTasks;
const taskOfRow = (row: UploadTaskNode) => core().task(row.taskId!)!;

describe('object keys and requests', () => {
  it('draws 32 characters of [0-9a-z], using bytes from the last and skipping 36-63', () => {
    const bytes = (b: Uint8Array) => b.map((_, i) => (i % 2 === 0 ? 40 : i % 36));
    const name = randomFileName(32, bytes);
    expect(name).toMatch(/^[0-9a-z]{32}$/);
    // Byte 89 (odd, 89 % 36 = 17 → "h") comes first; even bytes (40) are skipped.
    expect(name[0]).toBe('h');
    expect(new Set(Array.from({ length: 200 }, () => randomFileName())).size).toBe(200);
  });

  it.each([
    ['Photo.JPG', 'Photo', 'JPG', /^sync\/[0-9a-z]{32}\.JPG$/],
    ['notes', 'notes', undefined, /^sync\/[0-9a-z]{32}\.$/],
    ['archive.tar.gz', 'archive.tar', 'gz', /^sync\/[0-9a-z]{32}\.gz$/],
  ])('%s gives name %s, extension %s and its key', async (file, name, ext, key) => {
    core().addTree({ [`/home/u/${file}`]: 5 });
    await uploadLauncher.uploadFile(`/home/u/${file}`);
    await until(() => rows()[0]?.taskId !== undefined);
    const [row] = rows();
    expect(row).toMatchObject({ name, type: 'file', size: 5, path: `/home/u/${file}` });
    expect(row.extension).toBe(ext);
    expect(row.id).toMatch(/^[0-9a-z]{32}$/);
    const task = taskOfRow(row);
    expect(task.remote_path).toMatch(key);
    expect(Object.keys(task.metadata)).toEqual(['original_name', 'original_path', 'oss_name', 'file_id', ...(ext ? ['extension'] : [])]);
    expect(task.metadata.file_id).toBe(row.id);
    expect(task.priority).toBe('Normal');
  });

  it('puts parent_id last and the same file chosen twice becomes two rows with two keys', async () => {
    const r = createUploadRequest({ id: 'r', path: '/a.png', name: 'a', extension: 'png', ossName: 'x'.repeat(32) }, '0');
    expect(Object.keys(r.metadata!)).toEqual(['original_name', 'original_path', 'oss_name', 'file_id', 'extension', 'parent_id']);
    expect(r.metadata!.parent_id).toBe('0');
    core().addTree({ '/home/u/a.png': 1 });
    await Promise.all([uploadLauncher.uploadFile('/home/u/a.png'), uploadLauncher.uploadFile('/home/u/a.png')]);
    await until(() => rows().every((n) => n.taskId));
    const keys = rows().map((n) => taskOfRow(n).remote_path);
    expect(new Set(keys).size).toBe(2);
  });

  it.each([
    [new Error('boom'), 'boom'],
    ['plain', 'plain'],
    [{ code: 'E1', message: 'bad' }, '[E1] bad'],
    [{ value: { type: 'File', message: 'File not found: /x' } }, 'File not found: /x'],
    [42, 'unknown error'],
  ])('errorToText(%j) is %s', (error, text) => expect(errorToText(error)).toBe(text));

  it('a file the core refuses keeps no task and shows the core text', async () => {
    core().addTree({ '/home/u/gone.txt': 3 });
    core().entries.delete('/home/u/gone.txt');
    core().addTree({ '/home/u/x': 'dir' });
    shell().on('shell.fs.stat', () => ({ size: 3, isFile: true, isDirectory: false, mtime: null }));
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await uploadLauncher.uploadFile('/home/u/gone.txt');
    await until(() => transferStore.getState().uploadError.length === 1);
    expect(rows()[0].taskId).toBeUndefined();
    expect(transferStore.getState().uploadError[0].message).toBe('File not found: /home/u/gone.txt');
    // A single-file row is not part of a counted batch.
    expect(transferStore.getState().completedUploadTaskNum).toBe(0);
  });
});

describe('folders', () => {
  const tree = {
    '/up/A/a.txt': 10,
    '/up/A/.DS_Store': 1,
    '/up/A/link': 'link' as const,
    '/up/A/B/b.bin': 20,
    '/up/A/B/C/c.md': 30,
    '/up/A/D': 'dir' as const,
  };

  it('creates folders before their contents, in pre-order, and skips .DS_Store and links', async () => {
    core().addTree(tree);
    await uploadLauncher.batchUploadDir(['/up/A'], '7');
    const sequence = shell().calls
      .filter((c) => c.name === 'create_upload_task' || (c.name === 'shell.http.fetch' && String((c.args as { url: string }).url).endsWith('/folders')))
      .map((c) =>
        c.name === 'create_upload_task'
          ? `task ${(c.args as { request: { file_path: string } }).request.file_path}`
          : `folder ${JSON.parse(String((c.args as { body: string }).body)).name}`,
      );
    expect(sequence).toEqual(['folder A', 'task /up/A/a.txt', 'folder B', 'task /up/A/B/b.bin', 'folder C', 'task /up/A/B/C/c.md', 'folder D']);
    const posts = (await service().log()).filter((e) => e.path === '/velkor-material/folders').map((e) => e.body as { parentId: string; name: string });
    const info = transferStore.getState().uploadedFolderInfo;
    const [top] = rows();
    const idOf = (name: string) => String(info.find((f) => f.id === [...walk(top)].find((n) => n.name === name)!.id)!.remoteId);
    expect(posts).toEqual([
      { parentId: '7', name: 'A' },
      { parentId: idOf('A'), name: 'B' },
      { parentId: idOf('B'), name: 'C' },
      { parentId: idOf('A'), name: 'D' },
    ]);
    expect(top.size).toBe(60);
    expect(top.remoteFolderId).toBe('7');
    expect(uploadFilesOf(top).map((f) => f.name)).toEqual(['a', 'b', 'c']);
    expect(transferStore.getState().totalUploadTasks).toBe(3);
    expect(core().task(uploadFilesOf(top)[1].taskId!)!.metadata.parent_id).toBe(idOf('B'));
  });

  it('a long listing gives the page turns while it is walked and writes no progress entry per file', async () => {
    const big: Record<string, number> = {};
    for (let i = 0; i < 500; i += 1) big[`/up/Big/f-${i}.bin`] = 1 + i;
    core().addTree(big);
    // Every clock reading takes a millisecond, so the walk's slices end after a few entries.
    let now = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => (now += 1));
    let ticked = false;
    setTimeout(() => (ticked = true), 0);
    let tickedWhenListed: boolean | undefined;
    const stop = transferStore.subscribe((s) => {
      if (s.uploadTasks.length > 0 && tickedWhenListed === undefined) tickedWhenListed = ticked;
    });
    try {
      await uploadLauncher.batchUploadDir(['/up/Big']);
    } finally {
      stop();
    }
    expect(tickedWhenListed).toBe(true);
    const [top] = rows();
    expect(uploadFilesOf(top)).toHaveLength(500);
    expect(uploadFilesOf(top).every((f) => f.taskId)).toBe(true);
    expect(uploadFilesOf(top).filter((f) => app.getState().uploadProgress[f.id] !== undefined)).toEqual([]);
  });

  it('a folder that cannot be created leaves no row pending: files not handed over fail and are counted', async () => {
    core().addTree(tree);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    core().addTree({ '/up/E/e.txt': 1 });
    // The first folder is created, the second (B) is refused.
    let n = 0;
    shell().on('shell.http.fetch', async (a) => {
      const body = String(a.body ?? '');
      if (String(a.url).endsWith('/folders') && (n += 1) === 2) {
        return { status: 200, statusText: 'OK', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ code: '500', message: 'no' }) };
      }
      const r = await fetch(String(a.url), { method: String(a.method), headers: a.headers as Record<string, string>, body: body || undefined });
      return { status: r.status, statusText: r.statusText, headers: { 'content-type': 'application/json' }, body: await r.text() };
    });
    await uploadLauncher.batchUploadDir(['/up/A', '/up/E'], '7');
    const s = transferStore.getState();
    const files = rows().flatMap(uploadFilesOf);
    expect(files.filter((f) => f.taskId).map((f) => f.name)).toEqual(['a']);
    const failed = files.filter((f) => !f.taskId).map((f) => f.id);
    expect(failed).toHaveLength(3);
    expect(failed.every((id) => s.uploadError.some((e) => e.id === id))).toBe(true);
    expect(s.totalUploadTasks).toBe(4);
    expect(s.completedUploadTaskNum).toBe(3);
  });

  it('a folder of empty folders creates them all, marks them completed and reloads the library', async () => {
    core().addTree({ '/up/E/x': 'dir', '/up/E/x/y': 'dir' });
    refetch.mockClear();
    await uploadLauncher.batchUploadDir(['/up/E']);
    expect((await service().log()).filter((e) => e.path === '/velkor-material/folders').map((e) => (e.body as { name: string }).name)).toEqual(['E', 'x', 'y']);
    expect(shell().callsOf('create_upload_task')).toHaveLength(0);
    expect(Object.values(app.getState().uploadProgress).map((p) => p.status)).toEqual(['completed', 'completed', 'completed']);
    expect(refetch).toHaveBeenCalledTimes(1);
  });
});

function* walk(n: UploadTaskNode): Generator<UploadTaskNode> {
  yield n;
  for (const c of n.children ?? []) yield* walk(c);
}

describe('batch counters', () => {
  // A folder of three files and two single files: only the folder's files are counted, so the two
  // counters meet exactly when the folder's last file ends, whatever the single files do.
  it.each([
    ['everything completes', [], [], 3],
    ['a folder file fails, is retried and completes', ['f1'], [], 3],
    ['a folder file fails for good', ['f1!'], [], 3],
    ['a single row is cancelled', [], ['s1'], 3],
  ])('%s', async (_name, failures: string[], cancels: string[], completed) => {
    core().addTree({ '/b/F/f1': 1, '/b/F/f2': 2, '/b/F/f3': 3, '/b/s1': 4, '/b/s2': 5 });
    await uploadLauncher.batchUploadDir(['/b/F']);
    await uploadLauncher.uploadFile('/b/s1');
    await uploadLauncher.uploadFile('/b/s2');
    await until(() => rows().flatMap(uploadFilesOf).every((f) => f.taskId !== undefined));
    const s = () => transferStore.getState();
    expect(s().totalUploadTasks).toBe(3);
    const nodeNamed = (name: string) => rows().flatMap(uploadFilesOf).find((f) => f.name === name)!;
    for (const name of cancels) rowActions.cancel(rows().find((r) => r.name === name)!);
    expect(s().totalUploadTasks).toBe(3);
    for (const f of failures) {
      const node = nodeNamed(f.replace('!', ''));
      core().fail(node.taskId!);
      await until(() => s().uploadError.some((e) => e.id === node.id));
      if (!f.endsWith('!')) await rowActions.retry(node);
    }
    for (const name of ['s1', 's2', 'f1', 'f2', 'f3']) {
      const node = nodeNamed(name);
      if (!node || cancels.includes(name) || failures.includes(`${name}!`)) continue;
      if (!name.startsWith('f')) expect(s().completedUploadTaskNum).toBeLessThan(s().totalUploadTasks);
      core().complete(node.taskId!);
    }
    await until(() => s().completedUploadTaskNum === completed);
    await settle();
    expect(s()).toMatchObject({ totalUploadTasks: 3, completedUploadTaskNum: completed });
  });
});

describe('registration once per row', () => {
  const upload = async () => {
    core().addTree({ '/home/u/p.png': 7 });
    await uploadLauncher.uploadFile('/home/u/p.png', '12');
    await until(() => rows()[0]?.taskId !== undefined);
    return rows()[0];
  };
  const finished = () => transferStore.getState().uploadFinishedInfos;
  // Nothing followed, being registered or queued for registration.
  const quiet = () => {
    const q = transferSelectionStore.getState().uploadCompletionQueuer;
    return uploadTaskTracker.activePolling.size === 0 && uploadTaskRunner.registering.size === 0 && q.size === 0 && q.pending === 0;
  };

  it.each([
    ['status change to Completed, then TaskCompleted', (id: string) => core().complete(id)],
    ['TaskCompleted twice', (id: string) => (core().complete(id), core().emit('TaskCompleted', { taskId: id }))],
  ])('%s registers once with the task key', async (_name, finish) => {
    const row = await upload();
    finish(row.taskId!);
    await until(() => finished().length === 1 && quiet());
    const entries = await registrations();
    expect(entries).toEqual([
      { name: 'p', size: 7, extension: 'png', folderIds: [12], storePath: taskOfRow(row).remote_path, source: 'LOCAL_UPLOAD' },
    ]);
    expect(finished()[0]).toMatchObject({ id: row.id, totalLength: 7 });
    expect(finished()[0]._id).toMatch(/^9\d+$/);
  });

  it('a completion missed by this run (reload) is registered from the row poll, once', async () => {
    const row = await upload();
    uploadTaskTracker.forgetAll();
    core().complete(row.taskId!, { events: false });
    const poller = new UploadPoller(undefined, undefined, undefined, 40);
    const stop = poller.watch(row);
    const stop2 = poller.watch(row);
    await until(() => finished().length === 1 && quiet());
    // Further polls find the row finished and start nothing.
    await poller.tick();
    await poller.tick();
    await until(quiet);
    stop();
    stop2();
    expect((await registrations()).map((e) => e.storePath)).toEqual([taskOfRow(row).remote_path]);
    expect(app.getState().uploadProgress[row.id]).toMatchObject({ status: 'completed', progress: 1 });
  });

  it('a failed task retried registers once with its own key, even when the retry event carries "unknown"', async () => {
    core().addTree({ '/home/u/noext': 4 });
    await uploadLauncher.uploadFile('/home/u/noext');
    await until(() => rows()[0]?.taskId !== undefined);
    const [row] = rows();
    core().fail(row.taskId!);
    await until(() => transferStore.getState().uploadError.length === 1);
    await rowActions.retry(row);
    expect(transferStore.getState().uploadError).toEqual([]);
    core().complete(row.taskId!);
    await until(() => finished().length === 1);
    const [entry] = await registrations();
    expect(entry.storePath).toBe(taskOfRow(row).remote_path);
    expect(String(entry.storePath).endsWith('.')).toBe(true);
    expect(entry.folderIds).toEqual([]);
    expect(entry).not.toHaveProperty('extension');
  });

  it('a retry that fails again marks the row failed and changes no counter', async () => {
    const row = await upload();
    core().fail(row.taskId!);
    await until(() => transferStore.getState().uploadError.length === 1);
    await rowActions.retry(row);
    core().fail(row.taskId!, 'Network error: again');
    await until(() => transferStore.getState().uploadError[0]?.message === 'Network error: again');
    expect(await registrations()).toEqual([]);
  });

  it.each([
    ['another user', { userId: '20002', spaceId: '0' }],
    ['another space', { userId: '10001', spaceId: '101' }],
  ])('a row started by one account is not registered for %s', async (_name, next) => {
    const row = await upload();
    owner = next;
    core().complete(row.taskId!);
    await until(() => transferStore.getState().uploadError.length === 1);
    expect(transferStore.getState().uploadError[0]).toEqual({ id: row.id, message: FOREIGN_ROW_ERROR });
    expect(await registrations()).toEqual([]);
  });

  it('a registration that fails marks the row; Retry of the completed task registers it', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await service().control('faults', { method: 'POST', path: '/velkor-material/upload-batch', refuse: { code: '500', message: 'busy' } });
    const row = await upload();
    core().complete(row.taskId!);
    await until(() => transferStore.getState().uploadError.length === 1);
    expect(transferStore.getState().uploadError[0].message).toBe('[500] busy');
    await rowActions.retry(row);
    await until(() => finished().length === 1);
    expect(await registrations()).toHaveLength(2);
    expect(shell().callsOf('retry_task')).toHaveLength(0);
  });
});

describe('polling and actions', () => {
  it('polls every shown row with one get_tasks_batch per tick', async () => {
    core().addTree({ '/f/1.txt': 1, '/f/2.txt': 1, '/d/D/a.txt': 1, '/d/D/S/b.txt': 1 });
    await Promise.all(['/f/1.txt', '/f/2.txt'].map((p) => uploadLauncher.uploadFile(p)));
    await uploadLauncher.batchUploadDir(['/d/D']);
    await until(() => rows().flatMap(uploadFilesOf).every((f) => f.taskId));
    const before = shell().calls.length;
    const taskPolls = () => shell().calls.slice(before).filter((c) => c.name.startsWith('get_task'));
    const poller = new UploadPoller(undefined, undefined, undefined, 50);
    const started = performance.now();
    const stops = rows().map((r) => poller.watch(r));
    await until(() => taskPolls().length >= 3);
    stops.forEach((s) => s());
    const elapsed = performance.now() - started;
    const polls = taskPolls();
    expect(new Set(polls.map((c) => c.name))).toEqual(new Set(['get_tasks_batch']));
    // One call a tick, however slowly the ticks come: the first at once, then at most one per interval.
    expect(polls.length).toBeLessThanOrEqual(2 + Math.floor(elapsed / 50));
    for (const poll of polls) expect((poll.args as { taskIds: string[] }).taskIds).toHaveLength(4);
  });

  it('a folder row follows each change of its files: status, progress by size and the bytes it moved per second', async () => {
    core().addTree({ '/g/T/a.bin': 10, '/g/T/b.bin': 20, '/g/T/S/c.bin': 30, '/g/T/S/d.bin': 40, '/g/T/E': 'dir' });
    await uploadLauncher.batchUploadDir(['/g/T']);
    const [row] = rows();
    const task = Object.fromEntries(uploadFilesOf(row).map((f) => [f.name, f.taskId!]));
    const poller = new UploadPoller(undefined, undefined, undefined, 30);
    // One second of the scripted clock per step: the speed is the bytes done since the row was first
    // shown (0 bytes at 0 s), per second; the files' own speeds do not count.
    let now = 0;
    poller.clock = () => now;
    const stop = poller.watch(row);
    await until(() => app.getState().uploadProgress[row.id]?.progress === 0);
    const steps: [string, () => unknown, string, number, number][] = [
      ['one file half done', () => core().step(task.a, 50), 'uploading', 0.05, 5],
      ['two more in the subfolder', () => (core().step(task.c, 50), core().step(task.d, 25)), 'uploading', 0.3, 30 / 2],
      ['two completed', () => (core().complete(task.a), core().complete(task.b)), 'uploading', 0.55, 55 / 3],
      ['one paused, one still uploading', () => shell().call('pause_task', { kind: 'json', args: { taskId: task.d } }), 'uploading', 0.55, 55 / 4],
      ['the other fails: a mix of ends with a failure reads pending', () => core().fail(task.c), 'pending', 0.55, 0],
    ];
    try {
      for (const [what, act, status, progress, speed] of steps) {
        now += 1000;
        act();
        await until(() => {
          const p = app.getState().uploadProgress[row.id];
          return p?.status === status && Math.abs((p.progress ?? 0) - progress) < 1e-9 && Math.abs((p.speed ?? 0) - speed) < 1e-9;
        }).catch(() => {
          throw new Error(`${what}: the row shows ${JSON.stringify(app.getState().uploadProgress[row.id])}`);
        });
      }
    } finally {
      stop();
    }
  });

  it('a folder row follows the task ids written to its stored node after it is shown', async () => {
    core().addTree({ '/h/T/a.bin': 10, '/h/T/b.bin': 30, '/h/x.bin': 60 });
    await uploadLauncher.batchUploadDir(['/h/T']);
    await uploadLauncher.uploadFile('/h/x.bin');
    await until(() => rows().flatMap(uploadFilesOf).every((f) => f.taskId));
    const folder = rows().find((r) => r.type === 'folder')!;
    const [a, b] = uploadFilesOf(folder);
    const other = rows().find((r) => r.type === 'file')!.taskId!;
    // The stored row is replaced by a copy with `b`'s task id taken out, then by one with another task in
    // its place, as the walk and a retry write them.
    const storeWith = (taskId: string | undefined) =>
      transferStore.setState({
        uploadTasks: rows().map((r) => (r.id !== folder.id ? r : { ...r, children: r.children!.map((c) => (c.id === b.id ? { ...c, taskId } : c)) })),
      });
    storeWith(undefined);
    const poller = new UploadPoller(undefined, undefined, undefined, 30);
    const stop = poller.watch(rows().find((r) => r.id === folder.id)!);
    const shows = (status: string, progress: number) =>
      until(() => {
        const p = app.getState().uploadProgress[folder.id];
        return p?.status === status && Math.abs((p.progress ?? 0) - progress) < 1e-9;
      }).catch(() => {
        throw new Error(`expected ${status} ${progress}: the row shows ${JSON.stringify(app.getState().uploadProgress[folder.id])}`);
      });
    try {
      core().step(a.taskId!, 50);
      core().step(b.taskId!, 50);
      await shows('uploading', 0.125);
      storeWith(b.taskId);
      await shows('uploading', 0.5);
      // (A row's progress never goes back, so the other task is further on.)
      core().step(other, 90);
      storeWith(other);
      await shows('uploading', 0.8);
      core().complete(b.taskId!);
      core().complete(a.taskId!);
      await shows('uploading', 0.925);
    } finally {
      stop();
    }
  });

  it('a folder row becomes a finished record once all its files are registered; never with a failed file', async () => {
    core().addTree({ '/d/G/a.txt': 1, '/d/G/b.txt': 2, '/d/H/a.txt': 1, '/d/H/b.txt': 1 });
    await uploadLauncher.batchUploadDir(['/d/G', '/d/H']);
    const [g, h] = rows();
    const poller = new UploadPoller(undefined, undefined, undefined, 40);
    const stops = [poller.watch(g), poller.watch(h)];
    for (const f of uploadFilesOf(g)) core().complete(f.taskId!);
    core().complete(uploadFilesOf(h)[0].taskId!);
    core().fail(uploadFilesOf(h)[1].taskId!);
    await until(() => transferStore.getState().uploadFinishedInfos.some((f) => f.id === g.id));
    await new Promise((r) => setTimeout(r, 150));
    stops.forEach((s) => s());
    const ids = transferStore.getState().uploadFinishedInfos.map((f) => f.id);
    expect(ids.filter((id) => id === g.id)).toHaveLength(1);
    expect(ids).not.toContain(h.id);
    expect(transferStore.getState().uploadFinishedInfos.find((f) => f.id === g.id)?.totalLength).toBe(3);
  });

  it('a folder row restored with every file registered but without its own record becomes finished at its first show', async () => {
    core().addTree({ '/d/K/a.txt': 1, '/d/K/L/b.txt': 2 });
    await uploadLauncher.batchUploadDir(['/d/K']);
    const [k] = rows();
    const files = uploadFilesOf(k);
    const first = new UploadPoller(undefined, undefined, undefined, 40);
    const stop = first.watch(k);
    for (const f of files) core().complete(f.taskId!);
    await until(() => transferStore.getState().uploadFinishedInfos.some((f) => f.id === k.id));
    stop();
    // The program ended after the files' records were written and before the folder's was.
    transferStore.getState().removeUploadFinishedInfo(k.id);
    uploadTaskTracker.forgetAll();
    const restarted = new UploadPoller(undefined, undefined, undefined, 40);
    const stopAgain = restarted.watch(k);
    try {
      await until(() => transferStore.getState().uploadFinishedInfos.some((f) => f.id === k.id));
      expect(app.getState().uploadProgress[k.id]).toMatchObject({ status: 'completed', progress: 1 });
    } finally {
      stopAgain();
    }
    expect((await registrations()).length).toBe(files.length);
  });

  it('a poll answer from before a completion, arriving after its event, never turns the task back to uploading', async () => {
    core().addTree({ '/d/R/a.txt': 1, '/d/R/b.txt': 1 });
    await uploadLauncher.batchUploadDir(['/d/R']);
    await until(() => uploadFilesOf(rows()[0]).every((f) => f.taskId));
    const folder = rows()[0];
    const files = uploadFilesOf(folder);
    for (const f of files) core().step(f.taskId!, 50);
    // The first poll is answered from the tasks as they are now, but only once they have completed.
    let release!: () => void;
    const released = new Promise<void>((resolve) => (release = resolve));
    let asked = false;
    shell().on('get_tasks_batch', async (a) => {
      const answer = (a.taskIds as string[]).flatMap((id) => (core().task(id) ? [structuredClone(core().task(id)!)] : []));
      if (asked) return answer;
      asked = true;
      await released;
      return answer;
    });
    const poller = new UploadPoller(undefined, undefined, undefined, 40);
    const stop = poller.watch(folder);
    await until(() => asked);
    for (const f of files) core().complete(f.taskId!);
    const finished = (id: string) => transferStore.getState().uploadFinishedInfos.some((f) => f.id === id);
    await until(() => files.every((f) => finished(f.id)));
    release();
    await until(() => finished(folder.id), 5000);
    stop();
    for (const f of files) expect(poller.knownStatus(f.taskId!)).toBe('Completed');
  });

  it.each([
    [[], 'completed'],
    [['uploading', 'error'], 'uploading'],
    [['completed', 'completed'], 'completed'],
    [['paused', 'paused'], 'paused'],
    [['error', 'error'], 'error'],
    [['completed', 'error'], 'error'],
    [['completed', 'error', 'pending'], 'pending'],
  ] as const)('aggregateFolderStatus(%j) is %s', (statuses, status) => expect(aggregateFolderStatus([...statuses])).toBe(status));

  it('keeps the larger progress when the core reports less after a reset', () => {
    app.getState().setUploadProgress('r', { status: 'uploading', progress: 0.6, speed: 5 });
    app.getState().setUploadProgress('r', { status: 'uploading', progress: 0.2, speed: 9 });
    expect(app.getState().uploadProgress.r).toEqual({ status: 'uploading', progress: 0.6, speed: 9 });
  });

  it('cancelling a folder row removes it with its files, deletes their tasks at once and lowers the total', async () => {
    core().addTree({ '/d/K/a.txt': 1, '/d/K/b.txt': 1, '/d/K/S/c.txt': 1 });
    await uploadLauncher.batchUploadDir(['/d/K']);
    const [k] = rows();
    const ids = uploadFilesOf(k).map((f) => f.taskId);
    rowActions.cancel(k);
    await settle();
    expect(rows()).toEqual([]);
    const deletes = shell().callsOf('delete_upload_task');
    expect(deletes.map((c) => (c.args as { taskIds: string[] }).taskIds)).toEqual([ids]);
    expect(transferStore.getState().totalUploadTasks).toBe(0);
  });

  it('resuming a file row that never got a task marks it with "task id not found"', async () => {
    const row: UploadTaskNode = { id: 'lost', name: 'x', type: 'file', path: '/x', size: 1 };
    transferStore.getState().addUploadTask(row);
    await rowActions.resume(row);
    expect(transferStore.getState().uploadError).toEqual([{ id: 'lost', message: NO_TASK_ERROR }]);
  });

  it('pausing a folder row is one batch command and the row reads Paused at once; resuming it one more', async () => {
    const tree = Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`/p/F/${i % 2 ? 'S/' : ''}f${i}.bin`, 1]));
    core().addTree({ ...tree, '/p/one.bin': 1 });
    await uploadLauncher.batchUploadDir(['/p/F']);
    await uploadLauncher.uploadFile('/p/one.bin');
    await until(() => rows().length === 2 && uploadFilesOf(rows()[0]).every((f) => f.taskId) && rows()[1].taskId !== undefined);
    const [folder, single] = rows();
    const ids = uploadFilesOf(folder).map((f) => f.taskId);
    const stop = [uploadPoller.watch(folder), uploadPoller.watch(single)];
    try {
      await rowActions.pause(folder);
      // Before any poll: the folder row and its files read Paused, the other row is untouched.
      expect(app.getState().uploadProgress[folder.id]?.status).toBe('paused');
      expect(uploadFilesOf(folder).every((f) => app.getState().uploadProgress[f.id]?.status === 'paused')).toBe(true);
      expect(app.getState().uploadProgress[single.id]?.status).not.toBe('paused');
      expect(shell().callsOf('pause_task')).toEqual([]);
      expect(shell().callsOf('batch_pause_tasks').map((c) => (c.args as { taskIds: string[] }).taskIds)).toEqual([ids]);
      expect(ids.every((id) => core().task(id!)!.status === 'Paused')).toBe(true);
      expect(core().task(single.taskId!)!.status).toBe('Pending');

      await rowActions.resume(folder);
      expect(shell().callsOf('resume_task')).toEqual([]);
      expect(shell().callsOf('batch_resume_tasks').map((c) => (c.args as { taskIds: string[] }).taskIds)).toEqual([ids]);
      expect(ids.every((id) => core().task(id!)!.status === 'Pending')).toBe(true);
      await until(() => app.getState().uploadProgress[folder.id]?.status === 'pending');
    } finally {
      for (const s of stop) s();
    }
  });

  it('a folder row paused while its tasks are still being created: the walk waits and goes on at the resume', async () => {
    const tree = Object.fromEntries(Array.from({ length: 20 }, (_, i) => [`/w/F/${i % 3 ? 'S/' : ''}f${i}.bin`, 1]));
    core().addTree(tree);
    // The sixth create answers once the row is paused.
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const call = shell().call.bind(shell());
    shell().call = async (name, request) => {
      if (name === 'create_upload_task' && shell().callsOf('create_upload_task').length === 5) {
        const answer = call(name, request);
        await gate;
        return answer;
      }
      return call(name, request);
    };
    const walk = uploadLauncher.batchUploadDir(['/w/F']);
    await until(() => shell().callsOf('create_upload_task').length === 6);
    const [folder] = rows();
    const stop = uploadPoller.watch(folder);
    try {
      await rowActions.pause(folder);
      expect(app.getState().uploadProgress[folder.id]?.status).toBe('paused');
      release();
      // The task whose create was under way is paused as it arrives; no further task is created meanwhile.
      await until(() => core().tasks.size === 6 && [...core().tasks.values()].every((t) => t.status === 'Paused'));
      await settle();
      expect(shell().callsOf('create_upload_task')).toHaveLength(6);
      expect(app.getState().uploadProgress[folder.id]?.status).toBe('paused');
      // The stored row holds every task created so far, so a restart meanwhile knows them.
      expect(uploadFilesOf(rows()[0]).filter((f) => f.taskId)).toHaveLength(6);

      await rowActions.resume(folder);
      await walk;
      expect(shell().callsOf('create_upload_task')).toHaveLength(20);
      expect(uploadFilesOf(rows()[0]).every((f) => f.taskId)).toBe(true);
      expect([...core().tasks.values()].every((t) => t.status === 'Pending')).toBe(true);
      // None of the files created after the resume was marked as having no task.
      expect(transferStore.getState().uploadError).toEqual([]);
    } finally {
      stop();
    }
  });

  it('pause all and resume all act on the incomplete rows; cancel all drops queued files before their tasks', async () => {
    core().addTree({ '/q/1': 1, '/q/2': 1, '/q/3': 1, '/q/4': 1, '/q/5': 1 });
    await uploadLauncher.uploadFile('/q/1');
    await until(() => rows()[0]?.taskId !== undefined);
    await bulkActions.pauseAll();
    expect(core().task(rows()[0].taskId!)!.status).toBe('Paused');
    await bulkActions.resumeAll();
    expect(core().task(rows()[0].taskId!)!.status).toBe('Pending');
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    shell().on('create_upload_task', async (a) => {
      await gate;
      throw new Error(`late ${String((a.request as { file_path: string }).file_path)}`);
    });
    await Promise.all(['/q/2', '/q/3', '/q/4', '/q/5'].map((p) => uploadLauncher.uploadFile(p)));
    expect(transferSelectionStore.getState().uploadQueuer.size).toBe(1);
    await bulkActions.cancelAll();
    release();
    await until(() => rows().length === 0 && shell().callsOf('create_upload_task').length === 4);
    expect(rows()).toEqual([]);
    expect(shell().callsOf('create_upload_task')).toHaveLength(4);
    expect(transferStore.getState()).toMatchObject({ totalUploadTasks: 0 });
  });
});

describe('file records', () => {
  it('builds the registration entry of a root upload without folder and with the key unchanged', () => {
    const item = new UploadFileItem({ id: 'r', path: '/a.JPG', name: 'a', extension: 'JPG', size: 3, ossName: 'k'.repeat(32) });
    expect(item.toBatchUploadRequest(undefined)).toEqual({ name: 'a', size: 3, extension: 'JPG', folderIds: [], storePath: `sync/${'k'.repeat(32)}.JPG`, source: 'LOCAL_UPLOAD' });
    expect(getStorePath({ ossName: 'z', extension: undefined })).toBe('sync/z.');
    expect(item.toBatchUploadRequest('0').folderIds).toEqual([0]);
  });
});
