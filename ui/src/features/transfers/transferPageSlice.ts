// `appStore` slice of the transfer page: the open tab and the finished list's opened folder with its
// back and forward stacks. In memory only.
import type { StateCreator } from 'zustand';

export type TransmissionTab = 'upload' | 'download' | 'complete';

export interface CompleteRow {
  id: string;
  name: string;
  type: string;
  taskType: 'upload' | 'download';
  [field: string]: unknown;
}

export interface CompleteView {
  title: string;
  task: CompleteRow[];
}

export interface TransferPageSlice {
  transmissionTab: TransmissionTab;
  setTab: (tab: TransmissionTab) => void;
  completeTasksView: CompleteView;
  completeBackwardStack: CompleteView[];
  completeForwardStack: CompleteView[];
  completeTitle: string;
  setCompleteTitle: (title: string) => void;
  completeNavigate: (view: CompleteView) => void;
  completeGoBack: () => CompleteView;
  completeGoForward: () => void;
  removeCompleteTaskById: (id: string) => void;
  clearCompleteStack: () => void;
}

const emptyView = (): CompleteView => ({ title: '', task: [] });

export const createTransferPageSlice: StateCreator<TransferPageSlice, [], [], TransferPageSlice> = (set, get) => ({
  transmissionTab: 'upload',
  setTab: (transmissionTab) => set({ transmissionTab }),
  completeTasksView: emptyView(),
  completeBackwardStack: [],
  completeForwardStack: [],
  completeTitle: '',
  setCompleteTitle: (completeTitle) => set({ completeTitle }),
  completeNavigate: (view) =>
    set({ completeBackwardStack: [...get().completeBackwardStack, get().completeTasksView], completeTasksView: view, completeForwardStack: [] }),
  completeGoBack: () => {
    const { completeBackwardStack: back, completeForwardStack: forward, completeTasksView: current } = get();
    if (back.length === 0) return current;
    const shown = back[back.length - 1];
    set({ completeBackwardStack: back.slice(0, -1), completeForwardStack: [current, ...forward], completeTasksView: shown, completeTitle: shown.title });
    return shown;
  },
  completeGoForward: () => {
    const { completeBackwardStack: back, completeForwardStack: forward, completeTasksView: current } = get();
    if (forward.length === 0) return;
    set({ completeForwardStack: forward.slice(1), completeBackwardStack: [...back, current], completeTasksView: forward[0], completeTitle: forward[0].title });
  },
  removeCompleteTaskById: (id) => {
    const view = get().completeTasksView;
    set({ completeTasksView: { ...view, task: view.task.filter((r) => r.id !== id) } });
  },
  clearCompleteStack: () => set({ completeBackwardStack: [], completeForwardStack: [], completeTasksView: emptyView() }),
});
