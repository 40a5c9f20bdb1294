// The transfer page: tabs for uploading, downloading and finished transfers, and its title area.
import { ChevronLeft, ChevronRight } from 'lucide-react';
import { useCallback } from 'react';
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

export function TransferPage() {
  const { t } = useTranslation();
  const s = useApp((x) => x);
  const uploading = uploadingTaskNum(s);
  const openOnWebSite = useCallback((id: string, type: string) => void webSiteLinks.openOnWebSite(id, type), []);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const watchVisible = useCallback(() => watchVisibleDownloads(), [s.aria2Client]);
  return (
    <div className="transfer-page" data-testid="transmission-page">
      <div className="transfer-tabs" role="tablist">
        {TABS.map(({ tab, label }) => (
          <button
            key={tab}
            type="button"
            role="tab"
            aria-selected={s.transmissionTab === tab}
            className={`transfer-tab ${s.transmissionTab === tab ? 'active' : ''}`}
            data-testid={`tab-${tab}`}
            onClick={() => s.setTab(tab)}
          >
            {t(label)}
          </button>
        ))}
      </div>
      {s.transmissionTab === 'upload' && <UploadList upload={s} keywords={s.searchKeywords} uploadingTaskNum={uploading} />}
      {s.transmissionTab === 'download' && (
        <DownloadList
          download={s}
          downloadingTaskNum={s.downloadingTaskNum}
          keywords={s.searchKeywords}
          actions={downloadActions}
          watchVisible={watchVisible}
          openOnWebSite={openOnWebSite}
        />
      )}
      {s.transmissionTab === 'complete' && (
        <FinishedList
          page={s}
          keywords={s.searchKeywords}
          uploadingTaskNum={uploading}
          downloadingTaskNum={s.downloadingTaskNum}
          openOnWebSite={openOnWebSite}
        />
      )}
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
