// What the upload list's buttons send to the core and change in the lists: row actions, selection
// actions, the bulk buttons and the clean-up of invalid tasks.
import { commands } from '../../platform/commands';
import { transferStore, uploadFilesOf, type UploadTaskNode } from '../../stores/transferStore';
import { transferSelectionStore } from '../../stores/transferSelectionStore';
import { uploadEnv } from './env';
import { errorToText } from './keys';
import { makeTaskControls, parentCloudIdOf, uploadTaskRunner } from './runner';
import type { UploadTaskControls } from './uploadSlice';

export const NO_TASK_ERROR = 'task id not found';

const ts = () => transferStore.getState();
const app = () => uploadEnv().app();

const taskIdsOf = (files: UploadTaskNode[]) => files.map((f) => f.taskId).filter((id): id is string => typeof id === 'string');

/** Stored controls, else controls made from the task id; files without either are listed apart. */
export function controlsOf(row: UploadTaskNode): { controls: UploadTaskControls[]; without: UploadTaskNode[] } {
  const controls: UploadTaskControls[] = [];
  const without: UploadTaskNode[] = [];
  for (const f of uploadFilesOf(row)) {
    const stored = app().uploadTaskControls[f.id];
    if (stored) controls.push(stored);
    else if (f.taskId) controls.push(makeTaskControls(f.taskId));
    else without.push(f);
  }
  return { controls, without };
}

/** Incomplete rows: top-level rows not finished. */
export function incompleteRows(): UploadTaskNode[] {
  const finished = new Set(ts().uploadFinishedInfos.map((f) => f.id));
  return ts().uploadTasks.filter((row) => !finished.has(row.id));
}

/**
 * Retry of failed file rows. A row whose core task has completed (its registration failed or was
 * missed) is registered again instead: the core does not retry a completed task.
 */
export async function restoreUpload(rows: UploadTaskNode[]): Promise<void> {
  for (const row of rows) {
    if (row.type !== 'file') continue;
    console.log('restore upload', row.id, 'into folder', parentCloudIdOf(row.id) ?? '0');
    if (!row.taskId) {
      ts().setUploadError(row.id, NO_TASK_ERROR);
      continue;
    }
    try {
      const task = await commands.getTask(row.taskId).catch(() => undefined);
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

export const rowActions = {
  async pause(row: UploadTaskNode): Promise<void> {
    await Promise.all(controlsOf(row).controls.map((c) => c.pause()));
  },
  async resume(row: UploadTaskNode): Promise<void> {
    const { controls, without } = controlsOf(row);
    await Promise.all(controls.map((c) => c.resume()));
    if (without.length > 0) await restoreUpload(without);
  },
  async retry(row: UploadTaskNode): Promise<void> {
    ts().removeUploadError(row.id);
    await restoreUpload([row]);
  },
  cancel(row: UploadTaskNode): void {
    const { controls } = controlsOf(row);
    for (const c of controls) void c.cancel();
    removeRow(row);
  },
};

/** Takes a row out of the lists and deletes its core tasks. */
function removeRow(row: UploadTaskNode): void {
  const files = uploadFilesOf(row);
  ts().removeUploadTaskById(row.id);
  app().removeUploadTaskView(row.id);
  for (const f of files) {
    app().removeUploadTaskControl(f.id);
    ts().removeUploadTaskById(f.id);
    ts().removeUploadError(f.id);
  }
  // Only the files of folder rows were counted in the total.
  if (row.type === 'folder') ts().totalUploadTasksMinus(files.length);
  const ids = taskIdsOf(files);
  if (ids.length > 0) void commands.deleteUploadTask(ids).catch((e: unknown) => console.error('delete_upload_task failed:', errorToText(e)));
}

/** Stored controls of the selected rows (rows without stored controls are passed over). */
function storedControlsOf(rows: UploadTaskNode[]): UploadTaskControls[] {
  return rows.flatMap((row) => uploadFilesOf(row).map((f) => app().uploadTaskControls[f.id])).filter((c): c is UploadTaskControls => !!c);
}

export const selectionActions = {
  async resume(rows: UploadTaskNode[]): Promise<void> {
    await Promise.all(storedControlsOf(rows).map((c) => c.resume()));
  },
  async pause(rows: UploadTaskNode[]): Promise<void> {
    await Promise.all(storedControlsOf(rows).map((c) => c.pause()));
  },
  cancel(rows: UploadTaskNode[]): void {
    for (const c of storedControlsOf(rows)) void c.cancel();
    for (const row of rows) removeRow(row);
    transferSelectionStore.getState().clearUploadTaskSelectedIds();
  },
};

export const bulkActions = {
  async pauseAll(): Promise<void> {
    const ids = taskIdsOf(incompleteRows().flatMap(uploadFilesOf));
    await commands.batchPauseTasks(ids);
  },
  async resumeAll(): Promise<void> {
    const ids = taskIdsOf(incompleteRows().flatMap(uploadFilesOf));
    await commands.batchResumeTasks(ids);
  },
  async cancelAll(): Promise<void> {
    transferSelectionStore.getState().clearQueue();
    ts().restUploadTaskNum();
    ts().clearUploadError();
    const rows = incompleteRows();
    const files = rows.flatMap(uploadFilesOf);
    for (const row of rows) ts().removeUploadTaskById(row.id);
    for (const f of files) app().removeUploadTaskControl(f.id);
    const ids = taskIdsOf(files);
    try {
      if (ids.length > 0) await commands.deleteUploadTask(ids);
    } catch (error) {
      console.error('delete_upload_task failed:', errorToText(error));
    }
    await refreshSystemStatus();
  },
};

export async function refreshSystemStatus(): Promise<void> {
  try {
    const status = await commands.getSystemStatus();
    app().setSystemStatus(status);
  } catch (error) {
    console.error('Failed to refresh system status:', errorToText(error));
  }
}

export async function clearInvalidTasks(): Promise<void> {
  await commands.cleanupInvalidUploadTasks();
}
