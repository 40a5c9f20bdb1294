// What the upload list's buttons send to the core and change in the lists: row actions, selection
// actions, the bulk buttons and the clean-up of invalid tasks.
import { commands, type TaskInfo } from '../../platform/commands';
import { readStatusInOrder } from '../../lib/systemStatusOrder';
import { transferStore, uploadErrorById, uploadFilesOf, uploadFinishedById, walkUploadNodes, type UploadOwner, type UploadTaskNode } from '../../stores/transferStore';
import { transferSelectionStore } from '../../stores/transferSelectionStore';
import { cancelTasksInCalls, endCancelledTasks } from './cancelledTasks';
import { uploadEnv } from './env';
import { errorToText } from './keys';
import { mapBounded } from './launcher';
import { parentCloudIdOf, placedNodes, type PlacedIndex } from './nodeIndex';
import { uploadTaskRunner } from './runner';
import { uploadPoller } from './poll';
import { uploadTaskTracker } from './tracker';

export const NO_TASK_ERROR = 'task id not found';

const ts = () => transferStore.getState();
const app = () => uploadEnv().app();

const taskIdsOf = (files: UploadTaskNode[]) => files.map((f) => f.taskId).filter((id): id is string => typeof id === 'string');

/** The task ids of the files below `nodes` that are not registered yet (the only ones a pause or resume can reach). */
function openTaskIdsOf(nodes: UploadTaskNode[]): string[] {
  ts().flushUploadFinished();
  const finished = uploadFinishedById(ts());
  return taskIdsOf(nodes.flatMap(uploadFilesOf).filter((f) => !finished.has(f.id)));
}

/** Ids one batch command takes (the core refuses more). */
export const BATCH_IDS = 100_000;

/** `ids` in runs of at most `BATCH_IDS`. */
const batchesOf = (ids: string[]) => Array.from({ length: Math.ceil(ids.length / BATCH_IDS) }, (_, i) => ids.slice(i * BATCH_IDS, (i + 1) * BATCH_IDS));

/**
 * Pauses the tasks in batch commands (one per `BATCH_IDS`, not a call per file); the rows holding the
 * tasks paused read Paused at once, without waiting for the next poll.
 */
async function pauseTasks(ids: string[]): Promise<number> {
  let paused = 0;
  for (const batch of batchesOf(ids)) {
    const answer = await commands.batchPauseTasks(batch);
    const done = answer?.successful_tasks ?? [];
    paused += done.length;
    uploadPoller.applyPaused(done);
  }
  return paused;
}

/** Resumes the tasks in batch commands; the rows follow at the next poll, asked at once. */
async function resumeTasks(ids: string[]): Promise<number> {
  let resumed = 0;
  for (const batch of batchesOf(ids)) resumed += (await commands.batchResumeTasks(batch))?.successful_tasks?.length ?? 0;
  if (ids.length > 0) uploadPoller.refresh();
  return resumed;
}

/**
 * Cancels the tasks in batch commands, in the background: a call per file held the page for a second
 * per 2,000 files. Failures are only logged.
 */
const cancelTasks = cancelTasksInCalls;

/**
 * The stored nodes by id, with their top-level rows: actions act on these, never on the copies a view
 * holds. The index is the one kept per stored list (nodeIndex.ts), not built again per action.
 */
function storedNodes(): PlacedIndex {
  uploadTaskRunner.flush();
  ts().flushUploadFinished();
  return placedNodes();
}

const stored = (row: UploadTaskNode, index = storedNodes()) => index.get(row.id)?.node ?? row;

/** Incomplete rows: top-level rows not finished. */
export function incompleteRows(): UploadTaskNode[] {
  uploadTaskRunner.flush();
  ts().flushUploadFinished();
  const finished = new Set(ts().uploadFinishedInfos.map((f) => f.id));
  return ts().uploadTasks.filter((row) => !finished.has(row.id));
}

/**
 * Retry of failed file rows. A row whose core task has completed (its registration failed or was
 * missed) is registered again instead: the core does not retry a completed task. A file that never got
 * a task is marked failed, or with `upload` (the Retry button) uploaded now.
 */
export async function restoreUpload(given: UploadTaskNode[], { upload = false } = {}): Promise<void> {
  const index = storedNodes();
  const files = given.map((r) => stored(r, index)).filter((r) => r.type === 'file');
  // Their first outcome is in the counters: a restart or a page load must not count them again.
  uploadTaskRunner.markRetried(files.filter((f) => f.taskId || upload).map((f) => f.id));
  for (const row of files) console.log('restore upload', row.id, 'into folder', parentCloudIdOf(row.id) ?? '0');
  // Files that never got a task, without `upload`: marked failed in one change.
  if (!upload) ts().setUploadErrors(files.filter((f) => !f.taskId).map((f) => ({ id: f.id, message: NO_TASK_ERROR })));
  // The tasks are read in batches, not one call each.
  const tasks = new Map<string, TaskInfo>();
  for (const batch of batchesOf(taskIdsOf(files))) {
    const answer = await commands.getTasksBatch(batch).catch((e: unknown) => (console.error('Failed to read tasks to retry:', errorToText(e)), []));
    for (const t of Array.isArray(answer) ? answer : []) tasks.set(t.id, t);
  }
  for (const row of files) {
    if (!row.taskId) {
      if (!upload) continue;
      try {
        await uploadTaskRunner.uploadUnstarted(row);
      } catch (error) {
        console.error('Failed to retry task:', errorToText(error));
        ts().setUploadError(row.id, errorToText(error));
      }
      continue;
    }
    try {
      const task = tasks.get(row.taskId);
      if (task?.status === 'Completed') {
        await uploadTaskRunner.handleUploadSuccess({ id: row.id, task, options: { avoidTaskPlus: true } });
      } else {
        await commands.retryTask(row.taskId);
      }
    } catch (error) {
      console.error('Failed to retry task:', errorToText(error));
    }
  }
}

/** Retries at once in flight when a folder row's failed files are retried. */
const RETRY_CONCURRENCY = 8;

/**
 * The Retry of a folder row: every failed file below it, in one action. Their failure records go in one
 * change; the tasks are read in batches: a completed one (its registration failed) is registered, the
 * others are retried and followed again; files that never got a task are uploaded, their missing cloud
 * folders made first. A file whose retry is refused gets its record back.
 */
async function retryFolder(node: UploadTaskNode): Promise<void> {
  const failedIds = new Set(ts().uploadError.map((e) => e.id));
  const files = uploadFilesOf(node).filter((f) => failedIds.has(f.id));
  const mine = new Set([...walkUploadNodes([node])].map((n) => n.id));
  transferStore.setState({ uploadError: ts().uploadError.filter((e) => !mine.has(e.id)) });
  uploadTaskRunner.markRetried(files.map((f) => f.id));
  const unstarted = files.filter((f) => !f.taskId);
  const started = files.filter((f) => f.taskId);
  const tasks = new Map<string, TaskInfo>();
  for (const batch of batchesOf(started.map((f) => f.taskId!))) {
    const answer = await commands.getTasksBatch(batch).catch((e: unknown) => (console.error('Failed to read tasks to retry:', errorToText(e)), []));
    for (const t of Array.isArray(answer) ? answer : []) tasks.set(t.id, t);
  }
  const refused = (f: UploadTaskNode, error: unknown) => {
    console.error('Failed to retry task:', errorToText(error));
    ts().setUploadError(f.id, errorToText(error));
  };
  await mapBounded(started, RETRY_CONCURRENCY, async (f) => {
    const task = tasks.get(f.taskId!);
    try {
      if (task?.status === 'Completed') {
        await uploadTaskRunner.handleUploadSuccess({ id: f.id, task, options: { avoidTaskPlus: true } });
        return;
      }
      uploadTaskTracker.startProgressMonitoring(f.taskId!, uploadTaskRunner.callbacksFor(f.id, { avoidTaskPlus: true }));
      await commands.retryTask(f.taskId!);
    } catch (error) {
      uploadTaskTracker.stopProgressMonitoring(f.taskId!);
      refused(f, error);
    }
  });
  for (const f of unstarted) {
    try {
      await uploadTaskRunner.uploadUnstarted(f);
    } catch (error) {
      refused(f, error);
    }
  }
  if (started.length > 0) uploadPoller.refresh();
}

/** The stored node of `row` and whether its walk is still handing files to the core. */
function walkOf(row: UploadTaskNode, index = storedNodes()): { node: UploadTaskNode; walking: boolean } {
  const entry = index.get(row.id);
  return { node: entry?.node ?? row, walking: uploadTaskRunner.isWalking((entry?.row ?? row).id) };
}

/** Whether files below `node` may still get a task from this run: its walk runs, or a file is still queued. */
const mayCreate = (node: UploadTaskNode, walking: boolean) => walking || uploadFilesOf(node).some((f) => !f.taskId);

/**
 * Pauses the tasks below `nodes`; nodes of which this run may still create tasks are held first, so
 * that what is created afterwards waits for the resume (or is paused at once when it was under way).
 * Answers how many tasks the core paused and how many nodes are held.
 */
async function pauseNodes(nodes: { node: UploadTaskNode; walking: boolean }[]): Promise<{ paused: number; held: number }> {
  let held = 0;
  for (const { node, walking } of nodes) {
    if (!mayCreate(node, walking)) continue;
    uploadTaskRunner.hold(node.id);
    held += 1;
  }
  const paused = await pauseTasks(openTaskIdsOf(nodes.map((n) => n.node)));
  return { paused, held };
}

export const rowActions = {
  /** The row's tasks are paused; its files not yet handed to the core wait for the resume. */
  async pause(row: UploadTaskNode): Promise<void> {
    await pauseNodes([walkOf(row)]);
  },
  async resume(row: UploadTaskNode): Promise<void> {
    const { node, walking } = walkOf(row);
    for (const n of walkUploadNodes([node])) uploadTaskRunner.release(n.id);
    const files = uploadFilesOf(node);
    await resumeTasks(taskIdsOf(files));
    // Files of a walk under way get their task from it; the others never will.
    const without = walking ? [] : files.filter((f) => !f.taskId);
    if (without.length > 0) await restoreUpload(without);
  },
  async retry(row: UploadTaskNode): Promise<void> {
    const node = stored(row);
    if (node.type === 'folder') return retryFolder(node);
    ts().removeUploadError(row.id);
    await restoreUpload([row], { upload: true });
  },
  cancel(row: UploadTaskNode): void {
    removeRows([row]);
  },
};

/**
 * Takes rows, or nodes of a drilled-in folder, out of the lists, cancels and deletes their core tasks, all
 * in one change of each list, a batch command per CANCEL_CALL_IDS tasks and one status read. The files of
 * folder rows are in the batch counters: the total loses them, and the completed count those of them
 * already counted, so the two never drift apart. The click's own task does only the lists' changes and
 * what must be read before them: the commands leave in later tasks (cancelledTasks.ts).
 */
function removeRows(given: UploadTaskNode[], index = storedNodes()): void {
  if (given.length === 0) return;
  const entries = given.map((g) => {
    const entry = index.get(g.id);
    return { entry, row: entry?.node ?? g };
  });
  const rows = entries.map((e) => e.row);
  uploadTaskRunner.cancel(rows);
  const s = ts();
  let counting: { finished: Set<string>; errors: Set<string> } | undefined;
  const gone = new Set<string>();
  const files: UploadTaskNode[] = [];
  const owned: { files: UploadTaskNode[]; owner: UploadOwner | undefined }[] = [];
  let batchFiles = 0;
  let batchCounted = 0;
  for (const { entry, row } of entries) {
    if (gone.has(row.id)) continue;
    // A node given with a folder above it is counted once.
    const own = row.type === 'file' ? [row] : uploadFilesOf(row).filter((f) => !gone.has(f.id));
    if (row.type === 'file') gone.add(row.id);
    else for (const n of walkUploadNodes([row])) gone.add(n.id);
    for (const f of own) files.push(f);
    // Rows of one owner (one pick's rows share it) in one group.
    const owner = (entry?.row ?? row).owner;
    const last = owned.at(-1);
    if (last && last.owner === owner) for (const f of own) last.files.push(f);
    else owned.push({ files: [...own], owner });
    // Only a row of the running batch is in its counters; one of an ended batch is not.
    const inBatch = entry?.row.type === 'folder' && uploadTaskRunner.inBatch.has(entry.row.id);
    if (entry && entry.row.id === row.id) uploadTaskRunner.inBatch.delete(row.id);
    if (inBatch) {
      counting ??= { finished: new Set(s.uploadFinishedInfos.map((f) => f.id)), errors: new Set(s.uploadError.map((e) => e.id)) };
      const { finished, errors } = counting;
      batchFiles += own.length;
      batchCounted += own.filter((f) => uploadTaskRunner.wasCounted(f.id, finished, errors)).length;
    }
  }
  const taskIds = taskIdsOf(files);
  // Read while the rows are still listed, and before the cancel's calls go.
  const ended = endCancelledTasks(owned);
  cancelTasks(taskIds);
  s.removeUploadTasksByIds(rows.map((r) => r.id));
  app().removeUploadTaskViews(gone);
  for (const f of files) app().removeUploadTaskControl(f.id);
  const errors = uploadErrorById(s);
  if (files.some((f) => errors.has(f.id))) {
    const fileIds = new Set(files.map((f) => f.id));
    transferStore.setState({ uploadError: ts().uploadError.filter((e) => !fileIds.has(e.id)) });
  }
  if (batchFiles > 0) dropFromBatch(batchFiles, batchCounted);
  uploadTaskTracker.forget(taskIds);
  if (taskIds.length > 0) void ended.then(refreshSystemStatus);
}

/** Lowers both counters in one change; the completed count never stays above the total. */
function dropFromBatch(files: number, counted: number): void {
  const s = ts();
  const totalUploadTasks = Math.max(0, s.totalUploadTasks - files);
  const completedUploadTaskNum = Math.min(Math.max(0, s.completedUploadTaskNum - counted), totalUploadTasks);
  transferStore.setState({ totalUploadTasks, completedUploadTaskNum });
}

/**
 * The selection bar acts on the rows' task ids as the row actions do, whether the tasks were made by this
 * run or an earlier one; each answers how many tasks (and held nodes) it reached, so that the page says
 * only what happened.
 */
export const selectionActions = {
  async resume(rows: UploadTaskNode[]): Promise<number> {
    const index = storedNodes();
    const nodes = rows.map((r) => stored(r, index));
    let released = 0;
    for (const n of walkUploadNodes(nodes)) {
      if (!uploadTaskRunner.isHeld(n.id)) continue;
      uploadTaskRunner.release(n.id);
      released += 1;
    }
    return released + (await resumeTasks(openTaskIdsOf(nodes)));
  },
  async pause(rows: UploadTaskNode[]): Promise<number> {
    const index = storedNodes();
    const { paused, held } = await pauseNodes(rows.map((r) => walkOf(r, index)));
    return paused + held;
  },
  cancel(rows: UploadTaskNode[]): void {
    removeRows(rows);
    transferSelectionStore.getState().clearUploadTaskSelectedIds();
  },
};

export const bulkActions = {
  /**
   * Pauses the tasks of the incomplete rows; their files not yet handed to the core (a walk under way,
   * files still queued) wait for the resume.
   */
  async pauseAll(): Promise<void> {
    const rows = incompleteRows();
    await pauseNodes(rows.map((row) => ({ node: row, walking: uploadTaskRunner.isWalking(row.id) })));
  },
  async resumeAll(): Promise<void> {
    uploadTaskRunner.releaseAll();
    await resumeTasks(taskIdsOf(incompleteRows().flatMap(uploadFilesOf)));
  },
  async cancelAll(): Promise<void> {
    transferSelectionStore.getState().clearQueue();
    ts().restUploadTaskNum();
    uploadTaskRunner.endBatch();
    ts().clearUploadError();
    const rows = incompleteRows();
    const files = rows.flatMap(uploadFilesOf);
    uploadTaskRunner.cancel(rows);
    const ended = endCancelledTasks(rows.map((row) => ({ files: uploadFilesOf(row), owner: row.owner })));
    const gone = new Set(rows.map((r) => r.id));
    transferStore.setState({ uploadTasks: ts().uploadTasks.filter((r) => !gone.has(r.id)) });
    for (const f of files) app().removeUploadTaskControl(f.id);
    uploadTaskTracker.forget(taskIdsOf(files));
    await ended;
    await refreshSystemStatus();
  },
};

export async function refreshSystemStatus(): Promise<void> {
  try {
    await readStatusInOrder(() => commands.getSystemStatus(), (status) => app().setSystemStatus(status));
  } catch (error) {
    console.error('Failed to refresh system status:', errorToText(error));
  }
}

export async function clearInvalidTasks(): Promise<void> {
  await commands.cleanupInvalidUploadTasks();
}
