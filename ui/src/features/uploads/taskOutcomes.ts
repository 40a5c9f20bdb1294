// `TaskOutcomes`: the end of a task that is not a registration. A failed task, an entry a walk could not
// read and a file whose folder could not be made are marked failed with their error and counted once;
// the core's retry events go to the ledger or here. Owns no state of its own.
import { commands } from '../../platform/commands';
import { transferStore, uploadErrorById, uploadFilesOf, type UploadTaskNode } from '../../stores/transferStore';
import { uploadEnv } from './env';
import { errorToText } from './keys';
import { nodeOf } from './nodeIndex';
import { countsInBatch, type OutcomeCounts, type RunOptions } from './outcomeCounts';
import type { RegistrationLedger } from './registrationLedger';
import type { TaskCallbacks } from './tracker';
import type { WalkHolds } from './walkHolds';

const ts = () => transferStore.getState();

export class TaskOutcomes {
  constructor(
    private readonly ledger: RegistrationLedger,
    private readonly counts: OutcomeCounts,
    private readonly holds: WalkHolds,
  ) {}

  handleUploadError(args: { id: string; options?: RunOptions; error: string }): void {
    const counts = !args.options?.avoidTaskPlus && countsInBatch(args.id) && !this.counts.wasRetried(args.id);
    if (counts) this.counts.counted.add(args.id);
    // The record and its count in one change.
    ts().setUploadErrors([{ id: args.id, message: args.error }], counts ? 1 : 0);
  }

  /** Retry outcomes arrive as events of their own; the file was counted when it first ended. */
  handleRetryEvent(type: string, data: Record<string, unknown>): void {
    const fileId = typeof data.fileId === 'string' ? data.fileId : undefined;
    if (!fileId) return;
    const known = (v: unknown) => (typeof v === 'string' && v !== 'unknown' ? v : undefined);
    if (type === 'RetryTaskCompleted') {
      const taskId = known(data.taskId);
      const row = nodeOf(fileId);
      // A task of another row, or one this store does not list, is not registered from here.
      if (row && taskId && row.taskId && row.taskId !== taskId) return;
      const load = taskId ? commands.getTask(taskId) : Promise.resolve(undefined);
      void load
        .then((task) =>
          this.ledger.handleUploadSuccess({ id: fileId, parentId: known(data.parentId), options: { avoidTaskPlus: true }, task: task ?? undefined }),
        )
        .catch((error: unknown) => {
          console.error('Failed to process upload completion:', errorToText(error));
          ts().setUploadError(fileId, errorToText(error));
        });
    } else if (type === 'RetryTaskFailed') {
      this.handleUploadError({ id: fileId, options: { avoidTaskPlus: true }, error: typeof data.error === 'string' ? data.error : errorToText(data.error) });
    }
  }

  /** What the tracker calls when the task of file `id` ends (tasks followed again after a restart). */
  callbacksFor(id: string, options: RunOptions = {}): TaskCallbacks {
    return {
      onComplete: (task) => void this.ledger.handleUploadSuccess({ id, options, task }),
      onError: (error) => this.handleUploadError({ id, options, error }),
    };
  }

  /** Files a walk could not read: marked failed with their errors (one change) and counted; the walk passes them over. */
  failEntries(entries: { id: string; error: string }[]): void {
    if (entries.length === 0) return;
    const ids = new Set(entries.map((e) => e.id));
    transferStore.setState({ uploadError: [...ts().uploadError.filter((e) => !ids.has(e.id)), ...entries.map((e) => ({ id: e.id, message: e.error }))] });
    uploadEnv()
      .app()
      .setUploadProgressMany(entries.map((e) => [e.id, { status: 'error', progress: 0, speed: 0, error: e.error }]));
    for (const e of entries) {
      this.holds.unreadable.add(e.id);
      this.counts.countOutcome(e.id);
    }
  }

  /** Files of trees not yet handed to the core when a folder failed: marked failed (and counted when `count`). */
  failUnstarted(nodes: UploadTaskNode[], message: string, count: boolean): number {
    const failed = uploadErrorById(ts());
    const ids: string[] = [];
    for (const node of nodes) {
      for (const f of uploadFilesOf(node)) {
        const current = nodeOf(f.id);
        if (current && !current.taskId && !failed.has(f.id)) ids.push(f.id);
      }
    }
    // One change of each list for the whole lot, the count with the records.
    if (count) for (const id of ids) this.counts.counted.add(id);
    ts().setUploadErrors(ids.map((id) => ({ id, message })), count ? ids.length : 0);
    uploadEnv()
      .app()
      .setUploadProgressMany(ids.map((id) => [id, { status: 'error', progress: 0, speed: 0, error: message }]));
    return ids.length;
  }
}
