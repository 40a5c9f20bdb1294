// The upload rows kept from an earlier run. Their tasks are followed again, so each one the core runs to
// the end is registered once; a task that ended while no run followed it is read once and settled the
// same way. Files that never reached the core (a quit cut their folder's walk or their queue) are marked
// failed: their Retry uploads them.
import { commands } from '../../platform/commands';
import { transferStore, uploadFilesOf, uploadFinishedById, type UploadTaskNode } from '../../stores/transferStore';
import { errorToText } from './keys';
import { uploadTaskRunner, type UploadTaskRunner } from './runner';
import { uploadTaskTracker, type UploadTaskTracker } from './tracker';

export const INTERRUPTED_ERROR = 'upload interrupted before it started';
/** Task ids per "get_tasks_batch" of the start-up read. */
const READ_BATCH = 500;

/**
 * Follows the tasks of the unfinished rows of `rowIds` (the rows loaded at start; rows this run added are
 * followed by their own upload) again; answers how many were followed and how many files were marked failed.
 */
export async function followRestoredRows(
  rowIds: ReadonlySet<string>,
  runner: UploadTaskRunner = uploadTaskRunner,
  tracker: UploadTaskTracker = uploadTaskTracker,
  api = commands,
): Promise<{ followed: number; interrupted: number }> {
  runner.flush();
  const s = transferStore.getState();
  const finished = uploadFinishedById(s);
  const errors = new Set(s.uploadError.map((e) => e.id));
  const open: UploadTaskNode[] = [];
  for (const row of s.uploadTasks) {
    if (!rowIds.has(row.id) || finished.has(row.id)) continue;
    for (const f of uploadFilesOf(row)) if (!finished.has(f.id) && !errors.has(f.id)) open.push(f);
  }
  const unstarted = open.filter((f) => !f.taskId);
  runner.failInterrupted(unstarted, INTERRUPTED_ERROR);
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
  if (ids.length > 0 || unstarted.length > 0) console.log('Restored upload rows: following', ids.length, 'tasks,', unstarted.length, 'files never started');
  return { followed: ids.length, interrupted: unstarted.length };
}
