// Records of the download flow: what the library hands over. The records the download lists keep are
// the transfer store's.
import type { DownloadFileEntry, DownloadFinishedTaskInfo, DownloadFolderEntry, DownloadTaskEntry } from '../../../stores/transferStore';

export type { DownloadFileEntry, DownloadFinishedTaskInfo, DownloadFolderEntry, DownloadTaskEntry };

export interface DownloadFileItem {
  id?: string;
  _id?: string;
  name?: string;
  type: 'file';
  previewUrl?: string;
  downloadUrl: string;
  extension?: string;
  size: number;
  folderRoleId?: number;
  groupId?: number | string | null;
  groupMaterialTotal?: number | null;
  gid: string;
  path: string;
}

export interface DownloadFolderItem {
  id: string;
  _id: string;
  type: 'folder';
  name: string;
  [field: string]: unknown;
}

export type DownloadInput = DownloadFileItem | DownloadFolderItem;

/** The persisted download lists' actions the flow uses. */
export interface DownloadLists {
  addDownloadTask: (entries: DownloadTaskEntry[]) => void;
  updateDownloadTaskGid: (updates: { id: string; gid: string }[]) => void;
  removeDownloadFinishedTaskInfo: (gids: string[]) => void;
  removeDownloadFinishedTaskFolderInfo: (ids: string[]) => void;
  addDownloadFinishedTaskInfo: (info: DownloadFinishedTaskInfo) => void;
}

export interface DownloadTraffic {
  total: number;
  remain: number;
  type: 'org' | 'user';
}

/** Every file entry of an entry's tree (the entry itself for a file). */
export function fileEntriesOf(entry: DownloadTaskEntry): DownloadFileEntry[] {
  if (entry.type === 'file') return [entry];
  return [...(entry.assets ?? []), ...(entry.subfolders ?? []).flatMap(fileEntriesOf)];
}

/**
 * The gid of a file the engine refused: its own key for its failure record, never sent to the engine
 * (the engine's gids are 16 hexadecimal digits).
 */
export const REFUSED_GID_PREFIX = 'refused-';

/** A gid the engine issued (not empty, not a refusal's key). */
export const isEngineGid = (g: unknown): g is string => typeof g === 'string' && g !== '' && !g.startsWith(REFUSED_GID_PREFIX);

const entryGids = new WeakMap<DownloadTaskEntry, string[]>();

/** Every engine gid of an entry's tree; empty ones and refusals' keys left out. Kept per entry object
 * (entries are never changed in place), so a 20,000-file folder is walked once, not at every render. */
export function gidsOfEntry(entry: DownloadTaskEntry): string[] {
  let gids = entryGids.get(entry);
  if (!gids) {
    gids = fileEntriesOf(entry)
      .map((f) => f.gid)
      .filter(isEngineGid);
    entryGids.set(entry, gids);
  }
  return gids;
}
