// `UploadTaskTracker`: follows the tasks this run created on "upload-event" and calls the upload flow
// back once per task when it ends. A task may end before the answer of its create call arrives: the
// ending events of tasks not yet followed are kept while creations are in flight and handled as soon as
// the task is followed. Following lives in memory only; a completion that this run does not follow
// (after a reload or restart) is caught by the row poll instead.
import { commands, type CreateUploadTaskRequest, type TaskInfo } from '../../platform/commands';
import { EVENTS, listen } from '../../platform/events';
import { errorToText } from './keys';

export interface TaskCallbacks {
  onComplete?: (task: TaskInfo) => void;
  onError?: (error: string) => void;
}

export interface UploadEventEnvelope {
  event?: { type?: string; data?: Record<string, unknown> | null };
}

const describe = (e: unknown) => errorToText(e);

/** Ending events kept for tasks whose create answer has not arrived yet (a bound against a flood). */
const EARLY_LIMIT = 10_000;

const endsTask = (type: string, data: Record<string, unknown>) =>
  type === 'TaskCompleted' ||
  type === 'TaskFailed' ||
  type === 'TaskCancelled' ||
  (type === 'TaskStatusChanged' && (data.newStatus ?? data.new_status) === 'Completed');

export class UploadTaskTracker {
  readonly taskCallbacks = new Map<string, TaskCallbacks>();
  readonly activePolling = new Set<string>();
  private unlisten: (() => void) | undefined;
  private listening = false;
  /** Other handlers of the same channel (retry outcomes); called for every envelope. */
  private readonly extra: ((type: string, data: Record<string, unknown>) => void)[] = [];
  /** Create calls awaiting their answer. */
  private creating = 0;
  /** The first ending event of each task not followed, seen while `creating` > 0. */
  private readonly early = new Map<string, { type: string; data: Record<string, unknown> }>();

  constructor(private readonly api = commands) {}

  /** Sets the listener up once; a failure is logged and the next call tries again. */
  setupListener(): void {
    if (this.listening) return;
    try {
      this.unlisten = listen<UploadEventEnvelope>(EVENTS.uploadEvent, (payload) => this.onEnvelope(payload));
      this.listening = true;
      console.log('Global upload event listener setup completed');
    } catch (error) {
      console.warn('Failed to setup global event listener:', describe(error));
    }
  }

  /** Adds a handler that sees every event kind (the retry outcomes). */
  onEvent(handler: (type: string, data: Record<string, unknown>) => void): void {
    this.extra.push(handler);
    this.setupListener();
  }

  stop(): void {
    this.unlisten?.();
    this.listening = false;
  }

  isFollowing(taskId: string | undefined): boolean {
    return taskId !== undefined && this.activePolling.has(taskId);
  }

  /** Creates the core task; follows it when callbacks are given. Fails (after onError) when the core refuses. */
  async createAndMonitorTask(request: CreateUploadTaskRequest, callbacks: TaskCallbacks = {}): Promise<string> {
    let task: TaskInfo;
    this.setupListener();
    this.creating += 1;
    try {
      task = await this.api.createUploadTask(request);
    } catch (error) {
      this.created();
      callbacks.onError?.(errorToText(error));
      throw error;
    }
    const ended = this.early.get(task.id);
    this.early.delete(task.id);
    this.created();
    if (callbacks.onComplete || callbacks.onError) {
      this.startProgressMonitoring(task.id, callbacks);
      // The task ended before its answer arrived.
      if (ended) this.dispatch(ended.type, task.id, ended.data, callbacks);
    }
    return task.id;
  }

  private created(): void {
    this.creating -= 1;
    // Every created task has had its answer: what is kept belongs to tasks of no create call.
    if (this.creating === 0) this.early.clear();
  }

  startProgressMonitoring(taskId: string, callbacks: TaskCallbacks): void {
    if (this.activePolling.has(taskId)) return;
    this.activePolling.add(taskId);
    this.taskCallbacks.set(taskId, callbacks);
    this.setupListener();
    console.log('Started progress monitoring for task ' + taskId);
  }

  /**
   * Ends a followed task that is known to have completed though no completion event reached it (the
   * row poll read it Completed); nothing for a task not followed.
   */
  completeFollowed(taskId: string): void {
    const callbacks = this.taskCallbacks.get(taskId);
    if (callbacks) this.complete(taskId, callbacks, 'Failed to get task details for completion:');
  }

  stopProgressMonitoring(taskId: string): void {
    this.activePolling.delete(taskId);
    this.taskCallbacks.delete(taskId);
    console.log('Stopped progress monitoring for task ' + taskId);
  }

  /** Stops following the tasks of rows taken out of the lists: their late events change nothing. */
  forget(taskIds: Iterable<string>): void {
    let n = 0;
    for (const id of taskIds) {
      if (this.taskCallbacks.delete(id)) n += 1;
      this.activePolling.delete(id);
      this.early.delete(id);
    }
    if (n > 0) console.log(`Stopped progress monitoring for ${n} removed tasks`);
  }

  /** Forgets every followed task (sign-out: nothing of the previous account completes into the next). */
  forgetAll(): void {
    this.activePolling.clear();
    this.taskCallbacks.clear();
    this.early.clear();
  }

  /** Ends a followed task that is known to have failed or been cancelled; nothing for a task not followed. */
  failFollowed(taskId: string, error: string): void {
    const callbacks = this.taskCallbacks.get(taskId);
    if (!callbacks) return;
    this.stopProgressMonitoring(taskId);
    callbacks.onError?.(error);
  }

  private onEnvelope(payload: UploadEventEnvelope): void {
    const type = payload?.event?.type;
    const data = payload?.event?.data;
    if (!type || !data || typeof data !== 'object') return;
    for (const handler of this.extra) {
      try {
        handler(type, data);
      } catch (error) {
        console.error('Error handling upload event:', describe(error));
      }
    }
    const taskId = (data.task_id ?? data.taskId) as string | undefined;
    if (typeof taskId !== 'string' || taskId === '') return;
    const callbacks = this.taskCallbacks.get(taskId);
    if (!callbacks) {
      if (this.creating > 0 && !this.early.has(taskId) && this.early.size < EARLY_LIMIT && endsTask(type, data)) {
        this.early.set(taskId, { type, data });
      }
      return;
    }
    this.dispatch(type, taskId, data, callbacks);
  }

  private dispatch(type: string, taskId: string, data: Record<string, unknown>, callbacks: TaskCallbacks): void {
    try {
      this.handle(type, taskId, data, callbacks);
    } catch (error) {
      console.error('Error handling upload event:', describe(error));
    }
  }

  private handle(type: string, taskId: string, data: Record<string, unknown>, callbacks: TaskCallbacks): void {
    switch (type) {
      case 'ProgressReset':
        console.warn('Progress reset for task', taskId, data.reason);
        void import('./batchTaskStatus')
          .then((m) => m.batchTaskStatusManager().handleProgressReset(taskId, String(data.reason || 'unknown'), data.oldPercentage as number | undefined))
          .catch((error: unknown) => console.error('Error handling upload event:', describe(error)));
        return;
      case 'TaskCompleted':
        this.complete(taskId, callbacks, 'Failed to get task details for completion:');
        return;
      case 'TaskStatusChanged':
        if ((data.newStatus ?? data.new_status) === 'Completed') {
          this.complete(taskId, callbacks, 'Failed to get task details when status changed to Completed:');
        }
        return;
      case 'TaskFailed':
        this.stopProgressMonitoring(taskId);
        callbacks.onError?.(typeof data.error === 'string' && data.error !== '' ? data.error : 'Task failed');
        return;
      case 'TaskCancelled':
        this.stopProgressMonitoring(taskId);
        callbacks.onError?.('Task cancelled');
        return;
      default:
    }
  }

  // Following stops first, so a completion reported twice is handled once.
  private complete(taskId: string, callbacks: TaskCallbacks, failureLog: string): void {
    this.stopProgressMonitoring(taskId);
    this.api.getTask(taskId).then(
      (task) => callbacks.onComplete?.(task),
      (error: unknown) => console.error(failureLog, describe(error)),
    );
  }
}

export const uploadTaskTracker = new UploadTaskTracker();
