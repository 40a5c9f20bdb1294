// What the download list shows for a row: its status, the aggregate of a folder row, and the folder
// rows that have just finished.
import type { DownloadFinishedTaskFolderInfo, DownloadFinishedTaskInfo } from '../../../stores/transferStore';
import type { DownloadStatusInfo } from '../engine/status';
import { fileEntriesOf, gidsOfEntry } from '../flow/types';
import type { DownloadRow } from './downloadSlice';

/** Anything that answers whether a gid is in it (a set of gids, the finished records by gid). */
export interface GidLookup {
  has: (gid: string) => boolean;
}

const sets = new WeakMap<readonly string[], ReadonlySet<string>>();
/** The list as a set, made once per list. */
export function gidSet(list: readonly string[]): ReadonlySet<string> {
  let set = sets.get(list);
  if (!set) {
    set = new Set(list);
    sets.set(list, set);
  }
  return set;
}

/** The status the list shows and acts on; none while the row has no progress record. */
export function downloadRowStatus(row: DownloadRow, paused: readonly string[], record: DownloadStatusInfo | undefined, finished: GidLookup): string | undefined {
  const pausedSet = gidSet(paused);
  if (row.type === 'file') return row.gid && pausedSet.has(row.gid) ? 'paused' : record?.status;
  const open = gidsOfEntry(row).filter((g) => !finished.has(g));
  return open.every((g) => pausedSet.has(g)) ? 'paused' : record?.status;
}

/** Bytes of a folder's files that are recorded as finished. */
export function finishedBytesOf(row: DownloadRow, finished: GidLookup): number {
  return fileEntriesOf(row).reduce((sum, f) => sum + (f.gid && finished.has(f.gid) ? (f.size ?? 0) : 0), 0);
}

/** A folder row's record from the answers for its active files. */
export function folderRecord(row: DownloadRow, answers: DownloadStatusInfo[], finishedBytes: number): DownloadStatusInfo {
  const live = answers.filter((a) => a.status !== 'removed');
  const completedLength = finishedBytes + live.reduce((s, a) => s + a.completedLength, 0);
  const totalLength = row.size ?? 0;
  return {
    gid: '',
    status: answers.length > 0 && answers.every((a) => a.status === 'complete') ? 'complete' : 'active',
    progress: totalLength === 0 ? 0 : (completedLength / totalLength) * 100,
    downloadSpeed: live.reduce((s, a) => s + a.downloadSpeed, 0),
    totalLength,
    completedLength,
  };
}

/**
 * Folder rows not yet recorded whose downloads all have a finished record (a failure counts; a folder
 * without downloads counts at once), with the latest finishing time of their files, or `now`.
 */
export function newlyFinishedFolders(
  rows: DownloadRow[],
  infos: DownloadFinishedTaskInfo[],
  folderInfos: DownloadFinishedTaskFolderInfo[],
  now: number,
): DownloadFinishedTaskFolderInfo[] {
  const recorded = new Set(folderInfos.map((f) => String(f.id)));
  const timeOf = new Map<string, number>();
  for (const i of infos) timeOf.set(i.gid, Math.max(timeOf.get(i.gid) ?? 0, i.finishedTime ?? 0));
  const out: DownloadFinishedTaskFolderInfo[] = [];
  for (const row of rows) {
    if (row.type !== 'folder' || recorded.has(String(row.id))) continue;
    const gids = gidsOfEntry(row);
    if (!gids.every((g) => timeOf.has(g))) continue;
    const latest = gids.reduce((m, g) => Math.max(m, timeOf.get(g) ?? 0), 0);
    out.push({ id: row.id, finishedTime: latest || now });
  }
  return out;
}
