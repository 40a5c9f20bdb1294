// The records of the transfer lists (the shapes written to the store file) and the read-only helpers
// over them: tree walks and the indexes by id the lists look records up with.
//
// The indexes are built once per list (keyed by the list's identity, which every change replaces), so a
// render looks a record up in O(1) instead of searching the list once per row.

/** Who started an upload: a row never registers into another account or space. */
export interface UploadOwner {
  userId: string;
  spaceId: string;
}

/** One node of a local tree chosen for upload. */
export interface UploadTaskNode {
  id: string;
  name: string;
  type: 'file' | 'folder';
  path: string;
  size: number;
  /** Files only: without the dot; absent when the file has none. */
  extension?: string;
  /** Folders only. */
  children?: UploadTaskNode[];
  /** Top node only, when a target cloud folder was chosen. */
  remoteFolderId?: string;
  /** Files only, once the core created the upload task. */
  taskId?: string;
  /** Top node only. */
  owner?: UploadOwner;
  /** Files only: retried after its first outcome was counted in the batch; never counted again. */
  counted?: boolean;
}

export interface UploadErrorInfo {
  id: string;
  message: string;
}

export interface UploadedFolderInfo {
  id: string;
  remoteId: string | number;
}

export interface UploadFinishedInfo {
  id: string;
  finishedTime: number;
  totalLength: number;
  /** Files only: the registered asset's id. */
  _id?: string;
}

/** A library file sent to the download engine (top level, or inside a folder entry's `assets`). */
export interface DownloadFileEntry {
  /** Top level: a fresh UUID; inside a folder entry: the asset id. */
  id: string;
  _id: string;
  name: string;
  type: 'file';
  previewUrl?: string;
  downloadUrl?: string;
  extension?: string;
  size?: number;
  folderRoleId?: number | null;
  groupId?: number | string | null;
  groupMaterialTotal?: number | null;
  /** The download engine's id of this download. */
  gid?: string;
  /** Local file path. */
  path?: string;
  finalFileName?: string;
  [field: string]: unknown;
}

/** A library folder sent to the download engine. */
export interface DownloadFolderEntry {
  id: string;
  /** The cloud folder id. */
  _id: string;
  name: string;
  /** The local folder. */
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
  errorInfo?: unknown;
  [field: string]: unknown;
}

export interface DownloadFinishedTaskFolderInfo {
  id: string | number;
  finishedTime: number;
}

export interface TransferData {
  downloadTasks: DownloadTaskEntry[];
  downloadFinishedTaskFolderInfos: DownloadFinishedTaskFolderInfo[];
  downloadFinishedTaskInfos: DownloadFinishedTaskInfo[];
  lastDownloadFolderPath: string;
  uploadTasks: UploadTaskNode[];
  uploadError: UploadErrorInfo[];
  uploadedFolderInfo: UploadedFolderInfo[];
  totalUploadTasks: number;
  completedUploadTaskNum: number;
  uploadFinishedInfos: UploadFinishedInfo[];
  errorTasks: { id: string; [field: string]: unknown }[];
}

export const initialTransferData = (): TransferData => ({
  downloadTasks: [],
  downloadFinishedTaskFolderInfos: [],
  downloadFinishedTaskInfos: [],
  lastDownloadFolderPath: '',
  uploadTasks: [],
  uploadError: [],
  uploadedFolderInfo: [],
  totalUploadTasks: 0,
  completedUploadTaskNum: 0,
  uploadFinishedInfos: [],
  errorTasks: [],
});

export const DATA_KEYS = Object.keys(initialTransferData()) as (keyof TransferData)[];

// ---- tree helpers ------------------------------------------------------------------------------------

/** Every node of the forest, depth first in list order. */
export function* walkUploadNodes(nodes: UploadTaskNode[]): Generator<UploadTaskNode> {
  for (const node of nodes) {
    yield node;
    if (node.children) yield* walkUploadNodes(node.children);
  }
}

/** The file nodes below (or being) `node`, depth first. */
export function uploadFilesOf(node: UploadTaskNode): UploadTaskNode[] {
  if (node.type === 'file') return [node];
  const out: UploadTaskNode[] = [];
  const visit = (n: UploadTaskNode) => {
    if (n.type === 'file') out.push(n);
    for (const c of n.children ?? []) visit(c);
  };
  visit(node);
  return out;
}

/** The `gid`s of every file entry below a download folder entry, at any depth. */
export function downloadGidsOf(folder: DownloadFolderEntry): string[] {
  let gids = treeGids.get(folder);
  if (!gids) {
    const own = (folder.assets ?? []).map((a) => a.gid).filter((g): g is string => typeof g === 'string');
    gids = [...own, ...(folder.subfolders ?? []).flatMap(downloadGidsOf)];
    treeGids.set(folder, gids);
  }
  return gids;
}

// Entries are never changed in place (a change makes a new object), so a tree's gids are kept per object.
const treeGids = new WeakMap<DownloadFolderEntry, string[]>();

// ---- indexes -----------------------------------------------------------------------------------------

const indexes = new WeakMap<object, Map<string, unknown>>();
/** Per key function: the list indexed last, whose index a list that only appends to it takes over. */
const latest = new WeakMap<object, { list: readonly unknown[]; index: Map<string, unknown> }>();

/**
 * The list's entries by key; the first entry of a key wins, as a search from the front would find it.
 * A list that holds the last indexed one's entries, unchanged, followed by new ones (records appended)
 * extends that index instead of building one anew.
 */
export function indexBy<T>(list: readonly T[], key: (entry: T) => string): ReadonlyMap<string, T> {
  let index = indexes.get(list) as Map<string, T> | undefined;
  if (index) return index;
  const last = latest.get(key) as { list: readonly T[]; index: Map<string, T> } | undefined;
  let from = 0;
  if (last && last.list.length <= list.length && last.list.every((e, i) => e === list[i])) {
    index = last.index;
    from = last.list.length;
    // The older list no longer owns this index (it would see the new keys).
    indexes.delete(last.list);
  } else index = new Map();
  for (let i = from; i < list.length; i += 1) {
    const k = key(list[i]);
    if (!index.has(k)) index.set(k, list[i]);
  }
  indexes.set(list, index);
  latest.set(key, { list, index });
  return index;
}

const byGid = (f: DownloadFinishedTaskInfo) => f.gid;
const byFolderId = (f: DownloadFinishedTaskFolderInfo) => String(f.id);
// One key function per list: the index a list extends is kept per key function.
const byFinishedId = (f: UploadFinishedInfo) => f.id;
const byFolderInfoId = (f: UploadedFolderInfo) => f.id;
const byErrorId = (e: UploadErrorInfo) => e.id;

type DownloadRecords = Pick<TransferData, 'downloadFinishedTaskInfos' | 'downloadFinishedTaskFolderInfos'>;

/** Finished download records by gid. */
export const finishedByGid = (data: Pick<TransferData, 'downloadFinishedTaskInfos'>) =>
  indexBy(data.downloadFinishedTaskInfos, byGid);
/** Finished download folder records by id (as text). */
export const finishedFolderById = (data: Pick<TransferData, 'downloadFinishedTaskFolderInfos'>) =>
  indexBy(data.downloadFinishedTaskFolderInfos, byFolderId);
/** Finished upload records by row id. */
export const uploadFinishedById = (data: Pick<TransferData, 'uploadFinishedInfos'>) => indexBy<UploadFinishedInfo>(data.uploadFinishedInfos, byFinishedId);
/** Created cloud folders by row id. */
export const uploadedFolderById = (data: Pick<TransferData, 'uploadedFolderInfo'>) => indexBy<UploadedFolderInfo>(data.uploadedFolderInfo, byFolderInfoId);
/** Failure records by node id. */
export const uploadErrorById = (data: Pick<TransferData, 'uploadError'>) => indexBy<UploadErrorInfo>(data.uploadError, byErrorId);

/** A download entry is finished when its gid (file) or its id (folder) is recorded as finished. */
export function isDownloadEntryFinished(entry: DownloadTaskEntry, data: DownloadRecords): boolean {
  if (isFolderEntry(entry)) return finishedFolderById(data).has(String(entry.id));
  return entry.gid !== undefined && finishedByGid(data).has(entry.gid);
}


export const isFolderEntry = (e: DownloadTaskEntry): e is DownloadFolderEntry => e.type === 'folder';
