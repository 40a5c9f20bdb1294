// The status a folder row shows from the states of the files below it.
import type { RowStatus } from './uploadSlice';

export type StatusCounts = Record<RowStatus, number>;

export const noCounts = (): StatusCounts => ({ pending: 0, uploading: 0, paused: 0, completed: 0, error: 0, canceled: 0 });

/**
 * `entries` is every file below the folder plus its empty folders, which count completed. A folder whose
 * files are partly done and partly still to go, none failed, is uploading: small files finish between
 * two looks, so no file need be seen uploading. One whose files left are all paused is paused. One with
 * failed (or cancelled) files and nothing left to run has ended: it reads failed, so its Retry shows.
 */
export function folderStatusOf(counts: StatusCounts, entries: number): RowStatus {
  const { completed, uploading, paused, pending, error } = counts;
  if (entries === 0 || completed === entries) return 'completed';
  if (uploading > 0) return 'uploading';
  if (paused === entries) return 'paused';
  if (pending === entries) return 'pending';
  if (error === entries) return 'error';
  if (error + counts.canceled > 0 && uploading + paused + pending === 0) return 'error';
  if (error === 0 && completed > 0 && pending > 0) return 'uploading';
  if (error === 0 && pending === 0 && paused > 0) return 'paused';
  return 'pending';
}

/** `folderStatusOf` of a list of statuses (one per file or subfolder). */
export function aggregateFolderStatus(statuses: RowStatus[]): RowStatus {
  const counts = noCounts();
  for (const s of statuses) counts[s] += 1;
  return folderStatusOf(counts, statuses.length);
}
