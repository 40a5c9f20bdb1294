// Typed wrappers of the core's named commands. Failures reject with IpcError whose `value` is
// the command's CommandError object or failure text.
import { invoke, invokeRaw } from './transport';

export type TaskStatus = 'Pending' | 'Queued' | 'Uploading' | 'Paused' | 'Completed' | 'Failed' | 'Cancelled';
export type TaskPriority = 'Low' | 'Normal' | 'High' | 'Urgent';

export interface CommandError {
  type: string;
  message: string;
}

export interface CreateUploadTaskRequest {
  file_path: string;
  remote_path: string;
  priority?: TaskPriority;
  metadata?: Record<string, string>;
}

export interface TaskInfo {
  id: string;
  file_path: string;
  remote_path: string;
  file_size: number;
  status: TaskStatus;
  priority: TaskPriority;
  progress: { percentage: number; speed: number; [key: string]: unknown };
  created_at: string;
  updated_at: string;
  error: string | null;
  retry_count: number;
}

/** A task as the core stores it ("get_tasks_by_status_fast"): the fields the interface reads. */
export interface UploadTaskRecord {
  id: string;
  file_path: string;
  status: TaskStatus;
  created_at: string;
  metadata: Record<string, string>;
}

export interface BatchUploadResult {
  batch_id: string;
  total_tasks: number;
  successful_tasks: string[];
  failed_tasks: [string, string][];
}

export interface SystemStatus {
  activeTasks: number;
  pendingTasks: number;
  completedTasks: number;
  failedTasks: number;
  totalUploadSpeed: number;
  memoryUsage: number;
  uptimeSeconds: number;
}

export interface TaskStatusStatistics {
  total: number;
  pending: number;
  queued: number;
  uploading: number;
  paused: number;
  completed: number;
  failed: number;
  cancelled: number;
}

const ids = (taskIds: string[]) => ({ taskIds });

export const commands = {
  createUploadTask: (request: CreateUploadTaskRequest) => invoke<TaskInfo>('create_upload_task', { request }),
  getTask: (taskId: string) => invoke<TaskInfo>('get_task', { taskId }),
  getTasksBatch: (taskIds: string[]) => invoke<TaskInfo[]>('get_tasks_batch', ids(taskIds)),
  getAllTasks: () => invoke<TaskInfo[]>('get_all_tasks'),
  getTasksByStatus: (status: TaskStatus) => invoke<TaskInfo[]>('get_tasks_by_status', { status }),
  getTasksByStatusFast: (status: TaskStatus) => invoke<UploadTaskRecord[]>('get_tasks_by_status_fast', { status }),
  getTaskIdsByStatusFast: (status: string) => invoke<string[]>('get_task_ids_by_status_fast', { status }),
  getCompletedTaskIds: () => invoke<string[]>('get_completed_task_ids'),
  pauseTask: (taskId: string) => invoke<null>('pause_task', { taskId }),
  resumeTask: (taskId: string) => invoke<null>('resume_task', { taskId }),
  cancelTask: (taskId: string) => invoke<null>('cancel_task', { taskId }),
  retryTask: (taskId: string) => invoke<null>('retry_task', { taskId }),
  deleteUploadTask: (taskIds: string[]) => invoke<BatchUploadResult>('delete_upload_task', ids(taskIds)),
  batchPauseTasks: (taskIds: string[]) => invoke<BatchUploadResult>('batch_pause_tasks', ids(taskIds)),
  batchResumeTasks: (taskIds: string[]) => invoke<BatchUploadResult>('batch_resume_tasks', ids(taskIds)),
  batchCancelTasks: (taskIds: string[]) => invoke<BatchUploadResult>('batch_cancel_tasks', ids(taskIds)),
  cancelAllIncompleteTasks: () => invoke<BatchUploadResult>('cancel_all_incomplete_tasks'),
  cleanupCompletedTasks: (keepRecent?: number) =>
    invoke<number>('cleanup_completed_tasks', keepRecent === undefined ? {} : { keepRecent }),
  cleanupInvalidUploadTasks: () => invoke<BatchUploadResult>('cleanup_invalid_upload_tasks'),
  clearAllUploadTask: () => invoke<number>('clear_all_upload_task'),
  getTaskStatistics: () => invoke<Record<string, number>>('get_task_statistics'),
  getTaskStatusFast: (taskId: string) => invoke<string | null>('get_task_status_fast', { taskId }),
  getTaskStatusStatistics: () => invoke<TaskStatusStatistics>('get_task_status_statistics'),
  getSystemStatus: () => invoke<SystemStatus>('get_system_status'),
  /** Writes `bytes` at `position` of the file of `size` bytes at `path`. */
  writeAtPosition: (path: string, position: number, size: number, bytes: Uint8Array) =>
    invokeRaw('write_at_position', bytes, {
      path: encodeURIComponent(path),
      position: String(position),
      size: String(size),
    }),
  /** Reply: 21-byte header (size u64, read u32, offset u64, end u8; little-endian), then the data. */
  readFileBinary: (path: string, offset = 0, chunkSize = 10485760) =>
    invokeRaw('read_file_binary', new Uint8Array(), {
      path: encodeURIComponent(path),
      offset: String(offset),
      chunk_size: String(chunkSize),
    }),
  removePath: (path: string) => invoke<null>('remove_path', { path }),
  openDevtools: () => invoke<null>('open_devtools'),
  startAria2: () => invoke<null>('start_aria2'),
  isHealthyAria2: () => invoke<boolean>('is_healthy_aria2'),
  switchAria2Profile: (orgId: string) => invoke<null>('switch_aria2_profile', { orgId }),
  forceShutdownAria2: () => invoke<null>('force_shutdown_aria2'),
  changeTrayLng: (lng: string) => invoke<null>('change_tray_lng', { lng }),
};
