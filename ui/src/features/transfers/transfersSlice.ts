// `appStore` slice of the transfer counts the frame and the space switch read: the core's last
// system status (running uploads) and the engine's running downloads.
import type { StateCreator } from 'zustand';
import type { SystemStatus } from '../../platform/commands';

export interface TransfersSlice {
  systemStatus?: Partial<SystemStatus>;
  setSystemStatus: (s: Partial<SystemStatus>) => void;
  downloadingTaskNum: number;
}

export const createTransfersSlice: StateCreator<TransfersSlice, [], [], TransfersSlice> = (set) => ({
  systemStatus: undefined,
  setSystemStatus: (systemStatus) => set({ systemStatus }),
  downloadingTaskNum: 0,
});

export const uploadingTaskNum = (s: Pick<TransfersSlice, 'systemStatus'>) =>
  (s.systemStatus?.activeTasks ?? 0) + (s.systemStatus?.pendingTasks ?? 0);

/** Transfers under way: running uploads plus running downloads. */
export const taskNum = (s: Pick<TransfersSlice, 'systemStatus' | 'downloadingTaskNum'>) => uploadingTaskNum(s) + s.downloadingTaskNum;
