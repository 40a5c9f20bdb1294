// A row's status and progress from what the core says of its tasks: the core's task states as row
// statuses, and the texts a row shows when the core could not be asked. Owns no state.
import type { TaskInfo } from '../../platform/commands';
import type { UploadTaskNode } from '../../stores/transferStore';
import { aggregateFolderStatus } from './folderStatus';
import type { KnownTask } from './knownTasks';
import type { RowProgress, RowStatus } from './uploadSlice';

export const FILE_POLL_ERROR = 'get task progress failed';
export const FOLDER_POLL_ERROR = '获取文件夹状态失败';

export const STATUS: Record<string, RowStatus> = {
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

export const PENDING: RowProgress = { status: 'pending', progress: 0, speed: 0 };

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

export const toProgress = (k: KnownTask): RowProgress => ({ status: STATUS[k.status] ?? 'pending', progress: k.percentage / 100, speed: k.speed, error: k.error });
