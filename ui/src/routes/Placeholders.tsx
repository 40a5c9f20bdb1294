// Pages that later work fills in; each names its route so the road can be followed.
import { useTranslation } from 'react-i18next';
import { useShallow } from 'zustand/react/shallow';
import { appStore } from '../app/appStore';
import { DownloadRows } from '../features/downloads/components/DownloadRows';

export function TransferPage() {
  const { t } = useTranslation();
  const { manager, paused } = appStore(useShallow((s) => ({ manager: s.aria2Client, paused: s.downloadPausedGids })));
  return (
    <div className="transfer-page">
      <h1 className="page-title" data-testid="transmission-page">{t('material:transmission-task')}</h1>
      <h2 className="transfer-section">{t('transmission:downloading')}</h2>
      <DownloadRows manager={manager} pausedGids={paused} />
    </div>
  );
}
