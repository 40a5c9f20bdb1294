// `appStore` slice of library browsing: the current folder and its history, the folder page's lists,
// the material page's assets, permissions, search keywords and the presentation. Nothing is persisted.
import type { StateCreator } from 'zustand';
import {
  EnterpriseTab,
  MaterialTab,
  ResourceView,
  type AssetItem,
  type FolderItem,
  type FolderRef,
} from '../types';

/** The root of a space; its name is fixed once, in the language the interface starts with. */
export const rootFolder: FolderRef = { id: '0', name: '', parentId: '0' };
export function nameRootFolder(name: string): void {
  if (rootFolder.name === '') rootFolder.name = name;
}

export interface LibraryFields {
  currentFolder: FolderRef;
  backwardStack: FolderRef[];
  forwardStack: FolderRef[];
  isNavigating: boolean;
  folders: FolderItem[];
  totalFolder: number;
  files: AssetItem[];
  totalFile: number;
  isFolderLoading: boolean;
  isFileLoading: boolean;
  materialTab: MaterialTab;
  enterpriseTab: EnterpriseTab;
  showSubfolderContents: boolean;
  canCreateFolder: boolean;
  canDownload: boolean;
  canUploadFile: boolean;
  assets: AssetItem[];
  assetsTotal: number;
  assetsLoading: boolean;
  assetsRefetchFlag: number;
  searchKeywords: string[];
  resourceView: ResourceView;
  /** The last load of the list could not be done (the service unreachable, refused): what it shows says so. */
  loadFailed: { assets: boolean; folders: boolean; files: boolean };
}

type Setter<K extends string, V> = { [P in `set${Capitalize<K>}`]: (value: V) => void };

export type LibrarySlice = LibraryFields &
  Setter<'isNavigating', boolean> &
  Setter<'folders', FolderItem[]> &
  Setter<'totalFolder', number> &
  Setter<'files', AssetItem[]> &
  Setter<'totalFile', number> &
  Setter<'isFolderLoading', boolean> &
  Setter<'isFileLoading', boolean> &
  Setter<'materialTab', MaterialTab> &
  Setter<'enterpriseTab', EnterpriseTab> &
  Setter<'canCreateFolder', boolean> &
  Setter<'canDownload', boolean> &
  Setter<'canUploadFile', boolean> &
  Setter<'assets', AssetItem[]> &
  Setter<'assetsTotal', number> &
  Setter<'assetsLoading', boolean> &
  Setter<'searchKeywords', string[]> &
  Setter<'resourceView', ResourceView> &
  Setter<'currentFolder', FolderRef> & {
    setSubfolderContents: (on: boolean) => void;
    visitFolder: (folder: FolderRef) => void;
    goBack: () => void;
    goForward: () => void;
    clearStack: () => void;
    resetCurrentFolder: () => void;
    refetchAssets: () => void;
    resetFolder: () => void;
    resetAssets: () => void;
  };

export const libraryInitial = (): LibraryFields => ({
  currentFolder: rootFolder,
  backwardStack: [],
  forwardStack: [],
  isNavigating: false,
  folders: [],
  totalFolder: 0,
  files: [],
  totalFile: 0,
  isFolderLoading: false,
  isFileLoading: false,
  materialTab: MaterialTab.Folder,
  enterpriseTab: EnterpriseTab.All,
  showSubfolderContents: false,
  canCreateFolder: false,
  canDownload: false,
  canUploadFile: false,
  assets: [],
  assetsTotal: 0,
  assetsLoading: false,
  assetsRefetchFlag: 0,
  searchKeywords: [],
  resourceView: ResourceView.Grid,
  loadFailed: { assets: false, folders: false, files: false },
});

const orRoot = (f: FolderRef | undefined) => (f && f.id !== undefined ? f : rootFolder);

export const createLibrarySlice: StateCreator<LibrarySlice, [], [], LibrarySlice> = (set, get) => {
  const setter = <K extends keyof LibraryFields>(key: K) => (value: LibraryFields[K]) => set({ [key]: value } as Partial<LibrarySlice>);
  return {
    ...libraryInitial(),
    setCurrentFolder: setter('currentFolder'),
    setIsNavigating: setter('isNavigating'),
    setFolders: setter('folders'),
    setTotalFolder: setter('totalFolder'),
    setFiles: setter('files'),
    setTotalFile: setter('totalFile'),
    setIsFolderLoading: setter('isFolderLoading'),
    setIsFileLoading: setter('isFileLoading'),
    setMaterialTab: setter('materialTab'),
    setEnterpriseTab: setter('enterpriseTab'),
    setCanCreateFolder: setter('canCreateFolder'),
    setCanDownload: setter('canDownload'),
    setCanUploadFile: setter('canUploadFile'),
    setAssets: setter('assets'),
    setAssetsTotal: setter('assetsTotal'),
    setAssetsLoading: setter('assetsLoading'),
    setSearchKeywords: setter('searchKeywords'),
    setResourceView: setter('resourceView'),
    setSubfolderContents: setter('showSubfolderContents'),
    visitFolder(folder) {
      const { currentFolder, backwardStack } = get();
      set({ backwardStack: [...backwardStack, currentFolder], forwardStack: [], currentFolder: folder });
    },
    goBack() {
      const { backwardStack, forwardStack, currentFolder } = get();
      if (backwardStack.length === 0) return;
      const taken = backwardStack[backwardStack.length - 1];
      set({ backwardStack: backwardStack.slice(0, -1), forwardStack: [...forwardStack, currentFolder], currentFolder: orRoot(taken) });
    },
    goForward() {
      const { backwardStack, forwardStack, currentFolder } = get();
      if (forwardStack.length === 0) return;
      const taken = forwardStack[forwardStack.length - 1];
      set({ forwardStack: forwardStack.slice(0, -1), backwardStack: [...backwardStack, currentFolder], currentFolder: orRoot(taken) });
    },
    clearStack: () => set({ backwardStack: [], forwardStack: [] }),
    resetCurrentFolder: () => set({ currentFolder: rootFolder }),
    refetchAssets: () => set({ assetsRefetchFlag: get().assetsRefetchFlag + 1 }),
    resetFolder: () =>
      set({
        showSubfolderContents: false,
        currentFolder: rootFolder,
        backwardStack: [],
        forwardStack: [],
        files: [],
        folders: [],
        totalFile: 0,
        totalFolder: 0,
      }),
    resetAssets: () => set({ assets: [], assetsTotal: 0 }),
  };
};
