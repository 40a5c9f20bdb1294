// `selectionStore`: the library selection (one set over both pages, every page and view) and the
// paging records of the lists. In memory only.
import { create } from 'zustand';
import { useShallow } from 'zustand/react/shallow';
import { firstPage, type DownloadItem, type PageState } from '../types';

export interface SelectionState {
  selectedItems: DownloadItem[];
  pagination: PageState;
  folderPagination: PageState;
  folderFilePagination: PageState;
  groupPagination: PageState;
  addSelectedItem: (item: DownloadItem) => void;
  removeSelectedItem: (id: string | undefined) => void;
  clearSelectedItems: () => void;
  setPagination: (p: PageState) => void;
  setFolderPagination: (p: PageState) => void;
  setFolderFilePagination: (p: PageState) => void;
  setGroupPagination: (p: PageState) => void;
  resetAllPagination: () => void;
}

export const createSelectionStore = () =>
  create<SelectionState>()((set, get) => ({
    selectedItems: [],
    pagination: firstPage,
    folderPagination: firstPage,
    folderFilePagination: firstPage,
    groupPagination: firstPage,
    addSelectedItem(item) {
      if (get().selectedItems.some((s) => s.id === item.id)) return;
      set({ selectedItems: [...get().selectedItems, item] });
    },
    removeSelectedItem(id) {
      set({ selectedItems: get().selectedItems.filter((s) => s.id !== id) });
    },
    clearSelectedItems: () => set({ selectedItems: [] }),
    setPagination: (pagination) => set({ pagination }),
    setFolderPagination: (folderPagination) => set({ folderPagination }),
    setFolderFilePagination: (folderFilePagination) => set({ folderFilePagination }),
    setGroupPagination: (groupPagination) => set({ groupPagination }),
    resetAllPagination: () =>
      set({ pagination: firstPage, folderPagination: firstPage, folderFilePagination: firstPage, groupPagination: firstPage }),
  }));

export const selectionStore = createSelectionStore();

/** The selection accessor every view uses. */
export function useSelection() {
  return selectionStore(
    useShallow((s) => ({
      selectedItems: s.selectedItems,
      addSelectedItem: s.addSelectedItem,
      removeSelectedItem: s.removeSelectedItem,
      clearSelectedItems: s.clearSelectedItems,
    })),
  );
}

export const selectedIdsOf = (items: DownloadItem[]) => items.map((i) => i.id);
