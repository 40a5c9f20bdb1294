// The transfer page: tabs for uploading, downloading and finished transfers, and its title area.
import { ChevronLeft, ChevronRight } from 'lucide-react';
import { useCallback, useLayoutEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useShallow } from 'zustand/react/shallow';
import { appStore, type AppState } from '../app/appStore';
import { downloadActions, watchVisibleDownloads } from '../app/downloads';
import { webSiteLinks } from '../features/auth/webSiteLinks';
import { DownloadList } from '../features/downloads/components/DownloadList';
import { FinishedList } from '../features/transfers/FinishedList';
import type { TransmissionTab } from '../features/transfers/transferPageSlice';
import { uploadingTaskNum } from '../features/transfers/transfersSlice';
import { UploadList } from '../features/uploads/components/UploadList';
import { transferSelectionStore } from '../stores/transferSelectionStore';

const useApp = <T,>(pick: (s: AppState) => T) => appStore(useShallow(pick));

const TABS: { tab: TransmissionTab; label: string }[] = [
  { tab: 'upload', label: 'transmission:uploading' },
  { tab: 'download', label: 'transmission:downloading' },
  { tab: 'complete', label: 'transmission:completed' },
];

// Each tab subscribes to the fields its list shows, so a change elsewhere in `appStore` (a poll of the
// other direction, the library) does not render the list again.

function UploadTab({ keywords }: { keywords: string[] }) {
  const upload = useApp((x) => ({
    uploadProgress: x.uploadProgress,
    uploadTasksView: x.uploadTasksView,
    uploadBackwardStack: x.uploadBackwardStack,
    uploadRemainingTime: x.uploadRemainingTime,
    uploadNavigate: x.uploadNavigate,
    setUploadVisibleRows: x.setUploadVisibleRows,
  }));
  const uploading = appStore((x) => uploadingTaskNum(x));
  return <UploadList upload={upload} keywords={keywords} uploadingTaskNum={uploading} />;
}

function DownloadTab({ keywords, openOnWebSite }: { keywords: string[]; openOnWebSite: (id: string, type: string) => void }) {
  const download = useApp((x) => ({
    downloadTasksView: x.downloadTasksView,
    downloadBackwardStack: x.downloadBackwardStack,
    downloadPausedGids: x.downloadPausedGids,
    downloadTaskViewProgressMap: x.downloadTaskViewProgressMap,
    totalDownloadingTaskNum: x.totalDownloadingTaskNum,
    remainingTime: x.remainingTime,
    downloadNavigate: x.downloadNavigate,
    setDownloadTitle: x.setDownloadTitle,
    setDownloadVisibleRows: x.setDownloadVisibleRows,
  }));
  const downloadingTaskNum = appStore((x) => x.downloadingTaskNum);
  const aria2Client = appStore((x) => x.aria2Client);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const watchVisible = useCallback(() => watchVisibleDownloads(), [aria2Client]);
  return (
    <DownloadList
      download={download}
      downloadingTaskNum={downloadingTaskNum}
      keywords={keywords}
      actions={downloadActions}
      watchVisible={watchVisible}
      openOnWebSite={openOnWebSite}
    />
  );
}

function FinishedTab({ keywords, openOnWebSite }: { keywords: string[]; openOnWebSite: (id: string, type: string) => void }) {
  const page = useApp((x) => ({
    transmissionTab: x.transmissionTab,
    setTab: x.setTab,
    completeTasksView: x.completeTasksView,
    completeBackwardStack: x.completeBackwardStack,
    completeForwardStack: x.completeForwardStack,
    completeTitle: x.completeTitle,
    setCompleteTitle: x.setCompleteTitle,
    completeNavigate: x.completeNavigate,
    completeGoBack: x.completeGoBack,
    completeGoForward: x.completeGoForward,
    removeCompleteTaskById: x.removeCompleteTaskById,
    clearCompleteStack: x.clearCompleteStack,
  }));
  const uploading = appStore((x) => uploadingTaskNum(x));
  const downloadingTaskNum = appStore((x) => x.downloadingTaskNum);
  return <FinishedList page={page} keywords={keywords} uploadingTaskNum={uploading} downloadingTaskNum={downloadingTaskNum} openOnWebSite={openOnWebSite} />;
}

export function TransferPage() {
  const { t } = useTranslation();
  const tab = appStore((x) => x.transmissionTab);
  const keywords = appStore((x) => x.searchKeywords);
  const setTab = appStore((x) => x.setTab);
  const openOnWebSite = useCallback((id: string, type: string) => void webSiteLinks.openOnWebSite(id, type), []);
  // The underline slides to the middle of the active tab.
  const bar = useRef<HTMLDivElement>(null);
  const [underline, setUnderline] = useState<number | undefined>(undefined);
  useLayoutEffect(() => {
    const active = bar.current?.querySelector<HTMLElement>('.transfer-tab.active');
    if (active) setUnderline(active.offsetLeft + active.offsetWidth / 2);
  }, [tab, t]);
  return (
    <div className="transfer-page" data-testid="transmission-page">
      <div className="transfer-tabs" role="tablist" ref={bar}>
        {TABS.map(({ tab: each, label }) => (
          <button
            key={each}
            type="button"
            role="tab"
            aria-selected={tab === each}
            className={`transfer-tab ${tab === each ? 'active' : ''}`}
            data-testid={`tab-${each}`}
            onClick={() => setTab(each)}
          >
            {t(label)}
          </button>
        ))}
        {underline !== undefined && <span className="transfer-tab-underline" data-testid="tab-underline" style={{ left: underline }} aria-hidden="true" />}
      </div>
      {tab === 'upload' && <UploadTab keywords={keywords} />}
      {tab === 'download' && <DownloadTab keywords={keywords} openOnWebSite={openOnWebSite} />}
      {tab === 'complete' && <FinishedTab keywords={keywords} openOnWebSite={openOnWebSite} />}
    </div>
  );
}

/** The frame header's title while the transfer page is shown. */
export function TransferTitle() {
  const { t } = useTranslation();
  const s = useApp((x) => ({
    tab: x.transmissionTab,
    uploadBack: x.uploadBackwardStack.length,
    uploadForward: x.uploadForwardStack.length,
    uploadTitle: x.uploadTasksView.title,
    downloadBack: x.downloadBackwardStack.length,
    downloadForward: x.downloadForwardStack.length,
    downloadTitle: x.downloadTitle,
    completeBack: x.completeBackwardStack.length,
    completeForward: x.completeForwardStack.length,
    completeTitle: x.completeTitle,
  }));
  const a = appStore.getState();
  const [back, forward, title, goBack, goForward] =
    s.tab === 'upload'
      ? [
          s.uploadBack,
          s.uploadForward,
          s.uploadTitle,
          () => (a.uploadGoBack(), transferSelectionStore.getState().clearUploadTaskSelectedIds()),
          () => (a.uploadGoForward(), transferSelectionStore.getState().clearUploadTaskSelectedIds()),
        ]
      : s.tab === 'download'
        ? [s.downloadBack, s.downloadForward, s.downloadTitle, () => void a.downloadGoBack(), () => a.downloadGoForward()]
        : s.tab === 'complete'
        ? [s.completeBack, s.completeForward, s.completeTitle, () => void a.completeGoBack(), () => a.completeGoForward()]
        : [0, 0, '', () => {}, () => {}];
  if (back === 0) return <h1 className="page-title">{t('material:transmission-task')}</h1>;
  return (
    <div className="transfer-title">
      <button type="button" className="icon-button" title={t('material:route.back')} disabled={back === 0} onClick={goBack} data-testid="transfer-back">
        <ChevronLeft size={16} />
      </button>
      <button type="button" className="icon-button" title={t('material:route.forward')} disabled={forward === 0} onClick={goForward} data-testid="transfer-forward">
        <ChevronRight size={16} />
      </button>
      <h1 className="page-title">{title}</h1>
    </div>
  );
}
