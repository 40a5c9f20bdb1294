// Local copies of library assets: which assets were downloaded to this machine (the download lists),
// an asset group's copies (all of its members or none), and the paths a drag of a card or row carries.
import type { AssetItem } from './types';

export interface FinishedDownload {
  gid: string;
  finishedTime: number;
  isError?: boolean;
}

/** A download list entry: a file (with `gid`, `_id`, `path`) or a folder holding `assets` and `subfolders`. */
export interface DownloadEntryLike {
  type: string;
  gid?: unknown;
  _id?: unknown;
  path?: unknown;
  assets?: DownloadEntryLike[];
  subfolders?: DownloadEntryLike[];
}

/** Asset id → local path of its latest finished download (errors do not count). */
export function localCopyMap(finished: readonly FinishedDownload[], tasks: readonly DownloadEntryLike[]): Map<string, string> {
  const done = new Map<string, number>();
  for (const f of finished) if (!f.isError && typeof f.gid === 'string' && f.gid) done.set(f.gid, f.finishedTime);
  const best = new Map<string, { path: string; at: number }>();
  const visit = (e: DownloadEntryLike) => {
    if (e.type === 'folder') {
      e.assets?.forEach(visit);
      e.subfolders?.forEach(visit);
      return;
    }
    if (typeof e.gid !== 'string' || !e.gid || e._id === undefined || e._id === null || e._id === '') return;
    if (typeof e.path !== 'string' || !e.path) return;
    const at = done.get(e.gid);
    if (at === undefined) return;
    const id = String(e._id);
    const known = best.get(id);
    if (!known || at > known.at) best.set(id, { path: e.path, at });
  };
  tasks.forEach(visit);
  return new Map([...best].map(([id, v]) => [id, v.path]));
}

export type GroupMembers = (groupId: number | string, pageSize: number) => Promise<string[] | undefined>;

/**
 * Item id → local paths of the shown `items`: an asset's own copy; a group's members' copies in their
 * order when every member has one. Groups are asked only when any copy exists.
 */
export async function itemLocalPaths(items: readonly AssetItem[], copies: Map<string, string>, members: GroupMembers): Promise<Map<string, string[]>> {
  const out = new Map<string, string[]>();
  if (copies.size === 0) return out;
  await Promise.all(
    items.map(async (item) => {
      const id = item.id;
      if (!id) return;
      if (item.isGroup && item.groupId !== undefined && item.groupId !== null) {
        const ids = await members(item.groupId, item.groupMaterialTotal || 100);
        if (!ids || ids.length === 0) return;
        const paths = ids.map((id) => copies.get(id));
        if (paths.every((p): p is string => p !== undefined)) out.set(id, paths);
        return;
      }
      const path = copies.get(id);
      if (path) out.set(id, [path]);
    }),
  );
  return out;
}

/**
 * The paths a drag of `item` carries: with `item` ticked among more than one selected, the copies of
 * every selected item shown; otherwise (or when those give none) the item's own, with its preview.
 */
export function getAssetDragPaths(
  item: AssetItem,
  shown: readonly AssetItem[],
  selectedIds: ReadonlySet<string>,
  paths: Map<string, string[]>,
): { paths: string[]; previewUrl?: string } {
  const id = item.id ?? '';
  if (selectedIds.has(id) && selectedIds.size > 1) {
    const all = shown.filter((a) => a.id && selectedIds.has(a.id)).flatMap((a) => paths.get(a.id ?? '') ?? []);
    if (all.length > 0) return { paths: all };
  }
  return { paths: paths.get(id) ?? [], previewUrl: item.previewUrl };
}
