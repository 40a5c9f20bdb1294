// What the upload feature needs of the rest of the interface; the application wires it once at start.
import type { SystemStatus } from '../../platform/commands';
import type { UploadOwner } from '../../stores/transferStore';
import type { UploadSlice } from './uploadSlice';

export interface UploadEnv {
  /** The upload slice of `appStore` (and the core's last status). */
  app: () => UploadSlice & { systemStatus?: Partial<SystemStatus>; setSystemStatus: (s: Partial<SystemStatus>) => void };
  /** The signed-in user and the space shown now; undefined while nobody is signed in. */
  owner: () => UploadOwner | undefined;
  /** The service API client. */
  service: { post: <T>(path: string, body?: unknown) => Promise<T>; get: <T>(path: string, params?: Record<string, unknown>) => Promise<T> };
  /** Reloads the library's assets. */
  refetchAssets: () => void;
  hasUploadFilePermission: (folderId: string) => Promise<boolean>;
  hasUploadFolderPermission: (folderId: string) => Promise<boolean>;
}

let env: UploadEnv | undefined;

export function setUploadEnv(next: UploadEnv): void {
  env = next;
}

export function uploadEnv(): UploadEnv {
  if (!env) throw new Error('upload feature used before it was wired');
  return env;
}

export const uploadingTaskNum = (s: { systemStatus?: Partial<SystemStatus> }) =>
  (s.systemStatus?.activeTasks ?? 0) + (s.systemStatus?.pendingTasks ?? 0);
