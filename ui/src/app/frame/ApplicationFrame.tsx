// The application frame: sidebar, header and the page area, and the background work that runs while
// one of its pages is shown.
import { useEffect, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Outlet, useLocation } from 'react-router';
import { useUploadCompletionNotifier } from '../../features/uploads/notifier';
import { useFileDrop } from '../../features/uploads/fileDrop';
import { startUploadFigures } from '../../features/uploads/figures';
import { uploadingTaskNum } from '../../features/transfers/transfersSlice';
import { PATHS } from '../../routes/paths';
import { TransferTitle } from '../../routes/TransferPage';
import { appStore } from '../appStore';
import { startEngineWatch } from '../downloads';
import { useAccountChecks, usePermissionChecks, useSystemStatus } from './backgroundWork';
import { TipsDialog } from './dialogs';
import { Header } from './Header';
import { Sidebar } from './Sidebar';

export function ApplicationFrame() {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  usePermissionChecks();
  useAccountChecks();
  useSystemStatus();
  useEffect(() => startEngineWatch(), []);
  useEffect(() => startUploadFigures(() => appStore.getState()), []);
  useUploadCompletionNotifier(appStore((s) => uploadingTaskNum(s)));
  const dropFolder = appStore((s) => s.currentFolder.id);
  const isDragging = useFileDrop(pathname, dropFolder);
  const [title, setTitle] = useState<ReactNode>(null);
  const pageTitle = pathname === PATHS.transmission ? t('material:transmission-task') : t('material:all-materials');
  return (
    <div className="app-frame">
      <Sidebar />
      <div className="frame-main">
        <Header
          title={pathname === PATHS.folder ? title : pathname === PATHS.transmission ? <TransferTitle /> : <h1 className="page-title">{pageTitle}</h1>}
        />
        <main className={`page-area ${isDragging ? 'drop-target' : ''}`}>
          <Outlet context={{ setTitle }} />
        </main>
      </div>
      <TipsDialog />
    </div>
  );
}
