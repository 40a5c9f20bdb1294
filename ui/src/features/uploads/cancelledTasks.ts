// The end of the core tasks of a cancelled row. A task that completed before the core read its cancel
// has its object in the store: the core announces that cancel with the old status Completed (a run it cut
// while the object was being stored has the object deleted by the core). Such a file is registered like
// the files of its row before it, so the store keeps no object that no listing names. The tasks' records
// are deleted once their keys have been read.
//
// The calls carry at most CANCEL_CALL_IDS ids and each leaves in a task of its own: `fetch` spends the
// page's main thread in proportion to a body (20-45 ms for the 10,000 ids of one call), and reading the
// answer of 10,000 tasks took as long again.
import { commands, type TaskInfo } from '../../platform/commands';
import { nextTask } from '../../platform/pageTask';
import { uploadFinishedById, transferStore, type UploadOwner, type UploadTaskNode } from '../../stores/transferStore';
import { errorToText } from './keys';
import { parentCloudIdOf } from './nodeIndex';
import { uploadTaskRunner } from './runner';
import { uploadTaskTracker } from './tracker';

/** How long a cancelled task is watched for the core's announcement of its cancel. */
const WATCH_MS = 60_000;

/** Task ids per call of a cancel's commands (the core takes more). */
export const CANCEL_CALL_IDS = 5_000;

/**
 * Tasks per read of the cancelled tasks: an answer of 5,000 tasks (2.3 MB) took the page's main thread
 * 86-112 ms outside any script (the browser reading it in), one of 1,000 none of 50 ms.
 */
export const CANCEL_READ_IDS = 1_000;

/** `ids` in runs of at most `per` (CANCEL_CALL_IDS). */
export const cancelCallsOf = (ids: string[], per = CANCEL_CALL_IDS) => Array.from({ length: Math.ceil(ids.length / per) }, (_, i) => ids.slice(i * per, (i + 1) * per));

/**
 * Sends `ids` to the core's batch cancel, a call per CANCEL_CALL_IDS ids, each in a task of its own, in
 * the background. Failures are only logged.
 */
export function cancelTasksInCalls(ids: string[]): void {
  for (const call of cancelCallsOf(ids)) {
    void nextTask()
      .then(() => commands.batchCancelTasks(call))
      .catch((e: unknown) => console.error('Failed to cancel task:', errorToText(e)));
  }
}

/** Cancelled tasks not yet announced: task id -> file id and the tasks as read before their records went. */
const watched = new Map<string, { fileId: string; read: Promise<Map<string, TaskInfo>> }>();
let listening = false;

const field = (data: Record<string, unknown>, camel: string, snake: string) => data[camel] ?? data[snake];

function register(fileId: string, task: TaskInfo | undefined): void {
  void uploadTaskRunner.handleUploadSuccess({ id: fileId, task, options: { avoidTaskPlus: true } });
}

function onEvent(type: string, data: Record<string, unknown>): void {
  if (type !== 'TaskStatusChanged' || field(data, 'newStatus', 'new_status') !== 'Cancelled') return;
  const taskId = field(data, 'taskId', 'task_id');
  const entry = typeof taskId === 'string' ? watched.get(taskId) : undefined;
  if (!entry || typeof taskId !== 'string') return;
  // The first announcement tells; a later one (the deletion cancels again) finds the task cancelled.
  watched.delete(taskId);
  if (field(data, 'oldStatus', 'old_status') === 'Completed') void entry.read.then((tasks) => register(entry.fileId, tasks.get(taskId)));
  else uploadTaskRunner.detached.delete(entry.fileId);
}

/**
 * Ends the tasks of the files of `rows`, rows being cancelled, called while they are still in the lists
 * and before their cancel is sent: files not registered yet are kept aside with their row's owner and
 * their cloud folder, and the tasks are deleted (a call per CANCEL_CALL_IDS) after their keys were read.
 * The lists are read at the call; the rest is done in later tasks (the Cancel's click takes only the
 * lists' change), the keeping aside before the cancel's first call leaves. Resolves when the deletion has
 * been answered.
 */
export async function endCancelledTasks(rows: { files: UploadTaskNode[]; owner: UploadOwner | undefined }[]): Promise<void> {
  const s = transferStore.getState();
  const finished = uploadFinishedById(s);
  const listed = s.uploadTasks;
  // The turn asked before the cancel's calls ask theirs: the files are kept aside before any leaves.
  await nextTask();
  let answered: (tasks: Map<string, TaskInfo>) => void = () => {};
  const read = new Promise<Map<string, TaskInfo>>((resolve) => (answered = resolve));
  // One pass over the files (the Cancel of 10,000 rows runs this in its click's task).
  const taskIds: string[] = [];
  const open: UploadTaskNode[] = [];
  const openIds: string[] = [];
  for (const { files, owner } of rows) {
    for (const f of files) {
      if (typeof f.taskId !== 'string') continue;
      taskIds.push(f.taskId);
      if (finished.has(f.id)) continue;
      open.push(f);
      openIds.push(f.taskId);
      // The stored node itself: records are replaced, never changed in place.
      uploadTaskRunner.detached.set(f.id, { node: f, owner, parentId: parentCloudIdOf(f.id, listed) });
      watched.set(f.taskId, { fileId: f.id, read });
    }
  }
  if (taskIds.length === 0) return;
  if (!listening) {
    uploadTaskTracker.onEvent(onEvent);
    listening = true;
  }
  const tasks = new Map<string, TaskInfo>();
  for (const call of cancelCallsOf(openIds, CANCEL_READ_IDS)) {
    try {
      await nextTask();
      for (const t of (await commands.getTasksBatch(call)) ?? []) if (t) tasks.set(t.id, t);
    } catch (error) {
      console.error('Failed to read the cancelled tasks:', errorToText(error));
    }
  }
  answered(tasks);
  // A task the core no longer runs (made by an earlier run) is not announced: what it reads tells.
  for (const f of open) if (tasks.get(f.taskId as string)?.status === 'Completed') register(f.id, tasks.get(f.taskId as string));
  setTimeout(() => {
    for (const f of open) {
      if (watched.get(f.taskId as string)?.fileId === f.id) watched.delete(f.taskId as string);
      if (!uploadTaskRunner.registering.has(f.id)) uploadTaskRunner.detached.delete(f.id);
    }
  }, WATCH_MS);
  for (const call of cancelCallsOf(taskIds)) {
    try {
      await nextTask();
      await commands.deleteUploadTask(call);
    } catch (error) {
      console.error('delete_upload_task failed:', errorToText(error));
    }
  }
}
