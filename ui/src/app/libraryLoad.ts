// Loads of the library lists into `appStore`, each guarded by its own request sequence so only the
// newest request of a list writes its reply (and its loading flag).
import { fetchOnlyFile, fetchOnlyFolder } from '../features/library/api/library';
import { isEnterprise } from '../features/spaces/spacesSlice';
import { selectionStore } from '../features/library/stores/selectionStore';
import { firstPage, toAssetItem, toFolderItem, TYPES_FOLDER_TO_ME, type PageState } from '../features/library/types';
import { createLatest } from '../features/library/utils/latest';
import type { AppStore } from './appStore';

const lists = { assets: createLatest(), folders: createLatest(), files: createLatest() };

function markFailed(store: AppStore, list: keyof typeof lists, failed: boolean) {
  const now = store.getState().loadFailed;
  if (now[list] !== failed) store.setState({ loadFailed: { ...now, [list]: failed } });
}

export function queryContext(store: AppStore) {
  const s = store.getState();
  return {
    keywords: s.searchKeywords,
    showSubfolderContents: s.showSubfolderContents,
    typesFolderToMe: isEnterprise(s.orgInfo, s.lastSpaceId) ? TYPES_FOLDER_TO_ME[s.enterpriseTab] : undefined,
  };
}

/** The material page: the space's assets from the root with this paging. */
export async function fetchMaterialAssets(store: AppStore, page: PageState): Promise<void> {
  const current = lists.assets.begin();
  store.getState().setAssetsLoading(true);
  try {
    const reply = await fetchOnlyFile({ folderId: '0', page, ...queryContext(store) });
    if (!current()) return;
    store.setState({ assetsTotal: reply?.totalCount ?? 0, assets: (reply?.assets ?? []).map(toAssetItem) });
    markFailed(store, 'assets', false);
  } catch (error) {
    if (!current()) return;
    console.error('fetch assets failed', error instanceof Error ? error.message : '');
    markFailed(store, 'assets', true);
  } finally {
    if (current()) store.getState().setAssetsLoading(false);
  }
}

/** The folder page's list view: one page of the current folder's folders. */
export async function fetchFolderPage(store: AppStore, folderId: string, page: PageState): Promise<void> {
  const current = lists.folders.begin();
  store.getState().setIsFolderLoading(true);
  try {
    const reply = await fetchOnlyFolder({ folderId, page, ...queryContext(store) });
    if (!current()) return;
    store.setState({ totalFolder: reply?.folderCount ?? 0, folders: (reply?.folders ?? []).map((r) => toFolderItem(r)) });
    markFailed(store, 'folders', false);
  } catch (error) {
    if (!current()) return;
    console.error('fetch folders failed', error instanceof Error ? error.message : '');
    markFailed(store, 'folders', true);
  } finally {
    if (current()) store.getState().setIsFolderLoading(false);
  }
}

/** The folder page's list view: one page of the current folder's files. */
export async function fetchFilePage(store: AppStore, folderId: string, page: PageState): Promise<void> {
  const current = lists.files.begin();
  store.getState().setIsFileLoading(true);
  try {
    const reply = await fetchOnlyFile({ folderId, page, ...queryContext(store) });
    if (!current()) return;
    store.setState({ totalFile: reply?.totalCount ?? 0, files: (reply?.assets ?? []).map(toAssetItem) });
    markFailed(store, 'files', false);
  } catch (error) {
    if (!current()) return;
    console.error('fetch files failed', error instanceof Error ? error.message : '');
    markFailed(store, 'files', true);
  } finally {
    if (current()) store.getState().setIsFileLoading(false);
  }
}

/** The space switch's library reset: no folder, list or paging of the old space is left. */
export function resetLibrary(store: AppStore): void {
  const s = store.getState();
  s.resetFolder();
  s.resetAssets();
  s.resetCurrentFolder();
  selectionStore.getState().resetAllPagination();
  lists.assets.invalidate();
  lists.folders.invalidate();
  lists.files.invalidate();
  store.setState({ loadFailed: { assets: false, folders: false, files: false } });
}

/** The space switch's reload: the material page's first page and the root folders. */
export async function reloadLibrary(store: AppStore): Promise<void> {
  store.getState().setIsNavigating(true);
  try {
    await Promise.all([fetchMaterialAssets(store, firstPage), fetchFolderPage(store, '0', firstPage)]);
  } finally {
    store.getState().setIsNavigating(false);
  }
}
