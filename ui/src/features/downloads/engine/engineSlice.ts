// `appStore` slice of the download engine: the page's one manager, none until first acquired.
import type { StateCreator } from 'zustand';
import { Aria2DownloadManager } from './aria2DownloadManager';

export interface EngineSlice {
  aria2Client?: Aria2DownloadManager;
  initAria2Client: () => Promise<void>;
  resetAria2Client: () => Promise<void>;
}

export const createEngineSlice: StateCreator<EngineSlice, [], [], EngineSlice> = (set) => ({
  aria2Client: undefined,
  initAria2Client: async () => set({ aria2Client: await Aria2DownloadManager.getInstance() }),
  resetAria2Client: async () => set({ aria2Client: await Aria2DownloadManager.getInstance() }),
});
