// The end of the core tasks of a cancelled row. A task that completed before the core read its cancel
// has its object in the store: the core announces that cancel with the old status Completed (a run it cut
// while the object was being stored has the object deleted by the core). Such a file is registered like
// the files of its row before it, so the store keeps no object that no listing names. The tasks' records
// are deleted once their keys have been read.
import { commands, type TaskInfo } from '../../platform/commands';
import { uploadFinishedById, transferStore, type UploadOwner, type UploadTaskNode } from '../../stores/transferStore';
import { errorToText } from './keys';
import { parentCloudIdOf } from './nodeIndex';
import { uploadTaskRunner } from './runner';
import { uploadTaskTracker } from './tracker';

/** How long a cancelled task is watched for the core's announcement of its cancel. */
const WATCH_MS = 60_000;

/** Cancelled tasks not yet announced: task id -> file id and the task as read before its records went. */
const watched = new Map<string, { fileId: string; task: Promise<TaskInfo | undefined> }>();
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
  if (field(data, 'oldStatus', 'old_status') === 'Completed') void entry.task.then((task) => register(entry.fileId, task));
  else uploadTaskRunner.detached.delete(entry.fileId);
}

/**
 * Ends the tasks of the files of `rows`, rows being cancelled (any cancel already sent), while they are
 * still in the lists: files not registered yet are kept aside with their row's owner and their cloud
 * folder, and the tasks are deleted (one call) after their keys were read. Resolves when the deletion has
 * been answered.
 */
export async function endCancelledTasks(rows: { files: UploadTaskNode[]; owner: UploadOwner | undefined }[]): Promise<void> {
  const taskIds = rows.flatMap(({ files }) => files.map((f) => f.taskId).filter((id): id is string => typeof id === 'string'));
  if (taskIds.length === 0) return;
  const finished = uploadFinishedById(transferStore.getState());
  const open = rows.flatMap(({ files, owner }) => files.filter((f) => f.taskId && !finished.has(f.id)).map((f) => ({ f, owner })));
  let answered: (tasks: Map<string, TaskInfo>) => void = () => {};
  const read = new Promise<Map<string, TaskInfo>>((resolve) => (answered = resolve));
  if (!listening) {
    uploadTaskTracker.onEvent(onEvent);
    listening = true;
  }
  for (const { f, owner } of open) {
    uploadTaskRunner.detached.set(f.id, { node: { ...f }, owner, parentId: parentCloudIdOf(f.id) });
    watched.set(f.taskId as string, { fileId: f.id, task: read.then((tasks) => tasks.get(f.taskId as string)) });
  }
  const tasks = new Map<string, TaskInfo>();
  try {
    if (open.length > 0) for (const t of (await commands.getTasksBatch(open.map(({ f }) => f.taskId as string))) ?? []) if (t) tasks.set(t.id, t);
  } catch (error) {
    console.error('Failed to read the cancelled tasks:', errorToText(error));
  }
  answered(tasks);
  // A task the core no longer runs (made by an earlier run) is not announced: what it reads tells.
  for (const { f } of open) if (tasks.get(f.taskId as string)?.status === 'Completed') register(f.id, tasks.get(f.taskId as string));
  setTimeout(() => {
    for (const { f } of open) {
      if (watched.get(f.taskId as string)?.fileId === f.id) watched.delete(f.taskId as string);
      if (!uploadTaskRunner.registering.has(f.id)) uploadTaskRunner.detached.delete(f.id);
    }
  }, WATCH_MS);
  try {
    await commands.deleteUploadTask(taskIds);
  } catch (error) {
    console.error('delete_upload_task failed:', errorToText(error));
  }
}
