// `appStore` slice of the update card: whether it is shown, and the held update with its stage.
import type { StateCreator } from 'zustand';
import type { Update } from '../../platform/shell';

/** "managed": this installation cannot replace its program; its package manager updates it. */
export type UpdaterStage = 'notification' | 'downloading' | 'completed' | 'managed';

export interface UpdaterState {
  update?: Update;
  updaterVersion?: string;
  updaterStage?: UpdaterStage;
  /** Whole percent. */
  updaterProgress?: number;
  /** Bytes announced when the download started; 0 when none was announced. */
  updaterContentLength?: number;
  /** Why the download failed (the updater's text), shown on the card. */
  updaterError?: string;
}

export interface UpdaterSlice {
  isShowUpdateNotification: boolean;
  setIsShowUpdateNotification: (show: boolean) => void;
  updaterState?: UpdaterState;
  /** Merges the given members into `updaterState`. */
  updateUpdaterState: (patch: Partial<UpdaterState>) => void;
}

export const createUpdaterSlice: StateCreator<UpdaterSlice, [], [], UpdaterSlice> = (set) => ({
  isShowUpdateNotification: false,
  setIsShowUpdateNotification: (isShowUpdateNotification) => set({ isShowUpdateNotification }),
  updaterState: undefined,
  updateUpdaterState: (patch) => set((s) => ({ updaterState: { ...s.updaterState, ...patch } })),
});
