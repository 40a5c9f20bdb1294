// The body of the asset query (POST "/velkor-material/assets"), members in the service's order.
import { pageRange, type PageState } from '../types';

export type Listing = 'files' | 'folders';

export interface AssetQuery {
  folderId: string;
  listing: Listing;
  page: PageState;
  keywords?: readonly string[];
  showSubfolderContents: boolean;
  /** `typesFolderToMe` when the space is an enterprise space and a tab other than All is chosen. */
  typesFolderToMe?: string;
}

/** Folder selection by folder, listing and the show-subfolder switch. */
export function folderSelection(folderId: string, listing: Listing, on: boolean): { folderIds: number[] } | { folderId: number } {
  const id = Number(folderId);
  const n = Number.isFinite(id) ? id : 0;
  if (n === 0) {
    if (listing === 'files') return { folderIds: on ? [0] : [] };
    return on ? { folderId: 0 } : { folderIds: [0] };
  }
  return on ? { folderId: n } : { folderIds: [n] };
}

export function assetQueryBody(q: AssetQuery): Record<string, unknown> {
  const selection = folderSelection(q.folderId, q.listing, q.showSubfolderContents);
  const files = q.listing === 'files';
  const body: Record<string, unknown> = {
    ...selection,
    filterMaterialFlag: !files,
    filterFlag: files,
    ...pageRange(q.page),
  };
  if (q.keywords && q.keywords.length > 0) body.keywords = [...q.keywords];
  const ids = 'folderIds' in selection ? selection.folderIds : undefined;
  if (('folderId' in selection && selection.folderId === 0) || (ids && ids[0] === 0)) body.orgMaterialType = 1;
  if (q.typesFolderToMe) body.typesFolderToMe = q.typesFolderToMe;
  return body;
}
