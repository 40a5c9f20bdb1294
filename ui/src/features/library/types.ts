// Records of the library pages: items, roles, paging, and the forms handed to the download flow.
import { formatDateTime } from '../../lib/formats';

export const ItemType = { Folder: 'folder', File: 'file' } as const;
export type ItemType = (typeof ItemType)[keyof typeof ItemType];

export const ResourceView = { Grid: 0, List: 1 } as const;
export type ResourceView = (typeof ResourceView)[keyof typeof ResourceView];

export const MaterialTab = { Folder: 'folder', File: 'file' } as const;
export type MaterialTab = (typeof MaterialTab)[keyof typeof MaterialTab];

/** Root tabs of an enterprise space; the value is the tab's text key. */
export const EnterpriseTab = {
  All: 'folder-tab.all',
  Favorite: 'folder-tab.my-favorite',
  MySubscriptions: 'folder-tab.my-subscriptions',
  Mine: 'folder-tab.my-folders',
  Shared: 'folder-tab.my-shared',
} as const;
export type EnterpriseTab = (typeof EnterpriseTab)[keyof typeof EnterpriseTab];
export const ENTERPRISE_TABS: EnterpriseTab[] = Object.values(EnterpriseTab);
/** `typesFolderToMe` of each tab but All. */
export const TYPES_FOLDER_TO_ME: Partial<Record<EnterpriseTab, string>> = {
  [EnterpriseTab.Favorite]: '3',
  [EnterpriseTab.MySubscriptions]: '4',
  [EnterpriseTab.Mine]: '1',
  [EnterpriseTab.Shared]: '2',
};

export const FolderRole = {
  MANAGEABLE: 0,
  CREATOR: 1,
  ADMIN: 2,
  MEMBER_EDIT: 3,
  MEMBER_READ: 4,
  MEMBER_UPLOAD_VIEW: 5,
  MEMBER_UPLOAD_VIEW_DOWNLOAD: 6,
  FOLDER_OWNER: 7,
  MEMBER_VIEW_DOWNLOAD: 8,
  CONTRIBUTOR: 9,
} as const;

/** Role word (text key "account:permission." + word) and whether the role may download. */
export const ROLES: Record<number, { word: string; download: boolean }> = {
  0: { word: 'manageable', download: true },
  1: { word: 'team-owner', download: true },
  2: { word: 'administrator', download: true },
  3: { word: 'editable', download: true },
  4: { word: 'view-only', download: false },
  5: { word: 'can-be-uploaded-and-view', download: false },
  6: { word: 'can-be-uploaded-viewed-and-download', download: true },
  7: { word: 'folder-owner', download: true },
  8: { word: 'can-be-viewed-and-download', download: true },
  9: { word: 'contributor', download: false },
};

/** True when the role is absent (or 0), else by the role table; an unknown role may not download. */
export function getFileCanDownload(folderRoleId: unknown): boolean {
  if (folderRoleId === undefined || folderRoleId === null || folderRoleId === 0) return true;
  return ROLES[Number(folderRoleId)]?.download ?? false;
}

export interface FolderRef {
  id: string;
  name: string;
  parentId: string;
  [field: string]: unknown;
}

export interface AssetItem {
  id?: string;
  assetId?: string;
  folderRoleId?: number;
  name?: string;
  downloadUrl?: string;
  extension?: string;
  size?: number;
  width?: number;
  height?: number;
  previewUrl?: string;
  type: typeof ItemType.File;
  createdAt: string;
  groupId?: number | string;
  groupMaterialTotal?: number;
  isGroup: boolean;
}

export interface FolderItem {
  id: string;
  name: string;
  assetCount?: number;
  folderCount?: number;
  parentId?: string | number;
  createTime: string;
  thumbnailAssets: { url?: string; extension?: string }[];
}

export interface DownloadFile {
  id?: string;
  _id?: string;
  name?: string;
  type: typeof ItemType.File;
  previewUrl?: string;
  downloadUrl: string;
  extension?: string;
  size: number;
  folderRoleId?: number;
  groupId?: number | string;
  groupMaterialTotal?: number;
  gid: string;
  path: string;
}

export interface DownloadFolder {
  id: string;
  _id: string;
  type: typeof ItemType.Folder;
  name: string;
  path: string;
  size: 0;
  assets: unknown[];
  subfolders: unknown[];
}

export type DownloadItem = DownloadFile | DownloadFolder;

export interface PageState {
  pageIndex: number;
  pageSize: number;
}

/** The one shared first page; a reset assigns this very object. */
export const firstPage: PageState = Object.freeze({ pageIndex: 0, pageSize: 20 }) as PageState;

export const pageRange = (p: PageState) => ({ startPoint: p.pageIndex * p.pageSize, endPoint: (p.pageIndex + 1) * p.pageSize });

// Service records: only the fields the pages read.
export interface AssetRecord {
  id?: number | string;
  assetId?: number | string;
  folderRoleId?: number;
  name?: string;
  downloadUrl?: string;
  extension?: string;
  size?: number;
  width?: number;
  height?: number;
  thumbnail?: { url?: string } | null;
  createTime?: number | string;
  groupId?: number | string;
  groupMaterialTotal?: number;
}

export interface FolderRecord {
  id: number | string;
  name?: string;
  assetCount?: number;
  folderCount?: number;
  parentId?: number | string;
  createTime?: number | string;
  thumbnailAssets?: { url?: string; extension?: string }[] | null;
  cover?: string | null;
}

const text = (v: unknown) => (v === undefined || v === null ? undefined : String(v));

/** `createTime` (ms, number or decimal text) as "yyyy/MM/dd HH:mm:ss"; empty when not a time. */
export function formatCreateTime(value: unknown): string {
  const ms = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
  return typeof ms === 'number' && Number.isFinite(ms) ? formatDateTime(ms) : '';
}

export function toAssetItem(r: AssetRecord): AssetItem {
  return {
    id: text(r.id),
    assetId: text(r.assetId),
    folderRoleId: r.folderRoleId,
    name: r.name,
    downloadUrl: r.downloadUrl,
    extension: r.extension,
    size: r.size,
    width: r.width,
    height: r.height,
    previewUrl: r.thumbnail?.url,
    type: ItemType.File,
    createdAt: formatCreateTime(r.createTime),
    groupId: r.groupId,
    groupMaterialTotal: r.groupMaterialTotal,
    isGroup: r.groupId !== undefined && r.groupId !== null,
  };
}

export function toFolderItem(r: FolderRecord, withCover = false): FolderItem {
  const thumbs = r.thumbnailAssets ?? [];
  return {
    id: String(r.id),
    name: r.name ?? '',
    assetCount: r.assetCount,
    folderCount: r.folderCount,
    parentId: r.parentId,
    createTime: formatCreateTime(r.createTime),
    thumbnailAssets: withCover && r.cover ? [{ url: r.cover }] : thumbs,
  };
}

export function toDownloadFile(a: AssetItem): DownloadFile {
  return {
    id: a.id,
    _id: a.id,
    name: a.name,
    type: ItemType.File,
    previewUrl: a.previewUrl,
    downloadUrl: a.downloadUrl ?? '',
    extension: a.extension,
    size: a.size ?? 0,
    folderRoleId: a.folderRoleId,
    groupId: a.groupId,
    groupMaterialTotal: a.groupMaterialTotal,
    gid: '',
    path: '',
  };
}

export function toDownloadFolder(f: { id: string; name: string }): DownloadFolder {
  return { id: f.id, _id: f.id, type: ItemType.Folder, name: f.name, path: '', size: 0, assets: [], subfolders: [] };
}

/** A file can be ticked only with a download URL. */
export const isSelectable = (a: AssetItem) => typeof a.downloadUrl === 'string' && a.downloadUrl !== '';

/**
 * Whether the selection bar offers "download": every selected file's role allows it (folders do not
 * count), and, where the page has one, the folder's download permission.
 */
export function selectionCanDownload(items: readonly { type: string; folderRoleId?: number }[], folderPermission = true): boolean {
  return folderPermission && items.every((i) => i.type !== ItemType.File || getFileCanDownload(i.folderRoleId));
}
