// The transfer lists' part of `selectionStore`: the selections of the three lists and the work
// queues of the upload and download flows. In memory only; starts empty on every run.
// (The library's selection and paging live in features/library/stores/selectionStore.ts; this part is
// shared by the upload and download features, which must not import each other.)
import { useStore } from 'zustand';
import { createStore } from 'zustand/vanilla';
import { WorkQueue } from '../lib/workQueue';

export interface TransferSelectionState {
  uploadTaskSelectedIds: Set<string>;
  downloadTaskSelectedIds: Set<string>;
  completedTaskSelectedIds: Set<string>;
  /** The download list's selected rows. */
  downloadTaskSelected: { id: string; [field: string]: unknown }[];
  uploadQueuer: WorkQueue;
  uploadCompletionQueuer: WorkQueue;
  downloadTrafficReportQueuer: WorkQueue;
  addUploadTaskSelectedId: (id: string) => void;
  /** Many rows at once ("select all"): one change. */
  addUploadTaskSelectedIds: (ids: Iterable<string>) => void;
  removeUploadTaskSelectedId: (id: string) => void;
  clearUploadTaskSelectedIds: () => void;
  addDownloadTaskSelectedId: (id: string) => void;
  addDownloadTaskSelectedIds: (ids: Iterable<string>) => void;
  removeDownloadTaskSelectedId: (id: string) => void;
  clearDownloadTaskSelectedIds: () => void;
  addCompletedTaskSelectedId: (id: string) => void;
  addCompletedTaskSelectedIds: (ids: Iterable<string>) => void;
  removeCompletedTaskSelectedId: (id: string) => void;
  clearCompletedTaskSelectedIds: () => void;
  addDownloadTaskSelected: (row: { id: string; [field: string]: unknown }) => void;
  /** Many rows at once ("select all"): one change; rows already selected stay as they are. */
  addDownloadTaskSelectedRows: (rows: { id: string; [field: string]: unknown }[]) => void;
  removeDownloadTaskSelected: (id: string) => void;
  clearDownloadTaskSelected: () => void;
  addQueueItem: <T>(job: () => Promise<T> | T) => Promise<T>;
  clearQueue: () => void;
  addUploadCompletionQueueItem: <T>(job: () => Promise<T> | T) => Promise<T>;
  addDownloadTrafficReportQueueItem: <T>(job: () => Promise<T> | T) => Promise<T>;
}

type IdSetKey = 'uploadTaskSelectedIds' | 'downloadTaskSelectedIds' | 'completedTaskSelectedIds';

export const createTransferSelectionStore = () =>
  createStore<TransferSelectionState>()((set, get) => {
    const add = (key: IdSetKey, ids: Iterable<string>) => {
      const current = get()[key];
      let next: Set<string> | undefined;
      for (const id of ids) {
        if ((next ?? current).has(id)) continue;
        next ??= new Set(current);
        next.add(id);
      }
      if (next) set({ [key]: next } as Pick<TransferSelectionState, IdSetKey>);
    };
    const remove = (key: IdSetKey, id: string) => {
      if (!get()[key].has(id)) return;
      const next = new Set(get()[key]);
      next.delete(id);
      set({ [key]: next } as Pick<TransferSelectionState, IdSetKey>);
    };
    const clear = (key: IdSetKey) => set({ [key]: new Set<string>() } as Pick<TransferSelectionState, IdSetKey>);
    return {
      uploadTaskSelectedIds: new Set(),
      downloadTaskSelectedIds: new Set(),
      completedTaskSelectedIds: new Set(),
      downloadTaskSelected: [],
      uploadQueuer: new WorkQueue(3),
      uploadCompletionQueuer: new WorkQueue(2),
      downloadTrafficReportQueuer: new WorkQueue(3),
      addUploadTaskSelectedId: (id) => add('uploadTaskSelectedIds', [id]),
      addUploadTaskSelectedIds: (ids) => add('uploadTaskSelectedIds', ids),
      removeUploadTaskSelectedId: (id) => remove('uploadTaskSelectedIds', id),
      clearUploadTaskSelectedIds: () => clear('uploadTaskSelectedIds'),
      addDownloadTaskSelectedId: (id) => add('downloadTaskSelectedIds', [id]),
      addDownloadTaskSelectedIds: (ids) => add('downloadTaskSelectedIds', ids),
      removeDownloadTaskSelectedId: (id) => remove('downloadTaskSelectedIds', id),
      clearDownloadTaskSelectedIds: () => clear('downloadTaskSelectedIds'),
      addCompletedTaskSelectedId: (id) => add('completedTaskSelectedIds', [id]),
      addCompletedTaskSelectedIds: (ids) => add('completedTaskSelectedIds', ids),
      removeCompletedTaskSelectedId: (id) => remove('completedTaskSelectedIds', id),
      clearCompletedTaskSelectedIds: () => clear('completedTaskSelectedIds'),
      addDownloadTaskSelected: (row) => get().addDownloadTaskSelectedRows([row]),
      addDownloadTaskSelectedRows: (rows) => {
        const current = get().downloadTaskSelected;
        const ids = new Set(current.map((r) => r.id));
        const added = rows.filter((r) => !ids.has(r.id) && (ids.add(r.id), true));
        if (added.length > 0) set({ downloadTaskSelected: current.concat(added) });
      },
      removeDownloadTaskSelected: (id) => set({ downloadTaskSelected: get().downloadTaskSelected.filter((r) => r.id !== id) }),
      clearDownloadTaskSelected: () => set({ downloadTaskSelected: [] }),
      addQueueItem: (job) => get().uploadQueuer.add(job),
      clearQueue: () => get().uploadQueuer.clear(),
      addUploadCompletionQueueItem: (job) => get().uploadCompletionQueuer.add(job),
      addDownloadTrafficReportQueueItem: (job) => get().downloadTrafficReportQueuer.add(job),
    };
  });

export const transferSelectionStore = createTransferSelectionStore();

export function useTransferSelection<T>(pick: (s: TransferSelectionState) => T): T {
  return useStore(transferSelectionStore, pick);
}
