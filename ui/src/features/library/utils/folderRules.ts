// What the folder page lists and shows, by the current folder and the show-subfolder switch.
import { MaterialTab } from '../types';

export const isRoot = (folderId: string) => folderId === '0';

/** Files are listed away from the root, and at the root only with the switch on. */
export const listsFiles = (folderId: string, showSubfolderContents: boolean) => !isRoot(folderId) || showSubfolderContents;

export interface TabInput {
  tab: MaterialTab;
  busy: boolean;
  totalFile: number;
  totalFolder: number;
  folderId: string;
  showSubfolderContents: boolean;
}

/** The list view's active tab after the data arrived (it follows the data while the page is not busy). */
export function followTab(s: TabInput): MaterialTab {
  if (s.busy) return s.tab;
  if (!listsFiles(s.folderId, s.showSubfolderContents)) return MaterialTab.Folder;
  if (s.tab === MaterialTab.File && s.totalFile === 0 && s.totalFolder > 0) return MaterialTab.Folder;
  if (s.tab === MaterialTab.Folder && s.totalFolder === 0 && s.totalFile > 0) return MaterialTab.File;
  return s.tab;
}

/** Which tabs the list view offers. */
export function visibleTabs(s: Omit<TabInput, 'tab' | 'busy'>): MaterialTab[] {
  const tabs: MaterialTab[] = [];
  if (s.totalFolder > 0) tabs.push(MaterialTab.Folder);
  if (s.totalFile > 0 && listsFiles(s.folderId, s.showSubfolderContents)) tabs.push(MaterialTab.File);
  return tabs;
}

export type ListViewShows = 'empty' | 'placeholder' | 'tabs';

export function listViewShows(s: Omit<TabInput, 'tab'>): ListViewShows {
  if (!s.busy && s.totalFile === 0 && s.totalFolder === 0) return 'empty';
  if (s.totalFolder === 0 && isRoot(s.folderId)) return 'empty';
  if (s.busy) return 'placeholder';
  return 'tabs';
}

export interface GridInput {
  folderCount: number;
  fileCount: number;
  folderTotal: number;
  fileTotal: number;
  folderLoading: boolean;
  fileLoading: boolean;
  folderHasMore: boolean;
  fileHasMore: boolean;
  enterprise: boolean;
  folderId: string;
  showSubfolderContents: boolean;
}

export type GridViewShows = 'placeholder' | 'empty' | 'sections';

export function gridViewShows(s: GridInput): GridViewShows {
  const busy = s.folderLoading || s.fileLoading || s.folderHasMore || s.fileHasMore;
  if (s.folderCount === 0 && s.fileCount === 0 && busy) return 'placeholder';
  if (!s.folderLoading && !s.fileLoading && !s.folderHasMore && !s.fileHasMore && s.folderTotal === 0 && s.fileTotal === 0)
    return 'empty';
  if (s.enterprise && s.folderLoading && s.folderTotal === 0) return 'placeholder';
  if (s.folderTotal === 0 && isRoot(s.folderId)) return 'empty';
  return 'sections';
}

/** The grid's file section: away from the root with files, at the root only with the switch on too. */
export const showsFileSection = (s: Pick<GridInput, 'fileTotal' | 'folderId' | 'showSubfolderContents'>) =>
  s.fileTotal > 0 && listsFiles(s.folderId, s.showSubfolderContents);
