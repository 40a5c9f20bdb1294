// `appStore` slice of the uploads: per-row progress and task controls, the remaining time, and the
// opened folder of the upload list with its back and forward stacks. In memory only.
import type { StateCreator } from 'zustand';
import type { UploadTaskNode } from '../../stores/transferStore';

export type RowStatus = 'pending' | 'uploading' | 'paused' | 'completed' | 'error' | 'canceled';

export interface RowProgress {
  status: RowStatus;
  progress?: number;
  speed?: number;
  error?: string | null;
}

export interface UploadTaskControls {
  pause: () => Promise<void>;
  resume: () => Promise<void>;
  cancel: () => Promise<void>;
}

export interface UploadView {
  title: string;
  task: UploadTaskNode[];
}

export interface UploadSlice {
  uploadTaskControls: Record<string, UploadTaskControls>;
  uploadProgress: Record<string, RowProgress>;
  uploadRemainingTime?: string;
  uploadTasksView: UploadView;
  uploadBackwardStack: UploadView[];
  uploadForwardStack: UploadView[];
  uploadVisibleRows: UploadTaskNode[];
  setUploadTaskControl: (id: string, controls: UploadTaskControls) => void;
  removeUploadTaskControl: (id: string) => void;
  /** Keeps the larger progress; status, speed and error follow the new value. */
  setUploadProgress: (id: string, value: RowProgress) => void;
  setUploadRemainingTime: (text: string | undefined) => void;
  removeUploadTaskView: (id: string) => void;
  uploadNavigate: (view: UploadView) => void;
  uploadGoBack: () => UploadView;
  uploadGoForward: () => void;
  setUploadVisibleRows: (rows: UploadTaskNode[]) => void;
  clearUploadTask: () => void;
}

const emptyView = (): UploadView => ({ title: '', task: [] });

export const createUploadSlice: StateCreator<UploadSlice, [], [], UploadSlice> = (set, get) => ({
  uploadTaskControls: {},
  uploadProgress: {},
  uploadRemainingTime: undefined,
  uploadTasksView: emptyView(),
  uploadBackwardStack: [],
  uploadForwardStack: [],
  uploadVisibleRows: [],
  setUploadTaskControl: (id, controls) => set({ uploadTaskControls: { ...get().uploadTaskControls, [id]: controls } }),
  removeUploadTaskControl: (id) => {
    if (!(id in get().uploadTaskControls)) return;
    const next = { ...get().uploadTaskControls };
    delete next[id];
    set({ uploadTaskControls: next });
  },
  setUploadProgress: (id, value) => {
    const before = get().uploadProgress[id];
    const progress = Math.max(before?.progress ?? 0, value.progress ?? 0);
    const next = { ...value, progress };
    if (before && before.status === next.status && before.progress === next.progress && before.speed === next.speed && before.error === next.error) return;
    set({ uploadProgress: { ...get().uploadProgress, [id]: next } });
  },
  setUploadRemainingTime: (uploadRemainingTime) => set({ uploadRemainingTime }),
  removeUploadTaskView: (id) => {
    const view = get().uploadTasksView;
    set({ uploadTasksView: { ...view, task: view.task.filter((n) => n.id !== id) } });
  },
  uploadNavigate: (view) =>
    set({ uploadBackwardStack: [...get().uploadBackwardStack, get().uploadTasksView], uploadForwardStack: [], uploadTasksView: view }),
  uploadGoBack: () => {
    const { uploadBackwardStack: back, uploadForwardStack: forward, uploadTasksView: current } = get();
    if (back.length === 0) return current;
    const shown = back[back.length - 1];
    set({ uploadBackwardStack: back.slice(0, -1), uploadForwardStack: [current, ...forward], uploadTasksView: shown });
    return shown;
  },
  uploadGoForward: () => {
    const { uploadBackwardStack: back, uploadForwardStack: forward, uploadTasksView: current } = get();
    if (forward.length === 0) return;
    set({ uploadForwardStack: forward.slice(1), uploadBackwardStack: [...back, current], uploadTasksView: forward[0] });
  },
  setUploadVisibleRows: (uploadVisibleRows) => set({ uploadVisibleRows }),
  clearUploadTask: () =>
    set({ uploadTasksView: emptyView(), uploadBackwardStack: [], uploadForwardStack: [], uploadProgress: {}, uploadTaskControls: {} }),
});
