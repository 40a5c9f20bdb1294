// `UploadTaskTracker`: follows the tasks this run created on "upload-event" and calls the upload flow
// back once per task when it ends. Following lives in memory only; a completion that this run does not
// follow (after a reload or restart) is caught by the row poll instead.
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

export class UploadTaskTracker {
  readonly taskCallbacks = new Map<string, TaskCallbacks>();
  readonly activePolling = new Set<string>();
  private unlisten: (() => void) | undefined;
  private listening = false;
  /** Other handlers of the same channel (retry outcomes); called for every envelope. */
  private readonly extra: ((type: string, data: Record<string, unknown>) => void)[] = [];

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
    try {
      task = await this.api.createUploadTask(request);
    } catch (error) {
      callbacks.onError?.(errorToText(error));
      throw error;
    }
    if (callbacks.onComplete || callbacks.onError) this.startProgressMonitoring(task.id, callbacks);
    return task.id;
  }

  startProgressMonitoring(taskId: string, callbacks: TaskCallbacks): void {
    if (this.activePolling.has(taskId)) return;
    this.activePolling.add(taskId);
    this.taskCallbacks.set(taskId, callbacks);
    this.setupListener();
    console.log('Started progress monitoring for task ' + taskId);
  }

  stopProgressMonitoring(taskId: string): void {
    this.activePolling.delete(taskId);
    this.taskCallbacks.delete(taskId);
    console.log('Stopped progress monitoring for task ' + taskId);
  }

  /** Forgets every followed task (sign-out: nothing of the previous account completes into the next). */
  forgetAll(): void {
    this.activePolling.clear();
    this.taskCallbacks.clear();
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
    if (!callbacks) return;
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
