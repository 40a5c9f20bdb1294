// Cancel that stops what it cancels, actions on the stored nodes of a drilled-in folder, and the batch
// counters over mixed sequences, against the in-page core stand-in and the project's fake service.
import { act, renderHook } from '@testing-library/react';
import { i18next } from '../../lib/i18n';
import { describe, expect, it, vi } from 'vitest';
import { useStore } from 'zustand';
import { transferStore, uploadFilesOf, walkUploadNodes, type UploadTaskNode } from '../../stores/transferStore';
import { transferSelectionStore } from '../../stores/transferSelectionStore';
import { bulkActions, rowActions, selectionActions } from './actions';
import { uploadingTaskNum } from './env';
import { chooseAndUploadFiles, chooseAndUploadFolders } from './components/UploadMenu';
import { uploadLauncher } from './launcher';
import { useUploadCompletionNotifier } from './notifier';
import { uploadTaskRunner } from './runner';
import { uploadTaskTracker } from './tracker';
import { uploadsTestBed } from './uploadsTestBed';

const refetch = vi.fn();
const { service, shell, core, app } = uploadsTestBed({ refetchAssets: refetch, followRetries: true });

const pause = () => new Promise((r) => setTimeout(r, 20));
const until = async (check: () => boolean | Promise<boolean>, what = 'condition', ms = 5000) => {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`${what} not reached`);
    await pause();
  }
};
const s = () => transferStore.getState();
const rows = () => s().uploadTasks;
const allNodes = () => [...walkUploadNodes(rows())];
const nodeNamed = (name: string) => allNodes().find((n) => n.name === name)!;
const folderPosts = async () => (await service().log()).filter((e) => e.path === '/velkor-material/folders').map((e) => (e.body as { name: string }).name);

/** Holds every answer of `name` matching `when` until `release` is called. */
function gate(name: string, when: (args: Record<string, unknown>) => boolean) {
  let open!: () => void;
  const opened = new Promise<void>((r) => (open = r));
  const waiting: string[] = [];
  const original = (shell() as unknown as { handlers: Map<string, (a: Record<string, unknown>) => unknown> }).handlers.get(name)!;
  shell().on(name, async (a) => {
    if (when(a)) {
      waiting.push(JSON.stringify(a));
      await opened;
    }
    return original(a);
  });
  return { release: () => open(), waiting };
}

describe('cancel stops what it cancels', () => {
  const tree = (root: string, n: number) =>
    Object.fromEntries(Array.from({ length: n }, (_, i) => [`${root}/sub${i}/f${i}.txt`, i + 1]));

  it.each([
    ['the row', (row: UploadTaskNode) => rowActions.cancel(row)],
    ['the row through a copy a view holds', (row: UploadTaskNode) => rowActions.cancel(structuredClone(row))],
    ['every row (Cancel all)', () => void bulkActions.cancelAll()],
  ])('cancelling %s during its walk creates no further folder or task and leaves the core no task', async (_name, cancel) => {
    core().addTree(tree('/w/A', 10));
    // The third folder creation waits: the walk is then in the middle of the tree.
    let n = 0;
    const held = gate('shell.http.fetch', (a) => String(a.url).endsWith('/folders') && (n += 1) === 3);
    const upload = uploadLauncher.batchUploadDir(['/w/A']);
    await until(() => held.waiting.length === 1, 'the third folder creation');
    const foldersAtCancel = (await folderPosts()).length + 1;
    cancel(rows()[0]);
    held.release();
    await upload;
    await until(async () => core().tasks.size === 0, 'the core holding no task');
    expect(await folderPosts()).toHaveLength(foldersAtCancel);
    expect(shell().callsOf('create_upload_task').length).toBeLessThanOrEqual(2);
    expect(rows()).toEqual([]);
    expect(s()).toMatchObject({ totalUploadTasks: 0, completedUploadTaskNum: 0 });
  });

  it.each([
    ['its Cancel', (row: UploadTaskNode) => rowActions.cancel(row)],
    ['the Cancel of a selection', (row: UploadTaskNode) => selectionActions.cancel([row])],
  ])('a folder row cancelled through %s sends one batch cancel of its tasks, then their deletion, and stops following them', async (_name, cancel) => {
    core().addTree(Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`/c/F/${i % 2 ? 'S/' : ''}f${i}.bin`, 1])));
    await uploadLauncher.batchUploadDir(['/c/F']);
    await until(() => uploadFilesOf(rows()[0]).every((f) => f.taskId), 'every task created');
    const ids = uploadFilesOf(rows()[0]).map((f) => f.taskId!);
    // The core's answer and its events come after the row is gone, as over the real bridge.
    const held = gate('batch_cancel_tasks', () => true);
    cancel(rows()[0]);
    held.release();
    await until(() => core().tasks.size === 0, 'the core holding no task');
    expect(ids.filter((id) => uploadTaskTracker.isFollowing(id))).toEqual([]);
    // Late events of the cancelled tasks mark nothing.
    for (const id of ids) core().emit('TaskCancelled', { taskId: id, reason: 'user' });
    expect(shell().callsOf('cancel_task')).toEqual([]);
    expect(shell().callsOf('batch_cancel_tasks').map((c) => (c.args as { taskIds: string[] }).taskIds)).toEqual([ids]);
    expect(shell().callsOf('delete_upload_task').map((c) => (c.args as { taskIds: string[] }).taskIds)).toEqual([ids]);
    const order = shell().calls.map((c) => c.name).filter((n) => n === 'batch_cancel_tasks' || n === 'delete_upload_task');
    expect(order).toEqual(['batch_cancel_tasks', 'delete_upload_task']);
    expect(rows()).toEqual([]);
    expect(s().uploadError).toEqual([]);
  });

  it('a queued single file that is cancelled is never handed to the core; the others are', async () => {
    core().addTree({ '/q/1': 1, '/q/2': 1, '/q/3': 1, '/q/4': 1 });
    const held = gate('create_upload_task', () => true);
    for (const p of ['/q/1', '/q/2', '/q/3', '/q/4']) await uploadLauncher.uploadFile(p);
    await until(() => held.waiting.length === 3, 'three creations running');
    expect(transferSelectionStore.getState().uploadQueuer.size).toBe(1);
    rowActions.cancel(rows().find((r) => r.path === '/q/4')!);
    held.release();
    await until(() => rows().every((r) => r.taskId), 'tasks of the listed rows');
    await until(() => transferSelectionStore.getState().uploadQueuer.pending === 0, 'the queue to drain');
    // Files chosen at once reach the core in no promised order.
    expect(shell().callsOf('create_upload_task').map((c) => (c.args as { request: { file_path: string } }).request.file_path).sort()).toEqual(['/q/1', '/q/2', '/q/3']);
    expect([...core().tasks.values()].map((t) => t.file_path).sort()).toEqual(['/q/1', '/q/2', '/q/3']);
  });

  it('a task the core creates while its row is cancelled is deleted at once', async () => {
    core().addTree({ '/r/one.bin': 3 });
    const held = gate('create_upload_task', () => true);
    await uploadLauncher.uploadFile('/r/one.bin');
    await until(() => held.waiting.length === 1, 'the creation running');
    rowActions.cancel(rows()[0]);
    held.release();
    await until(() => shell().callsOf('delete_upload_task').length === 1, 'the deletion');
    expect(core().tasks.size).toBe(0);
    expect(uploadTaskTracker.activePolling.size).toBe(0);
  });
});

describe('actions inside a drilled-in folder act on the stored nodes', () => {
  it('Retry of a file whose task was created after the folder was opened retries that task', async () => {
    core().addTree({ '/d/F/a.txt': 1, '/d/F/b.txt': 2 });
    const held = gate('create_upload_task', () => true);
    const upload = uploadLauncher.batchUploadDir(['/d/F']);
    await until(() => held.waiting.length === 1, 'the first creation');
    // The view copies the children before any task exists.
    const opened = structuredClone(rows()[0].children!);
    held.release();
    await upload;
    const a = nodeNamed('a');
    core().fail(a.taskId!);
    await until(() => s().uploadError.some((e) => e.id === a.id), 'the failure');
    await rowActions.retry(opened.find((n) => n.name === 'a')!);
    expect(shell().callsOf('retry_task').map((c) => (c.args as { taskId: string }).taskId)).toEqual([a.taskId]);
    expect(s().uploadError).toEqual([]);
  });

  it('Cancel of a file there deletes its core task and takes it off the total', async () => {
    core().addTree({ '/d/G/a.txt': 1, '/d/G/b.txt': 2, '/d/G/c.txt': 3 });
    const opened = await (async () => {
      const held = gate('create_upload_task', () => true);
      const upload = uploadLauncher.batchUploadDir(['/d/G']);
      await until(() => held.waiting.length === 1, 'the first creation');
      const copy = structuredClone(rows()[0].children!);
      held.release();
      await upload;
      return copy;
    })();
    const b = nodeNamed('b');
    rowActions.cancel(opened.find((n) => n.name === 'b')!);
    await until(() => shell().callsOf('delete_upload_task').length === 1, 'the deletion');
    expect(shell().callsOf('delete_upload_task')[0].args).toEqual({ taskIds: [b.taskId] });
    expect(core().task(b.taskId!)).toBeUndefined();
    expect(uploadFilesOf(rows()[0]).map((f) => f.name)).toEqual(['a', 'c']);
    expect(s().totalUploadTasks).toBe(2);
  });
});

// ---- counters over mixed sequences ------------------------------------------------------------------

type Step =
  | { folder: string; files: string[] }
  | { single: string }
  | { complete: string }
  | { fail: string }
  | { retry: string }
  | { cancelRow: string }
  | { cancelDrilled: string }
  | { cancelAll: true };

/**
 * The counters the rows imply: the files of the folder rows of the batch still listed, and those of
 * them that have ended (a retried file stays ended). A completion notice starts a new batch.
 */
class Model {
  batch = new Set<string>();
  ended = new Set<string>();
  expected() {
    const files = rows()
      .filter((r) => this.batch.has(r.id))
      .flatMap(uploadFilesOf);
    return { totalUploadTasks: files.length, completedUploadTaskNum: files.filter((f) => this.ended.has(f.name)).length };
  }
}

const sequences: [string, Step[], number][] = [
  ['a folder that completes', [{ folder: 'A', files: ['a1', 'a2', 'a3'] }, { complete: 'a1' }, { complete: 'a2' }, { complete: 'a3' }], 1],
  [
    'a partly finished folder cancelled, then another folder',
    [{ folder: 'A', files: ['a1', 'a2', 'a3'] }, { complete: 'a1' }, { cancelRow: 'A' }, { folder: 'B', files: ['b1', 'b2'] }, { complete: 'b1' }, { complete: 'b2' }],
    1,
  ],
  [
    'a file cancelled inside the drilled-in folder',
    [{ folder: 'A', files: ['a1', 'a2', 'a3'] }, { cancelDrilled: 'a2' }, { complete: 'a1' }, { complete: 'a3' }],
    1,
  ],
  [
    'a finished file cancelled inside the drilled-in folder',
    [{ folder: 'A', files: ['a1', 'a2', 'a3'] }, { complete: 'a1' }, { cancelDrilled: 'a1' }, { complete: 'a2' }, { complete: 'a3' }],
    1,
  ],
  [
    'a failed file retried, single files beside the folder',
    [{ folder: 'A', files: ['a1', 'a2'] }, { single: 's1' }, { fail: 'a1' }, { retry: 'a1' }, { complete: 's1' }, { complete: 'a2' }, { complete: 'a1' }],
    1,
  ],
  [
    'cancel all with two folders half done, then a new folder',
    [
      { folder: 'A', files: ['a1', 'a2'] },
      { folder: 'B', files: ['b1', 'b2'] },
      { complete: 'a1' },
      { fail: 'b1' },
      { cancelAll: true },
      { folder: 'C', files: ['c1', 'c2'] },
      { complete: 'c1' },
      { complete: 'c2' },
    ],
    1,
  ],
  [
    'two batches one after the other',
    [{ folder: 'A', files: ['a1'] }, { complete: 'a1' }, { folder: 'B', files: ['b1', 'b2'] }, { fail: 'b1' }, { complete: 'b2' }],
    2,
  ],
  ['single files only never raise the notice', [{ single: 's1' }, { single: 's2' }, { complete: 's1' }, { fail: 's2' }], 0],
];

describe('batch counters equal what the rows show after every step', () => {
  it.each(sequences)('%s', async (_name, steps, notices) => {
    const model = new Model();
    const hook = renderHook(() => useUploadCompletionNotifier(useStore(app, uploadingTaskNum)));
    const syncStatus = () => act(() => app.getState().setSystemStatus(core().systemStatus()));
    let seen = 0;
    const settleAll = async () => {
      await until(() => uploadTaskRunner.registering.size === 0 && transferSelectionStore.getState().uploadQueuer.pending === 0, 'work to settle');
      syncStatus();
      await pause();
    };
    for (const [i, step] of steps.entries()) {
      const label = `step ${i + 1} ${JSON.stringify(step)}`;
      if ('folder' in step) {
        core().addTree(Object.fromEntries(step.files.map((f, k) => [`/m/${step.folder}/${f}`, k + 1])));
        await act(() => uploadLauncher.batchUploadDir([`/m/${step.folder}`]));
        model.batch.add(rows().find((r) => r.name === step.folder)!.id);
      } else if ('single' in step) {
        core().addTree({ [`/m/${step.single}`]: 1 });
        await act(() => uploadLauncher.uploadFile(`/m/${step.single}`));
        await until(() => nodeNamed(step.single).taskId !== undefined, 'the single task');
      } else if ('complete' in step) {
        const node = nodeNamed(step.complete);
        core().complete(node.taskId!);
        model.ended.add(step.complete);
        await until(() => s().uploadFinishedInfos.some((f) => f.id === node.id), `${step.complete} registered`);
      } else if ('fail' in step) {
        const node = nodeNamed(step.fail);
        core().fail(node.taskId!);
        model.ended.add(step.fail);
        await until(() => s().uploadError.some((e) => e.id === node.id), `${step.fail} failed`);
      } else if ('retry' in step) {
        await act(() => rowActions.retry(nodeNamed(step.retry)));
      } else if ('cancelRow' in step) {
        act(() => rowActions.cancel(rows().find((r) => r.name === step.cancelRow)!));
      } else if ('cancelDrilled' in step) {
        const node = nodeNamed(step.cancelDrilled);
        act(() => rowActions.cancel({ ...node, taskId: undefined }));
      } else {
        await act(() => bulkActions.cancelAll());
      }
      await settleAll();
      const sent = shell().notifications.length;
      if (sent > seen) {
        // The notice resets both counters and starts a new batch.
        expect(sent, label).toBe(seen + 1);
        seen = sent;
        model.batch.clear();
        model.ended.clear();
      }
      expect({ totalUploadTasks: s().totalUploadTasks, completedUploadTaskNum: s().completedUploadTaskNum }, label).toEqual(model.expected());
      // A notice only ever follows the last file of a batch.
      const open = rows().filter((r) => model.batch.has(r.id)).flatMap(uploadFilesOf).filter((f) => !model.ended.has(f.name));
      if (open.length > 0) expect(shell().notifications.length, label).toBe(seen);
    }
    expect(shell().notifications).toHaveLength(notices);
    hook.unmount();
  });
});

describe('folders dropped together', () => {
  it('an empty folder that cannot be created fails alone; the other folders are created and uploaded', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    core().addTree({ '/e/E1/x': 'dir', '/e/E2/y': 'dir', '/e/F/f.txt': 4 });
    const original = (shell() as unknown as { handlers: Map<string, (a: Record<string, unknown>) => unknown> }).handlers.get('shell.http.fetch')!;
    shell().on('shell.http.fetch', (a) => {
      const body = a.body ? (JSON.parse(String(a.body)) as { name?: string }) : {};
      if (String(a.url).endsWith('/folders') && body.name === 'x') {
        return { status: 200, statusText: 'OK', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ code: '500', message: 'no' }) };
      }
      return original(a);
    });
    await uploadLauncher.batchUploadDir(['/e/E1', '/e/E2', '/e/F']);
    // The refused creation of x never reaches the service.
    expect(await folderPosts()).toEqual(['E1', 'E2', 'y', 'F']);
    expect(shell().callsOf('create_upload_task')).toHaveLength(1);
    const e1 = rows().find((r) => r.name === 'E1')!;
    expect(s().uploadError.map((e) => e.id)).toEqual([e1.id]);
    expect(app.getState().uploadProgress[e1.id]?.status).toBe('error');
    expect(app.getState().uploadProgress[nodeNamed('y').id]?.status).toBe('completed');
  });

  it('the walk asks the shell once per folder, sizes included', async () => {
    core().addTree({ '/t/T/a.JPG': 5, '/t/T/.hidden': 1, '/t/T/noext': 2, '/t/T/S/b.tar.gz': 7, '/t/T/S/U/c.md': 3 });
    await uploadLauncher.batchUploadDir(['/t/T']);
    const fsCalls = shell().calls.filter((c) => c.name.startsWith('shell.fs.') || c.name.startsWith('shell.path.'));
    expect(fsCalls.map((c) => c.name)).toEqual(['shell.path.basename', 'shell.fs.readDir', 'shell.fs.readDir', 'shell.fs.readDir']);
    const files = uploadFilesOf(rows()[0]).map((f) => [f.path, f.name, f.extension, f.size]);
    expect(files).toEqual([
      ['/t/T/a.JPG', 'a', 'JPG', 5],
      ['/t/T/.hidden', '.hidden', undefined, 1],
      ['/t/T/noext', 'noext', undefined, 2],
      ['/t/T/S/b.tar.gz', 'b.tar', 'gz', 7],
      ['/t/T/S/U/c.md', 'c', 'md', 3],
    ]);
    expect(rows()[0].size).toBe(18);
  });
});

describe('upload dialogs', () => {
  it.each([
    ['files', chooseAndUploadFiles, { title: i18next.t('material:upload-file'), directory: false, multiple: true, canCreateDirectories: false }],
    ['folders', chooseAndUploadFolders, { title: i18next.t('material:upload-folder'), directory: true, multiple: true, canCreateDirectories: true }],
  ] as const)('the %s dialog opens in the download directory', async (_name, choose, options) => {
    core().dialogAnswers.push(null);
    await choose('7');
    expect(shell().callsOf('shell.dialog.open').map((c) => c.args)).toEqual([{ ...options, defaultPath: '/home/user/Downloads' }]);
  });
});
