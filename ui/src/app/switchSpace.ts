// Wires the space switch's steps to the stores, the core and the service.
import type { TFunction } from 'i18next';
import { createElement } from 'react';
import { selectionStore } from '../features/library/stores/selectionStore';
import { SpaceSwitchingScreen } from '../features/spaces/components/SpaceDialogs';
import { handleTeamChange, isSwitchingSpace } from '../features/spaces/spaceSwitch';
import { toast } from '../lib/toast';
import { bulkActions } from '../features/uploads/actions';
import { uploadTaskRunner } from '../features/uploads/runner';
import { commands } from '../platform/commands';
import { initUser, type Navigate } from '../features/auth/signIn';
import { switchTransferStoreFile } from '../stores/transferStore';
import type { AppStore } from './appStore';
import { engineSwitchSteps } from './downloads';
import { reloadLibrary, resetLibrary } from './libraryLoad';

/** The old space's transfer views go; the batch counters stay with its lists: back there its batch goes on and notifies once. */
export function clearTransferViews(store: AppStore): void {
  const s = store.getState();
  s.clearUploadTask();
  s.clearDownloadTask();
  s.clearCompleteStack();
}

export function switchSpace(store: AppStore, newId: number, t: TFunction, navigate: Navigate): Promise<boolean> {
  const s = () => store.getState();
  const Screen = () => createElement(SpaceSwitchingScreen, { description: store((x) => x.switchLoadingDescription) });
  const screen = () => createElement(Screen);
  if (isSwitchingSpace() || String(newId) === String(s().lastSpaceId)) return Promise.resolve(false);
  const engine = engineSwitchSteps();
  let shown = false;
  return handleTeamChange(newId, {
    currentId: () => s().lastSpaceId,
    showLoading(key) {
      s().setSwitchLoadingDescription(key);
      // The screen reads the description from the store; it takes the place of whatever dialog is up
      // (the confirmation that started the switch) and stays until the switch ends.
      if (!shown || !s().isGlobalDialogOpen) {
        shown = true;
        s().openGlobalDialog(screen());
      }
    },
    hideLoading() {
      s().closeGlobalDialog();
      s().setSwitchLoadingDescription('');
    },
    clearSelection: () => selectionStore.getState().clearSelectedItems(),
    // The upload list's own "Pause all": the tasks of the incomplete rows, waited for; files not yet
    // handed to the core wait too.
    // Registrations under way end in the lists they started in; none starts until the new space is set.
    pauseAllUploads: async () => {
      await bulkActions.pauseAll();
      await uploadTaskRunner.closeRegistrations();
    },
    // The user refresh with its messages (network trouble, or a refused sign-in back to "/login").
    refreshUser: async () => {
      await initUser({ fetchUser: s().fetchUser, navigate, t });
    },
    clearTransferViews: () => clearTransferViews(store),
    // Walks and queued files held by the pause wake to find their rows gone with the old lists: they
    // create nothing more (their rows stay in the old space's file).
    switchTransferStoreFile: async (id) => {
      try {
        await switchTransferStoreFile(id);
      } finally {
        uploadTaskRunner.releaseAll();
      }
    },
    saveEngineSession: engine.saveEngineSession,
    disconnectEngine: engine.disconnectEngine,
    resetEngineClient: engine.resetEngineClient,
    switchEngineProfile: async (orgId) => {
      await commands.switchAria2Profile(orgId);
    },
    setLastSpaceId: async (id) => {
      try {
        await s().setLastSpaceId(id);
      } finally {
        uploadTaskRunner.openRegistrations();
      }
    },
    resetLibrary: () => resetLibrary(store),
    reloadLibrary: () => reloadLibrary(store),
    toastSuccess: () => toast.success(t('org:switch-space.success')),
    canSwitchTeamChecker: (id) => s().canSwitchTeamChecker(id),
    wait: (ms) => new Promise((r) => setTimeout(r, ms)),
  }).finally(() => {
    uploadTaskRunner.openRegistrations();
    engine.end();
  });
}
