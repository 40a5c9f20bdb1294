// "/material": every asset of the space, a page at a time, as a grid or a table.
import { useEffect } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { appStore } from '../app/appStore';
import { fetchMaterialAssets } from '../app/libraryLoad';
import { EmptyState, LoadFailed, RowPlaceholder, SelectionActionBar, TilePlaceholder, ViewSwitch } from '../features/library/components/Bars';
import { PagingBar } from '../features/library/components/PagingBar';
import { AssetTable } from '../features/library/components/Tables';
import { selectionStore, useSelection } from '../features/library/stores/selectionStore';
import { getFileCanDownload, ResourceView, selectionCanDownload, toDownloadFile } from '../features/library/types';
import { CountLine } from '../features/library/components/Bars';
import { AssetGrid, AssetGridHeader, downloadOne, downloadSelection, EmptyUpload, openAsset, useAssetTicks, useDragOut } from './libraryViews';

export function MaterialPage() {
  const s = appStore(
    useShallow((x) => ({
      assets: x.assets,
      total: x.assetsTotal,
      loading: x.assetsLoading,
      keywords: x.searchKeywords,
      flag: x.assetsRefetchFlag,
      view: x.resourceView,
      canUpload: x.canUploadFile,
      failed: x.loadFailed.assets,
    })),
  );
  const pagination = selectionStore((x) => x.pagination);
  const { selectedItems, clearSelectedItems } = useSelection();
  const ticks = useAssetTicks(s.assets);
  const drag = useDragOut(s.assets);

  useEffect(() => {
    void fetchMaterialAssets(appStore, pagination);
  }, [s.keywords, pagination, s.flag]);

  const setPage = selectionStore.getState().setPagination;
  // A failed load shows the failure in place of the list, even over the items of an earlier load.
  const empty = s.failed ? (
    <LoadFailed onRetry={() => void fetchMaterialAssets(appStore, selectionStore.getState().pagination)} />
  ) : (
    <EmptyState canUpload={s.canUpload} upload={<EmptyUpload />} />
  );
  const bar = (
    <SelectionActionBar
      count={selectedItems.length}
      onDownload={selectionCanDownload(selectedItems) ? () => downloadSelection(selectedItems, clearSelectedItems) : undefined}
      onClose={clearSelectedItems}
    />
  );

  if (s.view === ResourceView.Grid) {
    if (s.loading) {
      return (
        <div className="material-page" data-testid="material-page">
          <AssetGridHeader items={[]} total={0} view={s.view} loading />
          <TilePlaceholder count={24} className="asset-grid" />
        </div>
      );
    }
    if (s.assets.length === 0 || s.failed) {
      return (
        <div className="material-page" data-testid="material-page">
          {empty}
        </div>
      );
    }
    return (
      <div className="material-page" data-testid="material-page">
        <AssetGridHeader items={s.assets} total={s.total} view={s.view} />
        <AssetGrid items={s.assets} />
        <PagingBar page={pagination} total={s.total} onChange={setPage} variant="grid" />
        {bar}
      </div>
    );
  }
  return (
    <div className="material-page" data-testid="material-page">
      {s.loading ? (
        <RowPlaceholder rows={9} />
      ) : (
        <>
          <div className="list-head">
            <CountLine total={s.total} selected={selectedItems.length} />
            <ViewSwitch view={s.view} onChange={(v) => appStore.getState().setResourceView(v)} />
          </div>
          {s.assets.length === 0 || s.failed ? (
            empty
          ) : (
            <>
              <AssetTable
                items={s.assets}
                ticked={ticks.ticked}
                onTick={ticks.tick}
                onTickAll={ticks.tickAll}
                anySelected={selectedItems.length > 0}
                onOpenOnWeb={openAsset}
                onDownload={(a) => downloadOne(toDownloadFile(a))}
                canDownload={(a) => getFileCanDownload(a.folderRoleId)}
                hasCopy={drag.hasCopy}
                onDragOut={drag.dragOut}
              />
              <PagingBar page={pagination} total={s.total} onChange={setPage} variant="list" />
            </>
          )}
        </>
      )}
      {bar}
    </div>
  );
}
