// "/folder": walks the space's folder tree; the list view pages through tables, the grid view loads
// more as the user scrolls.
import { ArrowLeft, ArrowRight, ChevronDown } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useOutletContext } from 'react-router';
import { useShallow } from 'zustand/react/shallow';
import { appStore } from '../app/appStore';
import { fetchFilePage, fetchFolderPage, queryContext } from '../app/libraryLoad';
import { webSiteLinks } from '../features/auth/webSiteLinks';
import { fetchOnlyFile, fetchOnlyFolder, getFolderRoleId, roleKey } from '../features/library/api/library';
import { EmptyState, LoadFailed, RowPlaceholder, SelectionActionBar, TilePlaceholder } from '../features/library/components/Bars';
import { CardMenu, FolderCard } from '../features/library/components/Cards';
import { Checkbox } from '../features/library/components/Checkbox';
import { LoadMarker } from '../features/library/components/LoadMarker';
import { PagingBar } from '../features/library/components/PagingBar';
import { AssetTable, FolderTable } from '../features/library/components/Tables';
import { useIncrementalList } from '../features/library/hooks/useIncrementalList';
import { selectionStore, useSelection } from '../features/library/stores/selectionStore';
import {
  ENTERPRISE_TABS,
  firstPage,
  getFileCanDownload,
  MaterialTab,
  selectionCanDownload,
  ResourceView,
  toAssetItem,
  toDownloadFile,
  toDownloadFolder,
  toFolderItem,
  type FolderItem,
} from '../features/library/types';
import { followTab, gridViewShows, isRoot, listsFiles, listViewShows, showsFileSection, visibleTabs } from '../features/library/utils/folderRules';
import { isEnterprise } from '../features/spaces/spacesSlice';
import { AssetGrid, AssetGridHeader, downloadOne, downloadSelection, EmptyUpload, openAsset, useAssetTicks, useDragOut } from './libraryViews';
import { ViewSwitch } from '../features/library/components/Bars';

function checkoutSubfolder(folder: FolderItem) {
  const s = appStore.getState();
  s.setIsNavigating(true);
  s.visitFolder({ ...folder, id: folder.id, name: folder.name, parentId: s.currentFolder.id ?? '0' });
  s.setIsNavigating(false);
}

function useFolderState() {
  return appStore(
    useShallow((x) => ({
      folder: x.currentFolder,
      back: x.backwardStack.length,
      forward: x.forwardStack.length,
      navigating: x.isNavigating,
      folders: x.folders,
      totalFolder: x.totalFolder,
      files: x.files,
      totalFile: x.totalFile,
      folderLoading: x.isFolderLoading,
      fileLoading: x.isFileLoading,
      tab: x.materialTab,
      enterpriseTab: x.enterpriseTab,
      on: x.showSubfolderContents,
      canDownload: x.canDownload,
      canUpload: x.canUploadFile,
      keywords: x.searchKeywords,
      flag: x.assetsRefetchFlag,
      view: x.resourceView,
      failed: x.loadFailed.folders || (listsFiles(x.currentFolder.id, x.showSubfolderContents) && x.loadFailed.files),
      spaceId: x.lastSpaceId,
      enterprise: isEnterprise(x.orgInfo, x.lastSpaceId),
    })),
  );
}

function RoleBadge({ folderId }: { folderId: string }) {
  const { t } = useTranslation();
  const [key, setKey] = useState<string | undefined>();
  useEffect(() => {
    let live = true;
    void getFolderRoleId(folderId).then((role) => {
      if (live && role !== undefined) setKey(roleKey(role));
    });
    return () => {
      live = false;
    };
  }, [folderId]);
  return key ? <span className="role-badge">{t(key)}</span> : null;
}

function FolderHeader() {
  const { t } = useTranslation();
  const s = useFolderState();
  const root = isRoot(s.folder.id);
  const title = root ? t(s.spaceId ? 'material:folder-tab.shared-folders' : 'material:folder') : s.folder.name;
  return (
    <div className="folder-header">
      {!root && (s.back > 0 || s.forward > 0) && (
        <>
          <button type="button" className="icon-button" title={t('material:route.back')} disabled={s.back === 0 || s.navigating} onClick={() => appStore.getState().goBack()}>
            <ArrowLeft size={16} />
          </button>
          <button type="button" className="icon-button" title={t('material:route.forward')} disabled={s.forward === 0 || s.navigating} onClick={() => appStore.getState().goForward()}>
            <ArrowRight size={16} />
          </button>
        </>
      )}
      {root && s.enterprise ? (
        <EnterpriseTabs active={s.enterpriseTab} />
      ) : (
        <h1 className="page-title ellipsis" data-testid="folder-title">
          {title}
        </h1>
      )}
      {!root && s.canDownload && <CurrentFolderMenu folder={s.folder} />}
      {!root && s.spaceId ? <RoleBadge folderId={s.folder.id} /> : null}
    </div>
  );
}

/** The root tabs of an enterprise space; one bar under the active tab slides to the tab chosen. */
function EnterpriseTabs({ active }: { active: string }) {
  const { t } = useTranslation();
  const box = useRef<HTMLDivElement>(null);
  const [bar, setBar] = useState<{ left: number; width: number } | undefined>();
  useLayoutEffect(() => {
    const place = () => {
      const tab = box.current?.querySelector<HTMLElement>('button.active');
      if (tab) setBar({ left: tab.offsetLeft, width: tab.offsetWidth });
    };
    place();
    // The tabs move when the window (or the language) changes their widths.
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(place) : undefined;
    if (box.current) observer?.observe(box.current);
    window.addEventListener('resize', place);
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', place);
    };
  }, [active, t]);
  return (
    <div className="enterprise-tabs" ref={box} data-testid="enterprise-tabs">
      {ENTERPRISE_TABS.map((tab) => (
        <button key={tab} type="button" className={tab === active ? 'active' : ''} onClick={() => appStore.getState().setEnterpriseTab(tab)}>
          {t(`material:${tab}`)}
        </button>
      ))}
      {bar && <span className="tab-bar" data-testid="enterprise-tab-bar" style={{ transform: `translateX(${bar.left}px)`, width: bar.width }} />}
    </div>
  );
}

/** The header's "..." menu of the current folder: downloads it. */
function CurrentFolderMenu({ folder }: { folder: { id: string; name: string } }) {
  const { t } = useTranslation();
  return <CardMenu className="header-menu" entries={[{ key: 'download', label: t('material:download'), run: () => downloadOne(toDownloadFolder(folder)) }]} />;
}

function SubfolderSwitch({ s, busy }: { s: ReturnType<typeof useFolderState>; busy: boolean }) {
  const { t } = useTranslation();
  return (
    <div className="subfolder-switch">
      <label>
        <Checkbox checked={s.on} disabled={busy} onChange={(on) => appStore.getState().setSubfolderContents(on)} />
        {t('material:show-subfolder-contents')}
      </label>
      <ViewSwitch view={s.view} onChange={(v) => appStore.getState().setResourceView(v)} />
    </div>
  );
}

function useFolderTicks(items: FolderItem[]) {
  const { selectedItems, addSelectedItem, removeSelectedItem } = useSelection();
  const ids = new Set(selectedItems.map((i) => i.id));
  const ticked = (f: FolderItem) => ids.has(f.id);
  const tick = (f: FolderItem, on: boolean) => (on ? addSelectedItem(toDownloadFolder(f)) : removeSelectedItem(f.id));
  return { ticked, tick, tickAll: (on: boolean) => items.forEach((f) => tick(f, on)), anySelected: selectedItems.length > 0 };
}

function ListView({ s }: { s: ReturnType<typeof useFolderState> }) {
  const { t } = useTranslation();
  const { folderPagination, folderFilePagination } = selectionStore(
    useShallow((x) => ({ folderPagination: x.folderPagination, folderFilePagination: x.folderFilePagination })),
  );
  const id = s.folder.id;
  const busy = s.folderLoading || s.fileLoading || s.navigating;
  const sel = selectionStore.getState();
  const firstRun = useRef(true);

  // Files: first page on show and whenever the folder, the switch, the keywords or the refetch flag change.
  useEffect(() => {
    if (firstRun.current) {
      firstRun.current = false;
      sel.setFolderPagination(firstPage);
    }
    if (listsFiles(id, s.on)) {
      sel.setFolderFilePagination(firstPage);
      void fetchFilePage(appStore, id, firstPage);
    } else appStore.setState({ files: [], totalFile: 0 });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id, s.on, s.keywords, s.flag, s.enterpriseTab]);
  // A page chosen in the bar (any value but the reset constant itself). A page this render still holds
  // but the store has already left (the page of an earlier visit, reset by the show above) is not asked.
  useEffect(() => {
    if (folderFilePagination !== selectionStore.getState().folderFilePagination) return;
    if (folderFilePagination !== firstPage) void fetchFilePage(appStore, appStore.getState().currentFolder.id, folderFilePagination);
  }, [folderFilePagination]);
  // Folders: the folder, switch or enterprise tab change first returns the folder paging to its first page.
  const lastFolder = useRef({ id, on: s.on, tab: s.enterpriseTab });
  useEffect(() => {
    // The store has moved on (a reset above): the render that holds the new paging asks.
    if (folderPagination !== selectionStore.getState().folderPagination) return;
    const last = lastFolder.current;
    if (last.id !== id || last.on !== s.on || last.tab !== s.enterpriseTab) {
      lastFolder.current = { id, on: s.on, tab: s.enterpriseTab };
      if (folderPagination !== firstPage) {
        sel.setFolderPagination(firstPage);
        return;
      }
    }
    void fetchFolderPage(appStore, id, folderPagination);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id, s.on, folderPagination, s.keywords, s.flag, s.enterpriseTab]);

  const tab = followTab({ tab: s.tab, busy, totalFile: s.totalFile, totalFolder: s.totalFolder, folderId: id, showSubfolderContents: s.on });
  useEffect(() => {
    if (tab !== s.tab) appStore.getState().setMaterialTab(tab);
  }, [tab, s.tab]);
  const folderTicks = useFolderTicks(s.folders);
  const fileTicks = useAssetTicks(s.files);
  const fileDrag = useDragOut(s.files);
  const shows = listViewShows({ busy, totalFile: s.totalFile, totalFolder: s.totalFolder, folderId: id, showSubfolderContents: s.on });
  // A failed load shows the failure in place of the lists, even over the items of an earlier load.
  if (shows !== 'placeholder' && s.failed) {
    const retry = () => {
      const page = selectionStore.getState();
      void fetchFolderPage(appStore, id, page.folderPagination);
      if (listsFiles(id, s.on)) void fetchFilePage(appStore, id, page.folderFilePagination);
    };
    return <LoadFailed onRetry={retry} />;
  }
  if (shows === 'empty') return <EmptyState canUpload={s.canUpload} upload={<EmptyUpload folderId={s.folder.id} />} />;
  if (shows === 'placeholder') return <RowPlaceholder rows={9} />;
  const tabs = visibleTabs({ totalFile: s.totalFile, totalFolder: s.totalFolder, folderId: id, showSubfolderContents: s.on });
  return (
    <div className="fade-in">
      <div className="list-head">
        <div className="material-tabs">
          {tabs.map((k) => (
            <button key={k} type="button" className={k === tab ? 'active' : ''} onClick={() => appStore.getState().setMaterialTab(k)}>
              {k === MaterialTab.Folder
                ? t('material:folder-with-count', { count: s.totalFolder })
                : t('material:file-with-count', { count: s.totalFile })}
            </button>
          ))}
        </div>
        <SubfolderSwitch s={s} busy={busy} />
      </div>
      {tab === MaterialTab.Folder ? (
        <>
          <FolderTable
            items={s.folders}
            onOpen={checkoutSubfolder}
            ticked={folderTicks.ticked}
            onTick={folderTicks.tick}
            onTickAll={folderTicks.tickAll}
            anySelected={folderTicks.anySelected}
            onOpenOnWeb={(f) => void webSiteLinks.openFolder(f.id)}
            onDownload={s.canDownload ? (f) => downloadOne(toDownloadFolder(f)) : undefined}
          />
          <PagingBar page={folderPagination} total={s.totalFolder} onChange={sel.setFolderPagination} variant="list" />
        </>
      ) : (
        <>
          <AssetTable
            items={s.files}
            ticked={fileTicks.ticked}
            onTick={fileTicks.tick}
            onTickAll={fileTicks.tickAll}
            anySelected={folderTicks.anySelected}
            onOpenOnWeb={openAsset}
            onDownload={(a) => downloadOne(toDownloadFile(a))}
            canDownload={(a) => getFileCanDownload(a.folderRoleId)}
            hasCopy={fileDrag.hasCopy}
            onDragOut={fileDrag.dragOut}
          />
          <PagingBar page={folderFilePagination} total={s.totalFile} onChange={sel.setFolderFilePagination} variant="list" />
        </>
      )}
    </div>
  );
}

function GridView({ s }: { s: ReturnType<typeof useFolderState> }) {
  const { t } = useTranslation();
  const id = s.folder.id;
  const resetKey = JSON.stringify([id, s.keywords, s.on, s.spaceId, s.enterpriseTab]);
  const folderList = useIncrementalList(
    async (pageIndex, pageSize) => {
      const reply = await fetchOnlyFolder({ folderId: id, page: { pageIndex, pageSize }, ...queryContext(appStore) });
      return { items: (reply?.folders ?? []).map((r) => toFolderItem(r, true)), total: reply?.folderCount ?? 0 };
    },
    resetKey,
    'folders',
  );
  const fileList = useIncrementalList(
    async (pageIndex, pageSize) => {
      if (!listsFiles(id, s.on)) return { items: [], total: 0 };
      const reply = await fetchOnlyFile({ folderId: id, page: { pageIndex, pageSize }, ...queryContext(appStore) });
      return { items: (reply?.assets ?? []).map(toAssetItem), total: reply?.totalCount ?? 0 };
    },
    resetKey,
    'files',
  );
  const [folded, setFolded] = useState(false);
  const folderTicks = useFolderTicks(folderList.items);
  const busy = folderList.isLoading || fileList.isLoading || s.navigating;
  const shows = gridViewShows({
    folderCount: folderList.items.length,
    fileCount: fileList.items.length,
    folderTotal: folderList.total,
    fileTotal: fileList.total,
    folderLoading: folderList.isLoading,
    fileLoading: fileList.isLoading,
    folderHasMore: folderList.hasMore,
    fileHasMore: fileList.hasMore,
    enterprise: s.enterprise,
    folderId: id,
    showSubfolderContents: s.on,
  });
  if (shows === 'placeholder') return <TilePlaceholder count={12} className="folder-grid" />;
  if (shows === 'empty') return <EmptyState canUpload={s.canUpload} upload={<EmptyUpload folderId={s.folder.id} />} />;
  const folderSection = folderList.total > 0;
  return (
    <>
      {folderSection && (
        <section className="grid-section">
          <div className="list-head">
            <button type="button" className="fold-button" onClick={() => setFolded(!folded)}>
              {t('material:folder-with-count', { count: folderList.total })}
              <ChevronDown size={14} className={folded ? 'folded' : ''} />
            </button>
            <SubfolderSwitch s={s} busy={busy} />
          </div>
          <div className={`fold ${folded ? 'folded' : ''}`}>
            <div className="fold-inner">
              <div className="folder-grid" data-testid="folder-grid">
                {folderList.items.map((f, i) => (
                  <FolderCard
                    key={f.id}
                    folder={f}
                    index={i}
                    ticked={folderTicks.ticked(f)}
                    onTick={() => folderTicks.tick(f, !folderTicks.ticked(f))}
                    onOpen={() => checkoutSubfolder(f)}
                    onOpenOnWeb={() => void webSiteLinks.openFolder(f.id)}
                    onDownload={s.canDownload ? () => downloadOne(toDownloadFolder(f)) : undefined}
                  />
                ))}
              </div>
              <LoadMarker isLoading={folderList.isLoading} hasMore={folderList.hasMore} onVisible={folderList.loadMore} />
            </div>
          </div>
        </section>
      )}
      {showsFileSection({ fileTotal: fileList.total, folderId: id, showSubfolderContents: s.on }) && (
        <section className="grid-section">
          <AssetGridHeader
            items={fileList.items}
            total={fileList.total}
            view={s.view}
            extra={folderSection ? undefined : <SubfolderOnly s={s} busy={busy} />}
          />
          <AssetGrid items={fileList.items} canDownload={() => s.canDownload} />
          <LoadMarker isLoading={fileList.isLoading} hasMore={fileList.hasMore} onVisible={fileList.loadMore} />
          {!fileList.hasMore && <p className="no-more">{t('material:no-more-content')}</p>}
        </section>
      )}
    </>
  );
}

function SubfolderOnly({ s, busy }: { s: ReturnType<typeof useFolderState>; busy: boolean }) {
  const { t } = useTranslation();
  return (
    <label className="subfolder-switch">
      <Checkbox checked={s.on} disabled={busy} onChange={(on) => appStore.getState().setSubfolderContents(on)} />
      {t('material:show-subfolder-contents')}
    </label>
  );
}

export function FolderPage() {
  const s = useFolderState();
  const { setTitle } = useOutletContext<{ setTitle: (n: ReactNode) => void }>();
  const { selectedItems, clearSelectedItems } = useSelection();
  useEffect(() => {
    setTitle(<FolderHeader />);
    return () => setTitle(null);
  }, [setTitle]);
  return (
    <div className="folder-page" data-testid="folder-page">
      {s.view === ResourceView.List ? <ListView s={s} /> : <GridView s={s} />}
      <SelectionActionBar
        count={selectedItems.length}
        onDownload={selectionCanDownload(selectedItems, s.canDownload) ? () => downloadSelection(selectedItems, clearSelectedItems) : undefined}
        onClose={clearSelectedItems}
      />
    </div>
  );
}
