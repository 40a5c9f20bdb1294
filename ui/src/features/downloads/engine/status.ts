// The engine's status texts shaped into the records the interface uses.

export const DownloadStatus = {
  Active: 'active',
  Waiting: 'waiting',
  Paused: 'paused',
  Error: 'error',
  Complete: 'complete',
  Removed: 'removed',
} as const;
export type DownloadStatus = (typeof DownloadStatus)[keyof typeof DownloadStatus];

export const statusKeys = ['gid', 'status', 'totalLength', 'completedLength', 'downloadSpeed', 'errorMessage'];

export interface DownloadStatusInfo {
  gid: string;
  status: DownloadStatus;
  progress: number;
  downloadSpeed: number;
  totalLength: number;
  completedLength: number;
  errorMessage?: string;
}

export interface GlobalStat {
  numActive: string;
  numWaiting: string;
  numStopped: string;
  numStoppedTotal: string;
  downloadSpeed: string;
  uploadSpeed: string;
  [key: string]: unknown;
}

export interface DownloadStatusWatch {
  active: string[];
  paused: string[];
  /** Bytes left of the active downloads and of the waiting ones read. */
  remainingSize: number;
  globalStat: GlobalStat;
  /** Waiting and paused entries read (the engine gives at most a page of them), the waiting among them and their bytes left. */
  waitingRead?: number;
  waitingCounted?: number;
  waitingLeft?: number;
}

/** The leading integer of an engine text (or a number); 0 when there is none. */
export function engineNumber(value: unknown): number {
  if (typeof value === 'number') return Number.isFinite(value) ? Math.trunc(value) : 0;
  const n = Number.parseInt(String(value ?? ''), 10);
  return Number.isFinite(n) ? n : 0;
}

/** An engine status object, a multicall fault ({code, message}) or no value, as a status record. */
export function formatDownloadStatus(status: unknown): DownloadStatusInfo {
  if (status === undefined || status === null || typeof status !== 'object' || 'code' in status) {
    const message = status && typeof status === 'object' ? (status as { message?: unknown }).message : undefined;
    return {
      gid: '',
      status: DownloadStatus.Removed,
      progress: 0,
      downloadSpeed: 0,
      totalLength: 0,
      completedLength: 0,
      errorMessage: message === undefined ? undefined : String(message),
    };
  }
  const s = status as Record<string, unknown>;
  const totalLength = engineNumber(s.totalLength);
  const completedLength = engineNumber(s.completedLength);
  const progress = totalLength === 0 ? 0 : Math.min(100, Math.round((completedLength / totalLength) * 10000) / 100);
  return {
    gid: typeof s.gid === 'string' ? s.gid : '',
    status: s.status as DownloadStatus,
    progress,
    downloadSpeed: engineNumber(s.downloadSpeed),
    totalLength,
    completedLength,
    errorMessage: typeof s.errorMessage === 'string' ? s.errorMessage : undefined,
  };
}

/** A multicall entry: a one-element list holding the value, or a fault object. */
export function callValue(entry: unknown): unknown {
  return Array.isArray(entry) ? entry[0] : entry;
}
