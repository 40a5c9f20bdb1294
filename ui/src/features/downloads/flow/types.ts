// Records of the download flow: what the library hands over and what the download lists keep.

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

export interface DownloadFileEntry extends DownloadFileItem {
  id: string;
  name: string;
  finalFileName: string;
}

export interface DownloadFolderEntry {
  id: string;
  _id: string;
  name: string;
  path: string;
  size: number;
  assets: DownloadFileEntry[];
  subfolders: DownloadFolderEntry[];
  type: 'folder';
  [field: string]: unknown;
}

export type DownloadTaskEntry = DownloadFileEntry | DownloadFolderEntry;

export interface DownloadFinishedTaskInfo {
  gid: string;
  finishedTime: number;
  totalLength?: number;
  isError?: boolean;
  errorInfo?: string;
}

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

/** Every gid of an entry's tree, empty ones left out. */
export function gidsOfEntry(entry: DownloadTaskEntry): string[] {
  if (entry.type === 'file') return entry.gid ? [entry.gid] : [];
  return [...entry.assets.flatMap(gidsOfEntry), ...entry.subfolders.flatMap(gidsOfEntry)];
}
