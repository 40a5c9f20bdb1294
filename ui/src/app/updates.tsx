// Wires the update card to `appStore`, the shell's updater, the download engine and the process restart.
import { useCallback } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { createUpdateFlow } from '../features/updates/updateFlow';
import { UpdateCard as Card } from '../features/updates/UpdateCard';
import { toast } from '../lib/toast';
import { commands } from '../platform/commands';
import { app, updater } from '../platform/shell';
import { appStore } from './appStore';

// One flow per page load: the check runs once however often the layout mounts.
const flow = createUpdateFlow(appStore, {
  check: () => updater.check(),
  // The core saves the engine's session, then stops it.
  stopEngine: () => commands.forceShutdownAria2(),
  restart: () => app.restart(),
  toastError: (text) => toast.error(text),
});

export const checkForUpdates = flow.checkForUpdates;

export function UpdateCard() {
  const { show, state } = appStore(
    useShallow((s) => ({ show: s.isShowUpdateNotification, state: s.updaterState })),
  );
  const onClosed = useCallback(() => appStore.getState().setIsShowUpdateNotification(false), []);
  return <Card show={show} state={state} onClosed={onClosed} onUpgrade={flow.downloadUpdate} onRestart={flow.restartApp} />;
}
