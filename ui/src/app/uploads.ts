// Wires the upload feature to the stores, the service and the library's permission checks.
import { hasUploadFilePermission, hasUploadFolderPermission } from '../features/library/api/library';
import { setUploadEnv } from '../features/uploads/env';
import { followRestoredRows } from '../features/uploads/restore';
import { uploadTaskRunner } from '../features/uploads/runner';
import { uploadTaskTracker } from '../features/uploads/tracker';
import { serviceApi } from '../lib/serviceApi';
import { transferStore } from '../stores/transferStore';
import type { AppStore } from './appStore';

export function startUploads(store: AppStore): void {
  const owner = () => {
    const s = store.getState();
    return s.userId ? { userId: String(s.userId), spaceId: String(s.lastSpaceId ?? 0) } : undefined;
  };
  setUploadEnv({
    app: () => store.getState(),
    owner,
    service: serviceApi,
    refetchAssets: () => store.getState().refetchAssets(),
    hasUploadFilePermission,
    hasUploadFolderPermission,
  });
  // The tracker's listener lives as long as the interface; retry outcomes are read on the same channel.
  uploadTaskTracker.onEvent((type, data) => uploadTaskRunner.handleRetryEvent(type, data));
  // The rows of an earlier run (those loaded now, before any upload of this run) are followed again once
  // the account is known (registration checks it).
  const earlier = new Set(transferStore.getState().uploadTasks.map((row) => row.id));
  let restored = false;
  const restore = () => {
    if (restored || !owner()) return;
    restored = true;
    void followRestoredRows(earlier);
  };
  store.subscribe(restore);
  restore();
}
