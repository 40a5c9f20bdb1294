// `transferStore`: the persisted transfer lists of one space (uploads and downloads, their finished
// and error records, the upload counters).
//
// Ownership: this file lives in src/stores/ because the upload feature, the download feature and the
// transfer page all read and change it, and features never import each other. The record shapes and
// the actions below are the shared contract; feature-specific logic (which action to call when) stays
// in the features. Change the shape here only, and only with both features in mind.
//
// Persistence: the whole data state goes to the store file "persist-" + space id + ".json" under the
// key "persist" (see TransferStoreFile). Writes are coalesced to one per 5 s, plus one at page unload;
// nothing is written before the stored state has been loaded, so an early change can never replace
// the file with a near-empty state.
import { useStore } from 'zustand';
import { createStore, type StoreApi } from 'zustand/vanilla';
import { store as shellStore } from '../platform/shell';

// ---- records -------------------------------------------------------------------------------------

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

const DATA_KEYS = Object.keys(initialTransferData()) as (keyof TransferData)[];

export interface TransferActions {
  setLastDownloadFolderPath: (path: string) => void;
  addDownloadTask: (entry: DownloadTaskEntry | DownloadTaskEntry[]) => void;
  removeDownloadTask: (id: string) => void;
  removeDownloadItem: (id: string, type: 'file' | 'folder') => void;
  updateDownloadTaskGid: (updates: { id: string; gid: string }[]) => void;
  removeUnfinishedDownloadTask: () => void;
  clearDownloadTasks: () => void;
  addUploadTask: (node: UploadTaskNode) => void;
  removeUploadTaskById: (id: string) => void;
  updateUploadTaskById: (id: string, fields: Partial<UploadTaskNode>) => void;
  clearUploadTasks: () => void;
  setUploadError: (id: string, message: string) => void;
  removeUploadError: (id: string) => void;
  clearUploadError: () => void;
  addUploadedFolderInfo: (info: UploadedFolderInfo) => void;
  removeUploadedFolderInfoById: (id: string) => void;
  clearUploadedFolderInfos: () => void;
  setTotalUploadTasks: (n: number) => void;
  totalUploadTasksPlus: (n?: number) => void;
  totalUploadTasksMinus: (n?: number) => void;
  resetTotalUploadTasks: () => void;
  completedUploadTaskNumPlus: (n?: number) => void;
  completedUploadTaskNumMinus: (n?: number) => void;
  restCompletedUploadTaskNum: () => void;
  restUploadTaskNum: () => void;
  addUploadFinishedInfos: (infos: UploadFinishedInfo[]) => void;
  updateUploadFinishedRemoteFileId: (id: string, remoteId: string) => void;
  removeUploadFinishedInfo: (id: string | string[]) => void;
  addDownloadFinishedTaskInfos: (infos: DownloadFinishedTaskInfo[]) => void;
  addDownloadFinishedTaskInfo: (info: DownloadFinishedTaskInfo) => void;
  addDownloadFinishedTaskFolderInfos: (infos: DownloadFinishedTaskFolderInfo[]) => void;
  removeDownloadFinishedTaskInfo: (gid: string | string[]) => void;
  removeDownloadFinishedTaskFolderInfo: (id: string | number | (string | number)[]) => void;
  clearUploadFinishedInfos: () => void;
  clearDownloadFinishedTaskInfos: () => void;
  clearDownloadFinishedTaskFolderInfos: () => void;
  addErrorTask: (entry: { id: string; [field: string]: unknown }) => void;
  removeErrorTask: (id: string) => void;
}

export type TransferState = TransferData & TransferActions;

// ---- tree helpers (shared by the actions and the readers) --------------------------------------

/** Every node of the forest, depth first in list order. */
export function* walkUploadNodes(nodes: UploadTaskNode[]): Generator<UploadTaskNode> {
  for (const node of nodes) {
    yield node;
    if (node.children) yield* walkUploadNodes(node.children);
  }
}

/** The file nodes below (or being) `node`, depth first. */
export function uploadFilesOf(node: UploadTaskNode): UploadTaskNode[] {
  return [...walkUploadNodes([node])].filter((n) => n.type === 'file');
}

function withoutUploadNode(nodes: UploadTaskNode[], id: string): UploadTaskNode[] {
  return nodes
    .filter((n) => n.id !== id)
    .map((n) => (n.children ? { ...n, children: withoutUploadNode(n.children, id) } : n));
}

function updatedUploadNode(nodes: UploadTaskNode[], id: string, fields: Partial<UploadTaskNode>): UploadTaskNode[] {
  let done = false;
  const visit = (list: UploadTaskNode[]): UploadTaskNode[] =>
    list.map((n) => {
      if (done) return n;
      if (n.id === id) {
        done = true;
        return { ...n, ...fields };
      }
      return n.children ? { ...n, children: visit(n.children) } : n;
    });
  return visit(nodes);
}

const isFolderEntry = (e: DownloadTaskEntry): e is DownloadFolderEntry => e.type === 'folder';

function withoutDownloadFile(entries: DownloadTaskEntry[], id: string): DownloadTaskEntry[] {
  return entries
    .filter((e) => isFolderEntry(e) || e.id !== id)
    .map((e) => (isFolderEntry(e) ? withoutFileInFolder(e, id) : e));
}

function withoutFileInFolder(folder: DownloadFolderEntry, id: string): DownloadFolderEntry {
  return {
    ...folder,
    assets: (folder.assets ?? []).filter((a) => a.id !== id),
    subfolders: (folder.subfolders ?? []).map((f) => withoutFileInFolder(f, id)),
  };
}

function withoutDownloadFolder(entries: DownloadTaskEntry[], id: string): DownloadTaskEntry[] {
  const strip = (folder: DownloadFolderEntry): DownloadFolderEntry => ({
    ...folder,
    subfolders: (folder.subfolders ?? []).filter((f) => f.id !== id).map(strip),
  });
  return entries.filter((e) => !(isFolderEntry(e) && e.id === id)).map((e) => (isFolderEntry(e) ? strip(e) : e));
}

function withGids(entries: DownloadTaskEntry[], gids: Map<string, string>): DownloadTaskEntry[] {
  const file = (e: DownloadFileEntry): DownloadFileEntry => (gids.has(e.id) ? { ...e, gid: gids.get(e.id) } : e);
  const folder = (f: DownloadFolderEntry): DownloadFolderEntry => ({
    ...f,
    assets: (f.assets ?? []).map(file),
    subfolders: (f.subfolders ?? []).map(folder),
  });
  return entries.map((e) => (isFolderEntry(e) ? folder(e) : file(e)));
}

/** The `gid`s of every file entry below a download folder entry, at any depth. */
export function downloadGidsOf(folder: DownloadFolderEntry): string[] {
  const own = (folder.assets ?? []).map((a) => a.gid).filter((g): g is string => typeof g === 'string');
  return [...own, ...(folder.subfolders ?? []).flatMap(downloadGidsOf)];
}

/** A download entry is finished when its gid (file) or its id (folder) is recorded as finished. */
export function isDownloadEntryFinished(entry: DownloadTaskEntry, data: Pick<TransferData, 'downloadFinishedTaskInfos' | 'downloadFinishedTaskFolderInfos'>): boolean {
  if (isFolderEntry(entry)) return data.downloadFinishedTaskFolderInfos.some((f) => String(f.id) === String(entry.id));
  return entry.gid !== undefined && data.downloadFinishedTaskInfos.some((f) => f.gid === entry.gid);
}

const asList = <T,>(v: T | T[]): T[] => (Array.isArray(v) ? v : [v]);

// ---- the store -------------------------------------------------------------------------------------

export function createTransferStore(initial: Partial<TransferData> = {}): StoreApi<TransferState> {
  return createStore<TransferState>()((set, get) => ({
    ...initialTransferData(),
    ...initial,
    setLastDownloadFolderPath: (lastDownloadFolderPath) => set({ lastDownloadFolderPath }),
    addDownloadTask: (entry) => set({ downloadTasks: [...get().downloadTasks, ...asList(entry)] }),
    removeDownloadTask: (id) => set({ downloadTasks: get().downloadTasks.filter((e) => e.id !== id) }),
    removeDownloadItem: (id, type) =>
      set({
        downloadTasks: type === 'file' ? withoutDownloadFile(get().downloadTasks, id) : withoutDownloadFolder(get().downloadTasks, id),
      }),
    updateDownloadTaskGid: (updates) =>
      set({ downloadTasks: withGids(get().downloadTasks, new Map(updates.map((u) => [u.id, u.gid]))) }),
    removeUnfinishedDownloadTask: () => set({ downloadTasks: get().downloadTasks.filter((e) => isDownloadEntryFinished(e, get())) }),
    clearDownloadTasks: () => set({ downloadTasks: [] }),
    addUploadTask: (node) => set({ uploadTasks: [...get().uploadTasks, node] }),
    removeUploadTaskById: (id) => set({ uploadTasks: withoutUploadNode(get().uploadTasks, id) }),
    updateUploadTaskById: (id, fields) => set({ uploadTasks: updatedUploadNode(get().uploadTasks, id, fields) }),
    clearUploadTasks: () => set({ uploadTasks: [] }),
    setUploadError: (id, message) => {
      const list = get().uploadError;
      set({
        uploadError: list.some((e) => e.id === id) ? list.map((e) => (e.id === id ? { id, message } : e)) : [...list, { id, message }],
      });
    },
    removeUploadError: (id) => set({ uploadError: get().uploadError.filter((e) => e.id !== id) }),
    clearUploadError: () => set({ uploadError: [] }),
    addUploadedFolderInfo: (info) => set({ uploadedFolderInfo: [...get().uploadedFolderInfo, info] }),
    removeUploadedFolderInfoById: (id) => set({ uploadedFolderInfo: get().uploadedFolderInfo.filter((f) => f.id !== id) }),
    clearUploadedFolderInfos: () => set({ uploadedFolderInfo: [] }),
    setTotalUploadTasks: (totalUploadTasks) => set({ totalUploadTasks }),
    totalUploadTasksPlus: (n = 1) => set({ totalUploadTasks: get().totalUploadTasks + n }),
    totalUploadTasksMinus: (n = 1) => set({ totalUploadTasks: Math.max(0, get().totalUploadTasks - n) }),
    resetTotalUploadTasks: () => set({ totalUploadTasks: 0 }),
    completedUploadTaskNumPlus: (n = 1) => set({ completedUploadTaskNum: get().completedUploadTaskNum + n }),
    completedUploadTaskNumMinus: (n = 1) => set({ completedUploadTaskNum: Math.max(0, get().completedUploadTaskNum - n) }),
    restCompletedUploadTaskNum: () => set({ completedUploadTaskNum: 0 }),
    restUploadTaskNum: () => set({ totalUploadTasks: 0, completedUploadTaskNum: 0 }),
    addUploadFinishedInfos: (infos) => {
      const list = [...get().uploadFinishedInfos];
      for (const info of infos) {
        const at = list.findIndex((f) => f.id === info.id);
        if (at >= 0) list[at] = info;
        else list.push(info);
      }
      set({ uploadFinishedInfos: list });
    },
    updateUploadFinishedRemoteFileId: (id, remoteId) =>
      set({ uploadFinishedInfos: get().uploadFinishedInfos.map((f) => (f.id === id ? { ...f, _id: remoteId } : f)) }),
    removeUploadFinishedInfo: (id) => {
      const ids = new Set(asList(id));
      set({ uploadFinishedInfos: get().uploadFinishedInfos.filter((f) => !ids.has(f.id)) });
    },
    addDownloadFinishedTaskInfos: (infos) => set({ downloadFinishedTaskInfos: [...get().downloadFinishedTaskInfos, ...infos] }),
    addDownloadFinishedTaskInfo: (info) => {
      const list = get().downloadFinishedTaskInfos;
      set({
        downloadFinishedTaskInfos: list.some((f) => f.gid === info.gid)
          ? list.map((f) => (f.gid === info.gid ? { ...f, ...info } : f))
          : [...list, info],
      });
    },
    addDownloadFinishedTaskFolderInfos: (infos) =>
      set({ downloadFinishedTaskFolderInfos: [...get().downloadFinishedTaskFolderInfos, ...infos] }),
    removeDownloadFinishedTaskInfo: (gid) => {
      const gids = new Set(asList(gid));
      set({ downloadFinishedTaskInfos: get().downloadFinishedTaskInfos.filter((f) => !gids.has(f.gid)) });
    },
    removeDownloadFinishedTaskFolderInfo: (id) => {
      const ids = new Set(asList(id).map(String));
      set({ downloadFinishedTaskFolderInfos: get().downloadFinishedTaskFolderInfos.filter((f) => !ids.has(String(f.id))) });
    },
    clearUploadFinishedInfos: () => set({ uploadFinishedInfos: [] }),
    clearDownloadFinishedTaskInfos: () => set({ downloadFinishedTaskInfos: [] }),
    clearDownloadFinishedTaskFolderInfos: () => set({ downloadFinishedTaskFolderInfos: [] }),
    addErrorTask: (entry) => set({ errorTasks: [...get().errorTasks, entry] }),
    removeErrorTask: (id) => set({ errorTasks: get().errorTasks.filter((e) => e.id !== id) }),
  }));
}

/** The data part of a state (what is written to the file). */
export function dataOf(state: TransferData): TransferData {
  const out = {} as Record<string, unknown>;
  for (const key of DATA_KEYS) out[key] = state[key];
  return out as unknown as TransferData;
}

const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

/**
 * The load merge: objects merged key by key, lists concatenated (current entries first), anything
 * else the stored value.
 */
export function deepMerge(current: unknown, stored: unknown): unknown {
  if (Array.isArray(current) && Array.isArray(stored)) return [...current, ...stored];
  if (isPlainObject(current) && isPlainObject(stored)) {
    const out: Record<string, unknown> = { ...current };
    for (const [key, value] of Object.entries(stored)) out[key] = key in current ? deepMerge(current[key], value) : value;
    return out;
  }
  return stored;
}

// ---- the store file --------------------------------------------------------------------------------

export const PERSIST_KEY = 'persist';
export const SAVE_INTERVAL_MS = 5000;

/** The store-file operations the adapter needs (the shell's store component). */
export interface StoreFileApi {
  load: (file: string) => Promise<unknown>;
  get: (file: string, key: string) => Promise<unknown>;
  set: (file: string, key: string, value: unknown) => Promise<unknown>;
  delete: (file: string, key: string) => Promise<unknown>;
}

const describe = (e: unknown) => (e instanceof Error ? e.message : String(e));

/**
 * One store file. The shell writes a file at every set, so the adapter keeps the latest value of each
 * key in memory and hands it to the shell at most once per interval and at page unload.
 */
export class TransferStoreFile {
  pendingChanges = false;
  initialized = false;
  private opening: Promise<void> | null = null;
  private timer: ReturnType<typeof setInterval> | undefined;
  private readonly latest = new Map<string, unknown>();
  private saving: Promise<void> = Promise.resolve();
  private readonly beforeUnloadHandler = () => {
    this.stopTimer();
    void this.scheduleSave();
  };

  constructor(
    readonly storePath: string,
    private readonly api: StoreFileApi = shellStore,
    readonly saveInterval = SAVE_INTERVAL_MS,
  ) {}

  /** Opens the file, starts the save timer and the unload handler. */
  async init(): Promise<void> {
    if (this.initialized) await this.cleanup();
    await this.open();
    this.pendingChanges = false;
    this.stopTimer();
    this.timer = setInterval(() => void this.scheduleSave(), this.saveInterval);
    if (typeof window !== 'undefined') window.addEventListener('beforeunload', this.beforeUnloadHandler);
    this.initialized = true;
  }

  /** Opened once; callers arriving meanwhile wait for the same opening. A failure lets the next call try again. */
  private open(): Promise<void> {
    if (!this.opening) {
      this.opening = this.api.load(this.storePath).then(
        () => undefined,
        (error: unknown) => {
          this.opening = null;
          throw error;
        },
      );
    }
    return this.opening;
  }

  /** The stored value, or null when absent or empty. */
  async getItem(key: string): Promise<unknown> {
    try {
      await this.open();
      const value = this.latest.has(key) ? this.latest.get(key) : await this.api.get(this.storePath, key);
      if (value === null || value === undefined || value === '') return null;
      if (isPlainObject(value) && Object.keys(value).length === 0) return null;
      return value;
    } catch (error) {
      console.error(`Error getting ${key} from store:`, describe(error));
      return null;
    }
  }

  /** Keeps the value for the next save (at once, so changes are kept in the order they were made). */
  async setItem(key: string, value: unknown): Promise<void> {
    this.latest.set(key, value);
    this.pendingChanges = true;
    try {
      await this.open();
    } catch (error) {
      console.error(`Error setting ${key} in store:`, describe(error));
    }
  }

  async removeItem(key: string): Promise<void> {
    try {
      await this.open();
      this.latest.delete(key);
      await this.api.delete(this.storePath, key);
    } catch (error) {
      console.error(`Error removing ${key} from store:`, describe(error));
    }
  }

  /** Writes the pending values; saves run one after another so the file ends with the last state. */
  scheduleSave(): Promise<void> {
    if (!this.pendingChanges) return this.saving;
    this.pendingChanges = false;
    const values = [...this.latest];
    this.saving = this.saving.then(async () => {
      try {
        await this.open();
        for (const [key, value] of values) await this.api.set(this.storePath, key, value);
      } catch (error) {
        // Kept in memory; the next tick tries again.
        console.error(`Error saving ${this.storePath}:`, describe(error));
        this.pendingChanges = true;
      }
    });
    return this.saving;
  }

  /** Stops the timer and the unload handler; writes what is pending. */
  async cleanup(): Promise<void> {
    this.stopTimer();
    if (typeof window !== 'undefined') window.removeEventListener('beforeunload', this.beforeUnloadHandler);
    this.initialized = false;
    await this.scheduleSave();
  }

  private stopTimer(): void {
    if (this.timer !== undefined) clearInterval(this.timer);
    this.timer = undefined;
  }
}

/**
 * The store bound to its file. Until the file's state has been loaded no write is issued; changes made
 * meanwhile are merged under the stored state (lists: current entries first) and written afterwards.
 */
export class PersistedTransferStore {
  readonly store: StoreApi<TransferState>;
  private file: TransferStoreFile | null = null;
  private hydrated = false;
  private generation = 0;

  constructor(
    private readonly api: StoreFileApi = shellStore,
    private readonly saveInterval = SAVE_INTERVAL_MS,
  ) {
    this.store = createTransferStore();
    this.store.subscribe((state) => {
      if (this.hydrated && this.file) void this.file.setItem(PERSIST_KEY, dataOf(state));
    });
  }

  get fileName(): string | null {
    return this.file?.storePath ?? null;
  }

  get isHydrated(): boolean {
    return this.hydrated;
  }

  /** Start-up: opens `fileName` and deep-merges its stored state over the current one. */
  async start(fileName: string): Promise<void> {
    await this.attach(fileName, (current, stored) => deepMerge(current, stored) as TransferData);
  }

  /** Space switch: the new file's state over the initial state; nothing of the previous space stays. */
  async switchTo(fileName: string): Promise<void> {
    await this.attach(fileName, (_current, stored) => deepMerge(initialTransferData(), stored) as TransferData, true);
  }

  private async attach(fileName: string, merge: (current: TransferData, stored: unknown) => TransferData, reset = false): Promise<void> {
    const generation = ++this.generation;
    const previous = this.file;
    this.hydrated = false;
    const file = new TransferStoreFile(fileName, this.api, this.saveInterval);
    this.file = file;
    // The previous file is no longer written to; what it still holds goes to its own file now.
    if (previous) await previous.cleanup();
    if (reset) this.store.setState(initialTransferData());
    try {
      await file.init();
    } catch (error) {
      console.error(`Error opening ${fileName}:`, describe(error));
    }
    const stored = await file.getItem(PERSIST_KEY);
    if (generation !== this.generation) return;
    const current = dataOf(this.store.getState());
    const changedMeanwhile = JSON.stringify(current) !== JSON.stringify(initialTransferData());
    if (isPlainObject(stored) || reset) {
      this.store.setState(isPlainObject(stored) ? merge(current, stored) : initialTransferData());
    }
    this.hydrated = true;
    // Changes made before the load are written with the merged state at the next save.
    if (changedMeanwhile && !reset) await file.setItem(PERSIST_KEY, dataOf(this.store.getState()));
  }

  /** Writes pending changes at once (tests and page teardown). */
  async flush(): Promise<void> {
    await this.file?.scheduleSave();
  }

  async stop(): Promise<void> {
    await this.file?.cleanup();
  }
}

/** "persist-" + id + ".json"; ids outside [0-9A-Za-z_-]{0,64} use "0". */
export function transferStoreFileName(orgId: unknown): string {
  const id = typeof orgId === 'number' && Number.isInteger(orgId) && orgId >= 0 ? String(orgId) : orgId;
  return `persist-${typeof id === 'string' && /^[0-9A-Za-z_-]{0,64}$/.test(id) && id !== '' ? id : '0'}.json`;
}

export const persistedTransferStore = new PersistedTransferStore();

/** The interface's one `transferStore` (vanilla API: getState, setState, subscribe). */
export const transferStore = persistedTransferStore.store;

/** Start-up: "init orgId" and the load of the space's file. */
export function initTransferStore(orgId: unknown): Promise<void> {
  console.log('init orgId', orgId);
  return persistedTransferStore.start(transferStoreFileName(orgId));
}

/** Resolves when the space's file is open and its content has replaced the lists. */
export function switchTransferStoreFile(orgId: string): Promise<void> {
  const name = transferStoreFileName(orgId);
  console.log('id', orgId);
  console.log('new persist path', name);
  return persistedTransferStore.switchTo(name);
}

/** React hook over `transferStore`. */
export function useTransferStore<T>(pick: (s: TransferState) => T): T {
  return useStore(transferStore, pick);
}
