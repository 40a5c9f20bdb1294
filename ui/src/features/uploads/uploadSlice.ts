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
  /** Files of a folder row that ended failed. */
  failed?: number;
}

export interface UploadTaskControls {
  pause: () => Promise<void>;
  resume: () => Promise<void>;
  cancel: () => Promise<void>;
}

export interface UploadView {
  title: string;
  task: UploadTaskNode[];
  /** Ids from the top row down to the opened folder: the list shows the stored folder, not `task`. */
  ids?: string[];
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
  /** `setUploadProgress` of many rows in one change. */
  setUploadProgressMany: (values: Iterable<[string, RowProgress]>) => void;
  setUploadRemainingTime: (text: string | undefined) => void;
  removeUploadTaskView: (id: string) => void;
  /** `removeUploadTaskView` of many nodes in one change. */
  removeUploadTaskViews: (ids: ReadonlySet<string>) => void;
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
  // Controls are read when an action runs and never drawn: the map is changed in place, without a
  // copy or a notification per task (a folder of 20,000 files adds 20,000).
  setUploadTaskControl: (id, controls) => {
    get().uploadTaskControls[id] = controls;
  },
  removeUploadTaskControl: (id) => {
    delete get().uploadTaskControls[id];
  },
  setUploadProgress: (id, value) => get().setUploadProgressMany([[id, value]]),
  setUploadProgressMany: (values) => {
    const current = get().uploadProgress;
    let next: Record<string, RowProgress> | undefined;
    for (const [id, value] of values) {
      const before = (next ?? current)[id];
      const progress = Math.max(before?.progress ?? 0, value.progress ?? 0);
      const v = { ...value, progress };
      if (before && before.status === v.status && before.progress === v.progress && before.speed === v.speed && before.error === v.error && before.failed === v.failed) continue;
      next ??= { ...current };
      next[id] = v;
    }
    if (next) set({ uploadProgress: next });
  },
  setUploadRemainingTime: (uploadRemainingTime) => set({ uploadRemainingTime }),
  removeUploadTaskView: (id) => get().removeUploadTaskViews(new Set([id])),
  removeUploadTaskViews: (ids) => {
    const view = get().uploadTasksView;
    if (!view.task.some((n) => ids.has(n.id))) return;
    set({ uploadTasksView: { ...view, task: view.task.filter((n) => !ids.has(n.id)) } });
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
