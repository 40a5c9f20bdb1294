// `appStore` slice of the running downloads: the engine's counts and gid lists, the time left.
import type { StateCreator } from 'zustand';

export interface DownloadSlice {
  totalDownloadingTaskNum: number;
  downloadingTaskActiveGids: string[];
  downloadPausedGids: string[];
  remainingTime?: string;
  setDownloadingTaskNum: (n: number) => void;
  setDownloadingTaskActiveGids: (gids: string[]) => void;
  setDownloadPausedGids: (gids: string[]) => void;
  removeDownloadingTaskActiveGids: (gids: string[]) => void;
  setRemainingTime: (t: string | undefined) => void;
  setTotalDownloadingTaskNum: (n: number) => void;
  clearTotalDownloadingTaskNum: () => void;
}

const same = (a: string[], b: string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

export const createDownloadSlice: StateCreator<DownloadSlice & { downloadingTaskNum: number }, [], [], DownloadSlice> = (set, get) => ({
  totalDownloadingTaskNum: 0,
  downloadingTaskActiveGids: [],
  downloadPausedGids: [],
  remainingTime: undefined,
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
});
