// The update check, download and restart of the update card. The shell's updater, the download engine's
// stop and the process restart come in as dependencies; the state goes to the updater slice.
import type { Update, UpdateDownloadEvent } from '../../platform/shell';
import { failureText, IpcError } from '../../platform/transport';
import type { UpdaterSlice } from './updaterSlice';

export interface UpdateDeps {
  check: () => Promise<Update | null>;
  /** Saves the download engine's session and stops it for good ("force_shutdown_aria2"). */
  stopEngine: () => Promise<unknown>;
  restart: () => Promise<unknown>;
  toastError: (text: string) => void;
}

export interface UpdateFlow {
  /** Asks the updater once for the life of this flow (one flow per page load). */
  checkForUpdates: () => Promise<void>;
  downloadUpdate: () => Promise<void>;
  restartApp: () => Promise<void>;
  /** True while a restart sequence runs. */
  isRestarting: () => boolean;
}

const PROGRESS_DEBOUNCE_MS = 10;
export const UPDATE_FAILED_TEXT = '更新失败';

export function createUpdateFlow(store: { getState: () => UpdaterSlice }, deps: UpdateDeps): UpdateFlow {
  const s = () => store.getState();
  let checked = false;
  let restarting = false;

  async function checkForUpdates(): Promise<void> {
    if (checked) return;
    checked = true;
    const update = await deps.check();
    if (!update) return;
    console.log('found update ' + update.version + ' from ' + update.date + ' with notes ' + update.body);
    // Where the program cannot be replaced the card only says that the package manager updates it.
    const updaterStage = update.installable ? 'notification' : 'managed';
    s().updateUpdaterState({ update, updaterVersion: update.version, updaterStage });
    s().setIsShowUpdateNotification(true);
  }

  async function downloadUpdate(): Promise<void> {
    const update = s().updaterState?.update;
    if (!update?.installable) return;
    let received = 0;
    let length = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const writeProgress = (value: number) => {
      clearTimeout(timer);
      timer = setTimeout(() => s().updateUpdaterState({ updaterProgress: value }), PROGRESS_DEBOUNCE_MS);
    };
    const onEvent = (e: UpdateDownloadEvent) => {
      switch (e.event) {
        case 'Started':
          length = e.data.contentLength ?? 0;
          s().updateUpdaterState({
            updaterContentLength: length,
            updaterStage: 'downloading',
            updaterProgress: 0,
            updaterError: undefined,
          });
          console.log('started downloading ' + length + ' bytes');
          break;
        case 'Progress':
          received += e.data.chunkLength;
          // Without an announced length there is no percentage; the card shows an indeterminate bar.
          if (length > 0) writeProgress(Math.min(100, Math.round((received / length) * 100)));
          break;
        case 'Finished':
          s().updateUpdaterState({ updaterStage: 'completed' });
          console.log('download finished');
          break;
      }
    };
    try {
      await update.download(onEvent);
    } catch (error) {
      // The card keeps its stage, shows why and can be closed.
      clearTimeout(timer);
      const reason = error instanceof IpcError ? failureText(error.value) : error instanceof Error ? error.message : String(error);
      console.error('update download failed:', reason);
      s().updateUpdaterState({ updaterError: reason });
    }
  }

  async function restartApp(): Promise<void> {
    // A second press while the sequence runs would stop the engine and install twice.
    if (restarting) return;
    // Nothing is stopped for an update this installation cannot take.
    if (s().updaterState?.update?.installable === false) return;
    restarting = true;
    try {
      await deps.stopEngine();
      const update = s().updaterState?.update;
      if (update) {
        await update.install();
      } else {
        console.log('No update found');
        deps.toastError(UPDATE_FAILED_TEXT);
      }
      await deps.restart();
    } catch (error) {
      // The card stays at "completed"; the button can be pressed again.
      console.error('update restart failed:', error instanceof Error ? error.message : error);
    } finally {
      restarting = false;
    }
  }

  return { checkForUpdates, downloadUpdate, restartApp, isRestarting: () => restarting };
}
