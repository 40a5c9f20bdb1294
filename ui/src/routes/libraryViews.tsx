// Pieces both library pages compose: the tick rules over the shared selection and the asset grid.
import { webSiteLinks } from '../features/auth/webSiteLinks';
import { AssetCard } from '../features/library/components/Cards';
import { Checkbox } from '../features/library/components/Checkbox';
import { CountLine, ViewSwitch } from '../features/library/components/Bars';
import { useSelection } from '../features/library/stores/selectionStore';
import { getFileCanDownload, isSelectable, ItemType, toDownloadFile, type AssetItem, type DownloadFile, type DownloadFolder, type ResourceView } from '../features/library/types';
import { handleDownload } from '../app/downloads';
import type { DownloadInput } from '../features/downloads/flow/types';
import { appStore } from '../app/appStore';
import { useEffect, useMemo, useState, type DragEvent } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { fetchGroupMemberIds } from '../features/library/api/library';
import { getAssetDragPaths, itemLocalPaths, localCopyMap } from '../features/library/localCopies';
import { handleDragStart } from '../lib/dragOut';
import { useTransferStore } from '../stores/transferStore';
import { useTranslation } from 'react-i18next';
import { UploadMenu } from '../features/uploads/components/UploadMenu';

export function openAsset(a: AssetItem) {
  if (a.isGroup && a.groupId !== undefined) void webSiteLinks.openGroup(a.groupId);
  else if (a.id) void webSiteLinks.openFileDetail(a.id);
}

/** Ticks over the shown assets, rebuilt from the selection on every render. */
export function useAssetTicks(items: AssetItem[]) {
  const { selectedItems, addSelectedItem, removeSelectedItem } = useSelection();
  const ids = new Set(selectedItems.map((s) => s.id));
  const ticked = (a: AssetItem) => ids.has(a.id);
  const tick = (a: AssetItem, on: boolean) => {
    if (on && isSelectable(a)) addSelectedItem(toDownloadFile(a));
    if (!on) removeSelectedItem(a.id);
  };
  const shownTicked = items.filter(ticked).length;
  const tickAll = (on: boolean) => items.forEach((a) => tick(a, on));
  // The count line counts assets: selected folders are not among them.
  const selectedCount = selectedItems.filter((s) => s.type !== ItemType.Folder).length;
  return { ticked, tick, tickAll, shownTicked, selectedCount };
}

export function AssetGridHeader({
  items,
  total,
  view,
  extra,
  loading = false,
}: {
  items: AssetItem[];
  total: number;
  view: ResourceView;
  extra?: React.ReactNode;
  loading?: boolean;
}) {
  const ticks = useAssetTicks(items);
  return (
    <div className="list-head">
      <label className="select-all">
        <Checkbox
          checked={items.length > 0 && ticks.shownTicked === items.length}
          indeterminate={ticks.shownTicked > 0}
          disabled={loading}
          onChange={ticks.tickAll}
        />
        {!loading && <CountLine total={total} selected={ticks.selectedCount} />}
      </label>
      <div className="list-head-tools">
        {extra}
        <ViewSwitch view={view} onChange={(v) => appStore.getState().setResourceView(v)} />
      </div>
    </div>
  );
}

/** Hands `item` (one asset or folder) to the download flow. */
export const downloadOne = (item: DownloadFile | DownloadFolder) => void handleDownload(item as unknown as DownloadInput);

/** Hands the selection to the download flow, then empties it. */
export function downloadSelection(items: readonly unknown[], clear: () => void) {
  const list = [...items] as DownloadInput[];
  clear();
  void handleDownload(list);
}

/** Item id → local paths of the shown `items`, from the download lists (recomputed when they change). */
export function useLocalCopies(items: AssetItem[]): Map<string, string[]> {
  const { tasks, finished } = useTransferStore(useShallow((s) => ({ tasks: s.downloadTasks, finished: s.downloadFinishedTaskInfos })));
  const copies = useMemo(() => localCopyMap(finished, tasks), [finished, tasks]);
  const [paths, setPaths] = useState<Map<string, string[]>>(() => new Map());
  useEffect(() => {
    // A newer computation wins over an older one still asking for groups.
    let live = true;
    void itemLocalPaths(items, copies, fetchGroupMemberIds).then((next) => {
      if (live) setPaths(next);
    });
    return () => {
      live = false;
    };
  }, [items, copies]);
  return paths;
}

/** What a card or row with a local copy does when the user starts dragging it. */
export function useDragOut(items: AssetItem[]) {
  const paths = useLocalCopies(items);
  const { selectedItems } = useSelection();
  const hasCopy = (a: AssetItem) => a.id !== undefined && paths.has(a.id);
  const dragOut = (a: AssetItem, event: DragEvent) => {
    const ids = new Set(selectedItems.map((s) => String(s.id)));
    const drag = getAssetDragPaths(a, items, ids, paths);
    void handleDragStart(event, drag.paths, drag.previewUrl).catch((error: unknown) => console.error('Drag operation failed:', error));
  };
  return { hasCopy, dragOut };
}

/** The asset grid; `canDownload` decides each card's download entry (by role unless the page says otherwise). */
export function AssetGrid({ items, canDownload = (a) => getFileCanDownload(a.folderRoleId) }: { items: AssetItem[]; canDownload?: (a: AssetItem) => boolean }) {
  const ticks = useAssetTicks(items);
  const drag = useDragOut(items);
  return (
    <div className="asset-grid" data-testid="asset-grid">
      {items.map((a, i) => (
        <AssetCard key={a.id} asset={a} index={i} ticked={ticks.ticked(a)} onTick={() => ticks.tick(a, !ticks.ticked(a))} onOpen={() => openAsset(a)}
          onDownload={isSelectable(a) && canDownload(a) ? () => downloadOne(toDownloadFile(a)) : undefined}
          hasCopy={drag.hasCopy(a)}
          onDragOut={(event) => drag.dragOut(a, event)}
        />
      ))}
    </div>
  );
}


/** The empty state's upload button: the upload menu into `folderId` (none on the material page). */
export function EmptyUpload({ folderId }: { folderId?: string }) {
  const { t } = useTranslation();
  const canCreateFolder = appStore((s) => s.canCreateFolder);
  return <UploadMenu folderId={folderId} canCreateFolder={canCreateFolder} label={t('material:upload-file-or-folder')} />;
}
