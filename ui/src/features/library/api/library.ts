// Service calls of the library pages: the asset query, folder permissions and folder details.
import { serviceApi } from '../../../lib/serviceApi';
import { ROLES, type AssetRecord, type FolderRecord } from '../types';
import { assetQueryBody, type AssetQuery } from '../utils/assetQuery';

export interface AssetQueryReply {
  assets?: AssetRecord[];
  totalCount?: number;
  folders?: FolderRecord[];
  folderCount?: number;
}

export type QueryArgs = Omit<AssetQuery, 'listing'>;

export const fetchOnlyFile = (q: QueryArgs) =>
  serviceApi.post<AssetQueryReply | null>('/velkor-material/assets', assetQueryBody({ ...q, listing: 'files' }));

export const fetchOnlyFolder = (q: QueryArgs) =>
  serviceApi.post<AssetQueryReply | null>('/velkor-material/assets', assetQueryBody({ ...q, listing: 'folders' }));

type AuthType = 'UPLOAD' | 'CREATE_FOLDER' | 'DOWNLOAD';

const folderNumber = (id: string) => {
  const n = Number(id);
  return Number.isInteger(n) ? n : 0;
};

/** True only for a `result` of exactly true; every failure answers false. */
async function hasAuth(folderId: string, authType: AuthType): Promise<boolean> {
  try {
    const result = await serviceApi.post<unknown>('/velkor-material/folderMember/hasAuth', { folderId: folderNumber(folderId), authType });
    return result === true;
  } catch (error) {
    console.error('hasAuth failed', authType, error instanceof Error ? error.message : '');
    return false;
  }
}

export const hasUploadFilePermission = (id: string) => hasAuth(id, 'UPLOAD');
export const hasCreateFolderPermission = (id: string) => hasAuth(id, 'CREATE_FOLDER');
export const hasDownloadPermission = (id: string) => hasAuth(id, 'DOWNLOAD');
export async function hasUploadFolderPermission(id: string): Promise<boolean> {
  const [upload, create] = await Promise.all([hasAuth(id, 'UPLOAD'), hasAuth(id, 'CREATE_FOLDER')]);
  return upload && create;
}

/** The user's role in a folder: MANAGEABLE when the reply has none, undefined when the call fails. */
export async function getFolderRoleId(folderId: string): Promise<number | undefined> {
  try {
    const reply = await serviceApi.get<{ folderRoleId?: number } | null>('/velkor-material/folders/' + folderId);
    return reply?.folderRoleId ?? 0;
  } catch (error) {
    console.error('Error get folder information', error instanceof Error ? error.message : '');
    return undefined;
  }
}

/** The role's text key, or undefined when the role is not known. */
export const roleKey = (role: number | undefined) =>
  role === undefined || !ROLES[role] ? undefined : `account:permission.${ROLES[role].word}`;

/** The member ids of asset group `groupId`, in the service's order (first page of `pageSize`); nothing on failure. */
export async function fetchGroupMemberIds(groupId: number | string, pageSize: number): Promise<string[] | undefined> {
  try {
    const reply = await serviceApi.post<{ assets?: { records?: AssetRecord[] } }[] | null>('/velkor-material/materialGroup/list', {
      groupIds: [groupId],
      page: 1,
      pageSize,
    });
    return (reply?.[0]?.assets?.records ?? []).map((r) => String(r.id));
  } catch (error) {
    console.error('Error fetching material group list', error instanceof Error ? error.message : '');
    return undefined;
  }
}
