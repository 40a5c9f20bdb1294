// The frame's background work: the permission checks of the current folder, the account checks and
// the system status listener.
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { webSiteLinks } from '../../features/auth/webSiteLinks';
import { hasCreateFolderPermission, hasDownloadPermission, hasUploadFilePermission } from '../../features/library/api/library';
import { initializeListener } from '../../features/transfers/systemStatusListener';
import { appStore } from '../appStore';
import { startAccountChecks } from './accountChecks';

export function usePermissionChecks() {
  const folderId = appStore((s) => s.currentFolder.id);
  // The root keeps its id across a space switch: the space is part of what is checked.
  const spaceId = appStore((s) => s.lastSpaceId);
  useEffect(() => {
    let live = true;
    const s = appStore.getState();
    void hasCreateFolderPermission(folderId).then((v) => live && s.setCanCreateFolder(v));
    void hasDownloadPermission(folderId).then((v) => live && s.setCanDownload(v));
    void hasUploadFilePermission(folderId).then((v) => live && s.setCanUploadFile(v));
    // An answer for a folder that is no longer current is dropped.
    return () => {
      live = false;
    };
  }, [folderId, spaceId]);
}

export function useAccountChecks() {
  const { t } = useTranslation();
  const tRef = useRef(t);
  tRef.current = t;
  useEffect(() => startAccountChecks(appStore, { t: () => tRef.current, openPricing: () => void webSiteLinks.openPricing() }), []);
}

export function useSystemStatus() {
  useEffect(() => {
    let stop: (() => void) | undefined;
    let live = true;
    const app = appStore.getState();
    // The time left is the upload figures' (observed rates), not the core's estimate.
    void initializeListener(app.setSystemStatus).then((s) => {
      if (live) stop = s;
      else s();
    });
    return () => {
      live = false;
      stop?.();
    };
  }, []);
}

