// `appStore` slice of the running downloads: the engine's counts and gid lists, the time left, the
// polled progress of the rows in view and the folder level shown after a drill-in with its stacks.
import type { StateCreator } from 'zustand';
import type { DownloadTaskEntry } from '../../../stores/transferStore';
import type { DownloadStatus, DownloadStatusInfo } from '../engine/status';
import { gidsOfEntry } from '../flow/types';

/** A row of the download list: an entry of the lists, or a copy of one taken at a drill-in. */
export type DownloadRow = DownloadTaskEntry & { taskType?: 'download' };

export interface DownloadView {
  title: string;
  task: DownloadRow[];
}

export interface DownloadSlice {
  totalDownloadingTaskNum: number;
  downloadingTaskActiveGids: string[];
  downloadPausedGids: string[];
  remainingTime?: string;
  downloadTaskViewProgressMap: Record<string, DownloadStatusInfo>;
  downloadVisibleRows: DownloadRow[];
  downloadTasksView: DownloadView;
  downloadBackwardStack: DownloadView[];
  downloadForwardStack: DownloadView[];
  downloadTitle: string;
  setDownloadingTaskNum: (n: number) => void;
  setDownloadingTaskActiveGids: (gids: string[]) => void;
  setDownloadPausedGids: (gids: string[]) => void;
  removeDownloadingTaskActiveGids: (gids: string[]) => void;
  setRemainingTime: (t: string | undefined) => void;
  setTotalDownloadingTaskNum: (n: number) => void;
  clearTotalDownloadingTaskNum: () => void;
  setDownloadVisibleRows: (rows: DownloadRow[]) => void;
  setDownloadTitle: (title: string) => void;
  setDownloadTaskViewProgress: (records: { id: string; progress: DownloadStatusInfo }[]) => void;
  setDownloadTaskViewProgressStatus: (id: string, status: DownloadStatus, completedLength?: number) => void;
  /** Drops the shown level's file rows of this gid and their progress. */
  removeFileDownloadTaskView: (gid: string) => void;
  /** Drops the shown level's folder row of this id; the gids of its tree, or none when it is not shown. */
  removeFolderDownloadTaskView: (id: string) => string[];
  /** Gives retried rows of the shown level and of the stacked levels their new gids. */
  updateDownloadTaskViewGid: (updates: { id: string; gid: string }[]) => void;
  downloadNavigate: (view: DownloadView) => void;
  downloadGoBack: () => DownloadView;
  downloadGoForward: () => void;
  clearDownloadTask: () => void;
}

const same = (a: string[], b: string[]) => a.length === b.length && a.every((x, i) => x === b[i]);
const emptyView = (): DownloadView => ({ title: '', task: [] });

function withGids(rows: DownloadRow[], gids: Map<string, string>): DownloadRow[] {
  return rows.map((r): DownloadRow => {
    if (r.type === 'file') return gids.has(r.id) ? { ...r, gid: gids.get(r.id) } : r;
    return { ...r, assets: (r.assets ?? []).map((a) => (gids.has(a.id) ? { ...a, gid: gids.get(a.id) } : a)), subfolders: withGids(r.subfolders ?? [], gids) as typeof r.subfolders };
  });
}
const viewWithGids = (v: DownloadView, gids: Map<string, string>): DownloadView => ({ ...v, task: withGids(v.task, gids) });

export const createDownloadSlice: StateCreator<DownloadSlice & { downloadingTaskNum: number }, [], [], DownloadSlice> = (set, get) => ({
  totalDownloadingTaskNum: 0,
  downloadingTaskActiveGids: [],
  downloadPausedGids: [],
  remainingTime: undefined,
  downloadTaskViewProgressMap: {},
  downloadVisibleRows: [],
  downloadTasksView: emptyView(),
  downloadBackwardStack: [],
  downloadForwardStack: [],
  downloadTitle: '',
  setDownloadingTaskNum: (downloadingTaskNum) => {
    if (get().downloadingTaskNum !== downloadingTaskNum) set({ downloadingTaskNum });
  },
  setDownloadingTaskActiveGids: (gids) => {
    if (!same(get().downloadingTaskActiveGids, gids)) set({ downloadingTaskActiveGids: gids });
  },
  setDownloadPausedGids: (gids) => {
    if (!same(get().downloadPausedGids, gids)) set({ downloadPausedGids: gids });
  },
  removeDownloadingTaskActiveGids: (gids) => set({ downloadingTaskActiveGids: get().downloadingTaskActiveGids.filter((g) => !gids.includes(g)) }),
  setRemainingTime: (remainingTime) => {
    if (get().remainingTime !== remainingTime) set({ remainingTime });
  },
  setTotalDownloadingTaskNum: (n) => set({ totalDownloadingTaskNum: get().totalDownloadingTaskNum + n }),
  clearTotalDownloadingTaskNum: () => set({ totalDownloadingTaskNum: 0 }),
  setDownloadVisibleRows: (downloadVisibleRows) => set({ downloadVisibleRows }),
  setDownloadTitle: (downloadTitle) => set({ downloadTitle }),
  setDownloadTaskViewProgress: (records) => {
    if (records.length === 0) return;
    const map = { ...get().downloadTaskViewProgressMap };
    for (const { id, progress } of records) map[id] = progress;
    set({ downloadTaskViewProgressMap: map });
  },
  setDownloadTaskViewProgressStatus: (id, status, completedLength) => {
    const old = get().downloadTaskViewProgressMap[id] ?? { status, progress: 0, gid: '', downloadSpeed: 0, totalLength: 0, completedLength: completedLength ?? 0 };
    const next = { ...old, status, ...(completedLength === undefined ? {} : { completedLength }) };
    if (old.status === next.status && old.completedLength === next.completedLength && get().downloadTaskViewProgressMap[id]) return;
    set({ downloadTaskViewProgressMap: { ...get().downloadTaskViewProgressMap, [id]: next } });
  },
  removeFileDownloadTaskView: (gid) => {
    const view = get().downloadTasksView;
    const gone = (r: DownloadRow) => r.type === 'file' && r.gid === gid;
    const map = { ...get().downloadTaskViewProgressMap };
    for (const r of view.task.filter(gone)) delete map[r.id];
    set({ downloadTasksView: { ...view, task: view.task.filter((r) => !gone(r)) }, downloadTaskViewProgressMap: map });
  },
  removeFolderDownloadTaskView: (id) => {
    const view = get().downloadTasksView;
    const folder = view.task.find((r) => r.type === 'folder' && r.id === id);
    if (!folder) return [];
    set({ downloadTasksView: { ...view, task: view.task.filter((r) => r !== folder) } });
    return gidsOfEntry(folder);
  },
  updateDownloadTaskViewGid: (updates) => {
    const gids = new Map(updates.map((u) => [u.id, u.gid]));
    const map = { ...get().downloadTaskViewProgressMap };
    for (const u of updates) delete map[u.id];
    set({
      downloadTasksView: viewWithGids(get().downloadTasksView, gids),
      downloadBackwardStack: get().downloadBackwardStack.map((v) => viewWithGids(v, gids)),
      downloadForwardStack: get().downloadForwardStack.map((v) => viewWithGids(v, gids)),
      downloadTaskViewProgressMap: map,
    });
  },
  downloadNavigate: (view) =>
    set({ downloadBackwardStack: [...get().downloadBackwardStack, get().downloadTasksView], downloadTasksView: view, downloadForwardStack: [] }),
  downloadGoBack: () => {
    const { downloadBackwardStack: back, downloadForwardStack: forward, downloadTasksView: current } = get();
    if (back.length === 0) return current;
    const shown = back[back.length - 1];
    set({ downloadBackwardStack: back.slice(0, -1), downloadForwardStack: [current, ...forward], downloadTasksView: shown, downloadTitle: shown.title });
    return shown;
  },
  downloadGoForward: () => {
    const { downloadBackwardStack: back, downloadForwardStack: forward, downloadTasksView: current } = get();
    if (forward.length === 0) return;
    set({ downloadForwardStack: forward.slice(1), downloadBackwardStack: [...back, current], downloadTasksView: forward[0], downloadTitle: forward[0].title });
  },
  clearDownloadTask: () =>
    set({
      downloadTitle: '',
      downloadTasksView: emptyView(),
      downloadBackwardStack: [],
      downloadForwardStack: [],
      downloadTaskViewProgressMap: {},
      downloadVisibleRows: [],
    }),
});
