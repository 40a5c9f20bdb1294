// `transferStore`: the persisted transfer lists of one space (uploads and downloads, their finished
// and error records, the upload counters).
//
// Ownership: this file lives in src/stores/ because the upload feature, the download feature and the
// transfer page all read and change it, and features never import each other. The record shapes and
// the actions below are the shared contract; feature-specific logic (which action to call when) stays
// in the features. Change the shape here only, and only with both features in mind.
//
// Persistence: the whole data state goes to the store file "persist-" + space id + ".json" under the
// key "persist" (see TransferStoreFile). Writes are coalesced to one per 5 s, plus one at page unload
// and one when the program exits (the shell waits for it, see `installExitFlush`); nothing is written
// before the stored state has been loaded, so an early change can never replace the file with a
// near-empty state.
//
// Shape: the records (transferRecords.ts) are the file's lists; readers look them up through the indexes
// there, and components subscribe to the lists they show, never to the whole state. A change replaces a
// record and the lists above it, never changes one in place: the indexes and the write (which reuses the
// text of each record it encoded before, storeEncoding.ts) rely on it.
import { useStore } from 'zustand';
import { createStore, type StoreApi } from 'zustand/vanilla';
import { listen } from '../platform/events';
import { app as shellApp, store as shellStore } from '../platform/shell';
import { deepMerge, isPlainObject, PERSIST_KEY, SAVE_INTERVAL_MS, TransferStoreFile, type StoreFileApi } from './storeFile';
import {
  DATA_KEYS,
  finishedByGid,
  uploadErrorById,
  initialTransferData,
  isDownloadEntryFinished,
  isFolderEntry,
  uploadFinishedById,
  walkUploadNodes,
  type DownloadFinishedTaskFolderInfo,
  type DownloadFinishedTaskInfo,
  type DownloadFileEntry,
  type DownloadFolderEntry,
  type DownloadTaskEntry,
  type TransferData,
  type UploadedFolderInfo,
  type UploadErrorInfo,
  type UploadFinishedInfo,
  type UploadTaskNode,
} from './transferRecords';

export * from './transferRecords';
export { deepMerge, PERSIST_KEY, SAVE_INTERVAL_MS, TransferStoreFile, type StoreFileApi } from './storeFile';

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
  /** The nodes `ids` (at any depth) out of the upload list, in one change. */
  removeUploadTasksByIds: (ids: Iterable<string>) => void;
  updateUploadTaskById: (id: string, fields: Partial<UploadTaskNode>) => void;
  clearUploadTasks: () => void;
  setUploadError: (id: string, message: string) => void;
  /**
   * The failure records of many nodes in one change (a node's earlier record is replaced), with
   * `completedPlus` added to `completedUploadTaskNum` in the same change.
   */
  setUploadErrors: (entries: UploadErrorInfo[], completedPlus?: number) => void;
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
  /**
   * A registration's record, with `completedPlus` for `completedUploadTaskNum`: written together with
   * the others of the next `RECORDS_WRITE_MS` in one change, so that a stream of registrations does not
   * copy the finished list once each. Every action of this store writes the queued records first.
   */
  queueUploadFinished: (info: UploadFinishedInfo, completedPlus?: number) => void;
  /** Writes the queued records now (before reading the lists for a decision). */
  flushUploadFinished: () => void;
  /** Whether a record of row `id` is queued and not yet in the list. */
  isUploadFinishedQueued: (id: string) => boolean;
  updateUploadFinishedRemoteFileId: (id: string, remoteId: string) => void;
  removeUploadFinishedInfo: (id: string | string[]) => void;
  /** An upload node (at any depth) with every record of its tree: finished, created-folder and error records. */
  removeUploadTree: (id: string) => void;
  addDownloadFinishedTaskInfos: (infos: DownloadFinishedTaskInfo[]) => void;
  addDownloadFinishedTaskInfo: (info: DownloadFinishedTaskInfo) => void;
  /** `addDownloadFinishedTaskInfo` of each, in one change. */
  mergeDownloadFinishedTaskInfos: (infos: DownloadFinishedTaskInfo[]) => void;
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

// ---- list changes ------------------------------------------------------------------------------------

/**
 * The forest without the nodes `ids` (at any depth). Only the nodes above a removed one are copied; a
 * forest that loses nothing is answered as it is.
 */
function withoutUploadNodes(nodes: UploadTaskNode[], ids: ReadonlySet<string>): UploadTaskNode[] {
  let next: UploadTaskNode[] | undefined;
  for (let i = 0; i < nodes.length; i += 1) {
    const n = nodes[i];
    let kept: UploadTaskNode | undefined = n;
    if (ids.has(n.id)) kept = undefined;
    else if (n.children && n.children.length > 0) {
      const children = withoutUploadNodes(n.children, ids);
      if (children !== n.children) kept = { ...n, children };
    }
    if (kept === n && !next) continue;
    next ??= nodes.slice(0, i);
    if (kept) next.push(kept);
  }
  return next ?? nodes;
}

/** The error list with `entries` set: a node's record is replaced where it stands, new ones appended. */
function withErrors(list: UploadErrorInfo[], entries: UploadErrorInfo[]): UploadErrorInfo[] {
  const known = uploadErrorById({ uploadError: list });
  const replaced = new Map<string, UploadErrorInfo>();
  const added = new Map<string, UploadErrorInfo>();
  for (const e of entries) {
    const entry = { id: e.id, message: e.message };
    if (known.has(e.id)) replaced.set(e.id, entry);
    else added.set(e.id, entry);
  }
  const kept = replaced.size === 0 ? list : list.map((e) => replaced.get(e.id) ?? e);
  return added.size === 0 ? kept : kept.concat([...added.values()]);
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

const asList = <T,>(v: T | T[]): T[] => (Array.isArray(v) ? v : [v]);

// ---- the store -------------------------------------------------------------------------------------

/** How long registrations' records are gathered before they are written in one change. */
export const RECORDS_WRITE_MS = 250;

/** The finished list with `infos` set: new records appended, a row's earlier record replaced where it stands. */
function withFinished(current: UploadFinishedInfo[], infos: UploadFinishedInfo[]): UploadFinishedInfo[] {
  const known = uploadFinishedById({ uploadFinishedInfos: current });
  // The usual case, new records only: appended without a map of the whole list.
  if (new Set(infos.map((f) => f.id)).size === infos.length && infos.every((f) => !known.has(f.id))) return current.concat(infos);
  const list = [...current];
  const at = new Map(list.map((f, i) => [f.id, i]));
  for (const info of infos) {
    const i = at.get(info.id);
    if (i !== undefined) list[i] = info;
    else at.set(info.id, list.push(info) - 1);
  }
  return list;
}

export function createTransferStore(initial: Partial<TransferData> = {}): StoreApi<TransferState> {
  // Registrations' records not yet in the list, and the count they add.
  let queued = new Map<string, UploadFinishedInfo>();
  let queuedCount = 0;
  let queueTimer: ReturnType<typeof setTimeout> | undefined;
  let writeQueued = () => {};
  const store = createStore<TransferState>()((rawSet, rawGet) => {
    writeQueued = () => {
      if (queueTimer !== undefined) clearTimeout(queueTimer);
      queueTimer = undefined;
      if (queued.size === 0 && queuedCount === 0) return;
      const infos = [...queued.values()];
      const plus = queuedCount;
      queued = new Map();
      queuedCount = 0;
      const s = rawGet();
      rawSet({
        ...(infos.length > 0 ? { uploadFinishedInfos: withFinished(s.uploadFinishedInfos, infos) } : {}),
        ...(plus !== 0 ? { completedUploadTaskNum: s.completedUploadTaskNum + plus } : {}),
      });
    };
    // Every action reads and writes the lists with the queued records in.
    const get = () => {
      writeQueued();
      return rawGet();
    };
    const set = ((...args: unknown[]) => {
      writeQueued();
      (rawSet as (...a: unknown[]) => void)(...args);
    }) as typeof rawSet;
    return {
      ...initialTransferData(),
      ...initial,
      queueUploadFinished: (info, completedPlus = 0) => {
        queued.delete(info.id);
        queued.set(info.id, info);
        queuedCount += completedPlus;
        queueTimer ??= setTimeout(() => writeQueued(), RECORDS_WRITE_MS);
      },
      flushUploadFinished: () => writeQueued(),
      isUploadFinishedQueued: (id) => queued.has(id),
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
      removeUploadTaskById: (id) => get().removeUploadTasksByIds([id]),
      removeUploadTasksByIds: (ids) => {
        const gone = new Set(ids);
        if (gone.size === 0) return;
        const uploadTasks = withoutUploadNodes(get().uploadTasks, gone);
        if (uploadTasks !== get().uploadTasks) set({ uploadTasks });
      },
      updateUploadTaskById: (id, fields) => set({ uploadTasks: updatedUploadNode(get().uploadTasks, id, fields) }),
      clearUploadTasks: () => set({ uploadTasks: [] }),
      setUploadError: (id, message) => get().setUploadErrors([{ id, message }]),
      setUploadErrors: (entries, completedPlus = 0) => {
        if (entries.length === 0 && completedPlus === 0) return;
        const s = get();
        set({
          ...(entries.length > 0 ? { uploadError: withErrors(s.uploadError, entries) } : {}),
          ...(completedPlus !== 0 ? { completedUploadTaskNum: s.completedUploadTaskNum + completedPlus } : {}),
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
      addUploadFinishedInfos: (infos) => set({ uploadFinishedInfos: withFinished(get().uploadFinishedInfos, infos) }),
      updateUploadFinishedRemoteFileId: (id, remoteId) =>
        set({ uploadFinishedInfos: get().uploadFinishedInfos.map((f) => (f.id === id ? { ...f, _id: remoteId } : f)) }),
      removeUploadFinishedInfo: (id) => {
        const ids = new Set(asList(id));
        set({ uploadFinishedInfos: get().uploadFinishedInfos.filter((f) => !ids.has(f.id)) });
      },
      removeUploadTree: (id) => {
        const s = get();
        let node: UploadTaskNode | undefined;
        for (const n of walkUploadNodes(s.uploadTasks)) {
          if (n.id === id) {
            node = n;
            break;
          }
        }
        const ids = new Set(node ? [...walkUploadNodes([node])].map((n) => n.id) : [id]);
        set({
          uploadTasks: withoutUploadNodes(s.uploadTasks, new Set([id])),
          uploadFinishedInfos: s.uploadFinishedInfos.filter((f) => !ids.has(f.id)),
          uploadedFolderInfo: s.uploadedFolderInfo.filter((f) => !ids.has(f.id)),
          uploadError: s.uploadError.filter((e) => !ids.has(e.id)),
        });
      },
      addDownloadFinishedTaskInfos: (infos) => set({ downloadFinishedTaskInfos: [...get().downloadFinishedTaskInfos, ...infos] }),
      addDownloadFinishedTaskInfo: (info) => get().mergeDownloadFinishedTaskInfos([info]),
      mergeDownloadFinishedTaskInfos: (infos) => {
        if (infos.length === 0) return;
        const list = get().downloadFinishedTaskInfos;
        const known = finishedByGid(get());
        const merged = new Map<string, DownloadFinishedTaskInfo>();
        const added: DownloadFinishedTaskInfo[] = [];
        for (const info of infos) {
          if (known.has(info.gid)) merged.set(info.gid, { ...merged.get(info.gid), ...info });
          else {
            const earlier = added.findIndex((f) => f.gid === info.gid);
            if (earlier >= 0) added[earlier] = { ...added[earlier], ...info };
            else added.push(info);
          }
        }
        const updated = merged.size === 0 ? list : list.map((f) => (merged.has(f.gid) ? { ...f, ...merged.get(f.gid) } : f));
        set({ downloadFinishedTaskInfos: added.length === 0 ? updated : [...updated, ...added] });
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
    };
  });
  // A change from outside goes after the queued records, never under them.
  const setState = store.setState;
  store.setState = ((...args: unknown[]) => {
    writeQueued();
    (setState as (...a: unknown[]) => void)(...args);
  }) as typeof setState;
  return store;
}

/** The data part of a state (what is written to the file). */
export function dataOf(state: TransferData): TransferData {
  const out = {} as Record<string, unknown>;
  for (const key of DATA_KEYS) out[key] = state[key];
  return out as unknown as TransferData;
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
    // Before the file's own unload handler (added when a file opens) writes the lists.
    if (typeof window !== 'undefined') window.addEventListener('beforeunload', () => this.store.getState().flushUploadFinished());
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
    // Queued records belong to the lists shown until now.
    this.store.getState().flushUploadFinished();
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

  /** Writes pending changes at once (tests, page teardown, the program's exit). */
  async flush(): Promise<void> {
    this.store.getState().flushUploadFinished();
    await this.file?.scheduleSave();
  }

  /**
   * The program's exit: tells the shell the page will write its lists before the process ends, and
   * answers each exit request once the pending state is written. Returns the removal of the listener.
   */
  installExitFlush(shell: { exitFlush: (state: 'ready' | 'done') => Promise<unknown> } = shellApp): () => void {
    const stop = listen(EXIT_FLUSH_EVENT, () => {
      void this.flush()
        .catch((error: unknown) => console.error('exit flush failed:', describe(error)))
        .then(() => shell.exitFlush('done'))
        .catch((error: unknown) => console.error('exit flush answer failed:', describe(error)));
    });
    void shell.exitFlush('ready').catch((error: unknown) => console.error('exit flush offer failed:', describe(error)));
    return stop;
  }

  async stop(): Promise<void> {
    await this.file?.cleanup();
  }
}

/** The shell's request to write the lists now (the program is about to exit). */
export const EXIT_FLUSH_EVENT = 'app://exit-flush';

const describe = (e: unknown) => (e instanceof Error ? e.message : String(e));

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
