// `TaskCreation`: the core task of one file and the cloud folder of one local folder. A task is followed
// from its creation (its end goes to the ledger or to the outcomes); nothing is created for a node whose
// row was cancelled. Owns no state: the walks decide what to create and when.
import { commands } from '../../platform/commands';
import { transferStore } from '../../stores/transferStore';
import { uploadEnv } from './env';
import { createUploadRequest, errorToText, type UploadFileItem } from './keys';
import type { RunOptions } from './outcomeCounts';
import type { RegistrationLedger } from './registrationLedger';
import type { TaskOutcomes } from './taskOutcomes';
import type { UploadTaskTracker } from './tracker';
import type { UploadTaskControls } from './uploadSlice';
import type { WalkHolds } from './walkHolds';
import type { WalkPace } from './walkPace';

const ts = () => transferStore.getState();

export const FOLDER_CREATE_ERROR = '创建目录失败';

/** A walk or a queued file whose row was cancelled: nothing more of it is created. */
export class UploadCancelled extends Error {
  constructor(id: string) {
    super(`upload cancelled: ${id}`);
    this.name = 'UploadCancelled';
  }
}

/** Controls of one core task; failures are only logged. */
export function makeTaskControls(taskId: string, api = commands): UploadTaskControls {
  const run = (label: string, call: () => Promise<unknown>) => async () => {
    try {
      await call();
    } catch (error) {
      console.error(label, errorToText(error));
    }
  };
  return {
    pause: run('Failed to pause task:', () => api.pauseTask(taskId)),
    resume: run('Failed to resume task:', () => api.resumeTask(taskId)),
    cancel: run('Failed to cancel task:', () => api.cancelTask(taskId)),
  };
}

export class TaskCreation {
  constructor(
    private readonly tracker: UploadTaskTracker,
    private readonly holds: WalkHolds,
    private readonly writes: WalkPace,
    private readonly ledger: RegistrationLedger,
    private readonly outcomes: TaskOutcomes,
  ) {}

  /**
   * Creates the core task of one file and follows it; answers its id once the core has answered (none
   * when the core refused it). Nothing is
   * created for a file whose row was cancelled; a task the core made while the cancel ran is deleted.
   */
  async uploadFile(item: UploadFileItem, parentId?: string, options: RunOptions = {}, rowId: string = item.id, batched = false): Promise<string | undefined> {
    if (!this.holds.isLive(item.id, rowId)) {
      this.holds.cancelled.delete(item.id);
      throw new UploadCancelled(item.id);
    }
    const request = createUploadRequest(item.getFileInfo(), parentId);
    let taskId: string;
    try {
      taskId = await this.tracker.createAndMonitorTask(request, {
        onComplete: (task) => void this.ledger.handleUploadSuccess({ id: item.id, file: item, parentId, options, task }),
        onError: (error) => this.outcomes.handleUploadError({ id: item.id, options, error }),
      });
    } catch (error) {
      // The error callback has already marked the row.
      console.error('Failed to start upload:', errorToText(error));
      return undefined;
    }
    if (!this.holds.isLive(item.id, rowId)) {
      this.holds.cancelled.delete(item.id);
      this.tracker.stopProgressMonitoring(taskId);
      await commands.deleteUploadTask([taskId]).catch((e: unknown) => console.error('delete_upload_task failed:', errorToText(e)));
      throw new UploadCancelled(item.id);
    }
    uploadEnv().app().setUploadTaskControl(item.id, makeTaskControls(taskId));
    if (!batched) ts().updateUploadTaskById(item.id, { taskId });
    else this.writes.unwritten.set(item.id, { taskId });
    return taskId;
  }

  /** One cloud folder for a local folder node; answers its id. */
  async createFolder(parentId: string, node: { id: string; name: string; hasChildren: boolean }, rowId?: string): Promise<string> {
    if (rowId !== undefined && !this.holds.isLive(node.id, rowId)) throw new UploadCancelled(node.id);
    let created: { id?: unknown } | null = null;
    try {
      created = await uploadEnv().service.post<{ id?: unknown } | null>('/velkor-material/folders', { parentId, name: node.name });
    } catch (error) {
      console.error('Error creating child folder', errorToText(error));
    }
    if (!created || created.id === undefined || created.id === null) {
      console.error(FOLDER_CREATE_ERROR, node.name);
      throw new Error(FOLDER_CREATE_ERROR);
    }
    const remoteId = String(created.id);
    if (rowId !== undefined && !this.holds.isLive(node.id, rowId)) throw new UploadCancelled(node.id);
    ts().addUploadedFolderInfo({ id: node.id, remoteId });
    if (!node.hasChildren) uploadEnv().app().setUploadProgress(node.id, { status: 'completed', progress: 1, speed: 0 });
    return remoteId;
  }
}
