// Status of the shown upload rows: every tick (1000 ms) one "get_tasks_batch" with the task ids of all
// shown rows that have not finished, mapped to each row's progress. A completion that this run does not
// follow (missed while the page was reloaded or the program restarted) is registered from here.
import { commands, type TaskInfo } from '../../platform/commands';
import { transferStore, uploadFilesOf, type UploadTaskNode } from '../../stores/transferStore';
import { uploadEnv } from './env';
import { errorToText } from './keys';
import { nodeOf, uploadTaskRunner, type UploadTaskRunner } from './runner';
import { uploadTaskTracker, type UploadTaskTracker } from './tracker';
import type { RowProgress, RowStatus } from './uploadSlice';

export const POLL_INTERVAL_MS = 1000;
export const FILE_POLL_ERROR = 'get task progress failed';
export const FOLDER_POLL_ERROR = '获取文件夹状态失败';

const STATUS: Record<string, RowStatus> = {
  Pending: 'pending',
  Queued: 'pending',
  Uploading: 'uploading',
  Paused: 'paused',
  Completed: 'completed',
  Failed: 'error',
  Cancelled: 'canceled',
};

export function toRowProgress(task: TaskInfo): RowProgress {
  return {
    status: STATUS[task.status] ?? 'pending',
    progress: (task.progress?.percentage ?? 0) / 100,
    speed: task.progress?.speed ?? 0,
    error: task.error,
  };
}

export function aggregateFolderStatus(statuses: RowStatus[]): RowStatus {
  if (statuses.length === 0) return 'completed';
  if (statuses.includes('uploading')) return 'uploading';
  for (const s of ['completed', 'paused', 'pending', 'error'] as const) if (statuses.every((x) => x === s)) return s;
  return 'pending';
}

const PENDING: RowProgress = { status: 'pending', progress: 0, speed: 0 };

/** A folder's status from the tasks of its files (`tasks` holds what the core answered). */
export function folderStatus(node: UploadTaskNode, tasks: Map<string, TaskInfo>, visited = new Set<string>()): RowProgress {
  if (visited.has(node.id)) return PENDING;
  visited.add(node.id);
  const children = node.children ?? [];
  if (children.length === 0) return { status: 'completed', progress: 1, speed: 0 };
  const parts = children.map((child) => {
    if (child.type === 'folder') return { size: child.size, p: folderStatus(child, tasks, visited) };
    const task = child.taskId ? tasks.get(child.taskId) : undefined;
    return { size: child.size, p: task ? toRowProgress(task) : PENDING };
  });
  const sizes = parts.reduce((sum, x) => sum + (x.size || 0), 0);
  const done = parts.reduce((sum, x) => sum + (x.size || 0) * (x.p.progress ?? 0), 0);
  return {
    status: aggregateFolderStatus(parts.map((x) => x.p.status)),
    progress: sizes === 0 ? 1 : done / sizes,
    speed: parts.reduce((sum, x) => sum + (x.p.status === 'uploading' ? (x.p.speed ?? 0) : 0), 0),
  };
}

/** One row's progress; `tasks` undefined means the core could not be asked. */
export function rowProgress(row: UploadTaskNode, tasks: Map<string, TaskInfo> | undefined): RowProgress {
  if (row.type === 'file') {
    if (!row.taskId) return PENDING;
    const task = tasks?.get(row.taskId);
    return task ? toRowProgress(task) : { status: 'error', progress: 0, speed: 0, error: FILE_POLL_ERROR };
  }
  if (row.type === 'folder') {
    if (!tasks) return { status: 'error', progress: 0, speed: 0, error: FOLDER_POLL_ERROR };
    return folderStatus(row, tasks);
  }
  return { status: 'error', error: 'unknown type', progress: 0, speed: 0 };
}

const ts = () => transferStore.getState();
const isFinished = (id: string) => ts().uploadFinishedInfos.some((f) => f.id === id);
const hasError = (id: string) => ts().uploadError.some((e) => e.id === id);

export class UploadPoller {
  private readonly watched = new Map<string, { row: UploadTaskNode; count: number }>();
  private timer: ReturnType<typeof setInterval> | undefined;
  private soon: ReturnType<typeof setTimeout> | undefined;
  private running = false;
  /** Tasks seen completed at the previous tick and not yet followed: registered at the next. */
  private completedBefore = new Set<string>();

  constructor(
    private readonly api = commands,
    private readonly runner: UploadTaskRunner = uploadTaskRunner,
    private readonly tracker: UploadTaskTracker = uploadTaskTracker,
    readonly interval = POLL_INTERVAL_MS,
  ) {}

  /** Polls `row` while it is shown; the first poll runs at once. */
  watch(row: UploadTaskNode): () => void {
    const entry = this.watched.get(row.id);
    if (entry) {
      entry.count += 1;
      entry.row = row;
    } else this.watched.set(row.id, { row, count: 1 });
    this.timer ??= setInterval(() => void this.tick(), this.interval);
    this.soon ??= setTimeout(() => {
      this.soon = undefined;
      void this.tick();
    }, 0);
    return () => {
      const e = this.watched.get(row.id);
      if (!e) return;
      e.count -= 1;
      if (e.count > 0) return;
      this.watched.delete(row.id);
      if (this.watched.size === 0) this.stop();
    };
  }

  stop(): void {
    if (this.timer !== undefined) clearInterval(this.timer);
    if (this.soon !== undefined) clearTimeout(this.soon);
    this.timer = undefined;
    this.soon = undefined;
  }

  /** The rows to poll now: the stored node of each shown row (views hold copies taken when opened). */
  private rows(): UploadTaskNode[] {
    return [...this.watched.values()].map((e) => nodeOf(e.row.id) ?? e.row).filter((row) => !isFinished(row.id));
  }

  async tick(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      const rows = this.rows();
      if (rows.length === 0) return;
      const files = rows.flatMap((row) => uploadFilesOf(row));
      const ids = [...new Set(files.map((f) => f.taskId).filter((id): id is string => typeof id === 'string'))];
      let tasks: Map<string, TaskInfo> | undefined = new Map();
      if (ids.length > 0) {
        try {
          const answer = await this.api.getTasksBatch(ids);
          tasks = new Map((Array.isArray(answer) ? answer : []).map((t) => [t.id, t]));
        } catch (error) {
          console.error('获取任务状态失败:', errorToText(error));
          tasks = undefined;
        }
      }
      const app = uploadEnv().app();
      for (const row of rows) {
        if (!nodeOf(row.id)) continue;
        const progress = rowProgress(row, tasks);
        app.setUploadProgress(row.id, progress);
        if (row.type === 'folder' && progress.status === 'completed') this.finishFolder(row);
      }
      if (tasks) this.catchMissedCompletions(files, tasks);
    } catch (error) {
      console.error('获取任务状态失败:', errorToText(error));
    } finally {
      this.running = false;
    }
  }

  private finishFolder(row: UploadTaskNode): void {
    if (isFinished(row.id)) return;
    const files = uploadFilesOf(row);
    if (files.some((f) => hasError(f.id))) {
      console.log('文件夹不能标记为上传成功:', row.id);
      return;
    }
    // Finished only once every file is registered, so no completion is left behind when polling stops.
    if (files.some((f) => !isFinished(f.id))) return;
    ts().addUploadFinishedInfos([{ id: row.id, finishedTime: Date.now(), totalLength: row.size }]);
    console.log('文件夹上传完成:', row.id);
  }

  private catchMissedCompletions(files: UploadTaskNode[], tasks: Map<string, TaskInfo>): void {
    const now = new Set<string>();
    for (const f of files) {
      const task = f.taskId ? tasks.get(f.taskId) : undefined;
      if (!task || task.status !== 'Completed' || this.tracker.isFollowing(task.id)) continue;
      if (isFinished(f.id) || hasError(f.id) || this.runner.registering.has(f.id)) continue;
      now.add(task.id);
      // The completion event normally arrives first; a task still unregistered one tick later missed it.
      if (!this.completedBefore.has(task.id)) continue;
      void this.runner.handleUploadSuccess({ id: f.id, task, options: { avoidTaskPlus: (task.retry_count ?? 0) > 0 } });
    }
    this.completedBefore = now;
  }
}

export const uploadPoller = new UploadPoller();
