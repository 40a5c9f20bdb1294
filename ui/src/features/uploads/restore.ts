// The upload rows kept from an earlier run. Their tasks are followed again, so each one the core runs to
// the end is registered once; a task that ended while no run followed it is read once and settled the
// same way. Files that never reached the core (a quit or a crash cut their folder's walk or their queue)
// are handed to it now, row by row in the rows' order, as the cut walk would have.
import { commands, type TaskInfo } from '../../platform/commands';
import { transferStore, uploadFilesOf, uploadFinishedById, type UploadTaskNode } from '../../stores/transferStore';
import { errorToText } from './keys';
import { uploadTaskRunner, type UploadTaskRunner } from './runner';
import { uploadTaskTracker, type UploadTaskTracker } from './tracker';

/** Task ids per "get_tasks_batch" of the start-up read. */
const READ_BATCH = 500;

/**
 * The core's tasks of files the lists hold without a task id, by file id: the lists are written now and
 * then, so the core may have made a task whose id was not written before the end.
 */
async function tasksOfUnstarted(unstarted: UploadTaskNode[], api: typeof commands): Promise<Map<string, string>> {
  const adopted = new Map<string, string>();
  if (unstarted.length === 0) return adopted;
  const byId = new Map(unstarted.map((f) => [f.id, f]));
  let tasks: TaskInfo[];
  try {
    tasks = await api.getAllTasks();
  } catch (error) {
    console.error('Failed to read the tasks of files without a task id:', errorToText(error));
    return adopted;
  }
  for (const t of Array.isArray(tasks) ? tasks : []) {
    const f = byId.get(t.metadata?.file_id ?? '');
    if (f && f.path === t.file_path && t.status !== 'Cancelled' && !adopted.has(f.id)) adopted.set(f.id, t.id);
  }
  return adopted;
}

/**
 * Follows the tasks of the unfinished rows of `rowIds` (the rows loaded at start; rows this run added are
 * followed by their own upload) again, then goes on with the files that never reached the core; answers
 * how many tasks were followed and how many files were handed to the core.
 */
export async function followRestoredRows(
  rowIds: ReadonlySet<string>,
  runner: UploadTaskRunner = uploadTaskRunner,
  tracker: UploadTaskTracker = uploadTaskTracker,
  api = commands,
): Promise<{ followed: number; continued: number }> {
  runner.flush();
  const s = transferStore.getState();
  const finished = uploadFinishedById(s);
  const errors = new Set(s.uploadError.map((e) => e.id));
  const openIds = s.uploadTasks.filter((row) => rowIds.has(row.id) && !finished.has(row.id)).map((row) => row.id);
  // The stored rows (read again once adopted task ids are written to them) and their open files.
  const openRows = () => {
    const byId = new Map(transferStore.getState().uploadTasks.map((row) => [row.id, row]));
    return openIds.map((id) => byId.get(id)).filter((row): row is UploadTaskNode => row !== undefined);
  };
  const filesOf = (rows: UploadTaskNode[]) => rows.flatMap((row) => uploadFilesOf(row).filter((f) => !finished.has(f.id) && !errors.has(f.id)));
  const adopted = await tasksOfUnstarted(filesOf(openRows()).filter((f) => !f.taskId), api);
  if (adopted.size > 0) runner.adoptTasks(adopted);
  const rows = openRows();
  const open = filesOf(rows);
  const ids: string[] = [];
  for (const f of open) {
    if (!f.taskId || tracker.isFollowing(f.taskId)) continue;
    tracker.startProgressMonitoring(f.taskId, runner.callbacksFor(f.id));
    ids.push(f.taskId);
  }
  // Events from now on end the tasks; those that ended before are read here (either way, once).
  for (let i = 0; i < ids.length; i += READ_BATCH) {
    try {
      const tasks = await api.getTasksBatch(ids.slice(i, i + READ_BATCH));
      for (const t of Array.isArray(tasks) ? tasks : []) {
        if (t.status === 'Completed') tracker.completeFollowed(t.id);
        else if (t.status === 'Failed') tracker.failFollowed(t.id, t.error || 'Task failed');
        else if (t.status === 'Cancelled') tracker.failFollowed(t.id, 'Task cancelled');
      }
    } catch (error) {
      console.error('Failed to read restored upload tasks:', errorToText(error));
    }
  }
  const pending = new Set(open.filter((f) => !f.taskId).map((f) => f.id));
  if (ids.length > 0 || pending.size > 0) {
    console.log('Restored upload rows: following', ids.length, 'tasks,', adopted.size, 'of them found by file id;', pending.size, 'files to hand to the core');
  }
  for (const row of rows) {
    if (!uploadFilesOf(row).some((f) => pending.has(f.id))) continue;
    try {
      await runner.continueWalk(row, pending);
    } catch (error) {
      console.error('Folder upload stopped:', errorToText(error));
    }
  }
  return { followed: ids.length, continued: pending.size };
}
