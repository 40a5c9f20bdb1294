// Wires the download side to the stores, the shell and the user's messages: the library's download
// entry, the frame's engine watch, the engine steps of a space switch.
import { webSiteLinks } from '../features/auth/webSiteLinks';
import { download, retry, type FlowContext } from '../features/downloads/flow/downloadFlow';
import { beginEngineSwitch } from '../features/downloads/flow/engineSwitch';
import type { DownloadInput, DownloadTaskEntry } from '../features/downloads/flow/types';
import { downloadListActions } from '../features/downloads/progress/listActions';
import { newlyFinishedFolders } from '../features/downloads/progress/rowProgress';
import { settleDownloadRows } from '../features/downloads/progress/settleRows';
import { watchDownloadEngineStatus } from '../features/downloads/progress/watchEngineStatus';
import { watchVisibleDownloadProgress } from '../features/downloads/progress/watchVisibleProgress';
import { formatSizeShort } from '../lib/formats';
import { i18next } from '../lib/i18n';
import { notify } from '../lib/notify';
import { serviceApi } from '../lib/serviceApi';
import { toast } from '../lib/toast';
import { dialog, fs, path } from '../platform/shell';
import { transferStore } from '../stores/transferStore';
import { appStore } from './appStore';

const t = (key: string, options?: Record<string, unknown>) => i18next.t(key, options);

function flowContext(): FlowContext {
  const s = () => appStore.getState();
  const lists = () => transferStore.getState();
  return {
    manager: () => s().aria2Client,
    api: serviceApi,
    lists: {
      addDownloadTask: (entries) => lists().addDownloadTask(entries as never),
      updateDownloadTaskGid: (u) => lists().updateDownloadTaskGid(u),
      removeDownloadFinishedTaskInfo: (g) => lists().removeDownloadFinishedTaskInfo(g),
      removeDownloadFinishedTaskFolderInfo: (ids) => lists().removeDownloadFinishedTaskFolderInfo(ids),
      addDownloadFinishedTaskInfo: (info) => lists().addDownloadFinishedTaskInfo({ ...info }),
    },
    traffic: () => {
      const a = s();
      const team = (a.lastSpaceId ?? 0) > 0;
      const total = (team ? a.currentOrgTraffic?.downloadMemory : a.downloadMemory) ?? 0;
      const used = (team ? a.currentOrgTraffic?.usedDownloadMemory : a.usedDownloadMemory) ?? 0;
      return { total, remain: total - used, type: team ? 'org' : 'user' };
    },
    addTotal: (n) => s().setTotalDownloadingTaskNum(n),
    say: {
      starting: () => toast.error(t('material:download-library.starting'), 3000),
      started: () => toast.success(t('material:download-library.started'), 3000),
      checkError: () => toast.error(t('material:download-library.check-error')),
      failed: (message) => toast.error(`${t('material:download-error')}: ${message}`),
      trafficOver: (total) => {
        s().setTipsDialogProps({
          title: t('org:expired.storage.title'),
          image: '/illustration/pro.svg',
          description: t('org:expired.storage.description', { trafficFormated: formatSizeShort(total) }),
          btnText: t('org:expired.button'),
          onConfirm: () => void webSiteLinks.openPricing(),
        });
        s().openTipsDialog();
      },
    },
  };
}

/** The folder dialog, opening at the folder chosen last in this space; none when cancelled. */
export async function selectDownloadFolderPath(): Promise<string | undefined> {
  const last = transferStore.getState().lastDownloadFolderPath;
  const chosen = await dialog.open({ title: i18next.t('material:choose-download-folder'), directory: true, multiple: false, defaultPath: last || (await path.downloadDir()), canCreateDirectories: true });
  const dir = chosen?.[0];
  if (!dir) return undefined;
  transferStore.getState().setLastDownloadFolderPath(dir);
  return dir;
}

/** The library's download entry: one item or a list. */
export async function handleDownload(items: DownloadInput | DownloadInput[]): Promise<DownloadTaskEntry[]> {
  const dirPath = await selectDownloadFolderPath();
  if (!dirPath) return [];
  if (!appStore.getState().aria2Client) await appStore.getState().initAria2Client();
  return download(flowContext(), { dirPath, info: Array.isArray(items) ? items : [items] });
}

/** The download list's row and list actions. */
export const downloadActions = downloadListActions({
  manager: () => appStore.getState().aria2Client,
  app: () => appStore.getState(),
  lists: () => transferStore.getState(),
  retry: (dirPath, rows) => retry(flowContext(), { dirPath, items: rows }),
  dirname: (p) => path.dirname(p),
  unreachable: () => toast.error(t('transmission:engine-unreachable')),
});

/**
 * Merges finished records, then records every top-level folder whose downloads have now all ended, so
 * a folder ends while the download list is not shown as well.
 */
function addFinishedDownloads(infos: Parameters<ReturnType<typeof transferStore.getState>['mergeDownloadFinishedTaskInfos']>[0]): void {
  const lists = () => transferStore.getState();
  lists().mergeDownloadFinishedTaskInfos(infos);
  const { downloadTasks, downloadFinishedTaskInfos, downloadFinishedTaskFolderInfos } = lists();
  const done = newlyFinishedFolders(downloadTasks, downloadFinishedTaskInfos, downloadFinishedTaskFolderInfos, Date.now());
  if (done.length > 0) lists().addDownloadFinishedTaskFolderInfos(done);
}

/** The download list's poll of the rows in view; started and stopped with the list. */
export function watchVisibleDownloads(): () => void {
  const manager = appStore.getState().aria2Client;
  if (!manager) return () => {};
  return watchVisibleDownloadProgress(manager, {
    app: appStore,
    finished: () => transferStore.getState().downloadFinishedTaskInfos,
    onFinishedChange: (listener) =>
      transferStore.subscribe((s, prev) => {
        if (s.downloadFinishedTaskInfos !== prev.downloadFinishedTaskInfos) listener();
      }),
    addFinished: (info) => transferStore.getState().addDownloadFinishedTaskInfo(info),
  });
}

/** Pause between attempts to open the engine connection for the frame's watch. */
export const ENGINE_WATCH_RETRY_MS = 2000;

/**
 * The frame's watch; opens the engine connection on first use. A failed opening (the shell not answering
 * yet, the engine's secret not readable) is tried again every ENGINE_WATCH_RETRY_MS while the frame lives.
 */
export function startEngineWatch(retryMs = ENGINE_WATCH_RETRY_MS): () => void {
  let stop: (() => void) | undefined;
  let live = true;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const attempt = async () => {
    const s = appStore.getState();
    if (!s.aria2Client) await s.initAria2Client().catch((e: unknown) => console.error('aria2 init error', e instanceof Error ? e.message : ''));
    const manager = appStore.getState().aria2Client;
    if (!live) return;
    if (!manager) {
      timer = setTimeout(() => void attempt(), retryMs);
      return;
    }
    stop = watchDownloadEngineStatus(manager, {
      app: () => appStore.getState(),
      addFinished: addFinishedDownloads,
      notifyAllDone: () =>
        void notify({ title: t('transmission:download-task-completed'), body: t('transmission:download-task-completed-description') }).catch(() => {}),
      notifyAllFailed: () => toast.error(t('material:download-error')),
      settle: () =>
        settleDownloadRows(manager, {
          rows: () => transferStore.getState().downloadTasks,
          finished: () => transferStore.getState().downloadFinishedTaskInfos,
          addFinished: addFinishedDownloads,
          listDir: (dir) => fs.readDir(dir, { withSizes: true }),
        }),
    });
  };
  void attempt();
  return () => {
    live = false;
    if (timer !== undefined) clearTimeout(timer);
    stop?.();
  };
}

/** Engine steps of a space switch; downloads started meanwhile wait until `end` is called. */
export function engineSwitchSteps() {
  const end = beginEngineSwitch();
  const manager = () => appStore.getState().aria2Client;
  return {
    end,
    saveEngineSession: manager()
      ? async () => {
          if (!(await manager()!.saveSession())) console.warn('save aria2 session answered false');
        }
      : undefined,
    disconnectEngine: manager() ? () => manager()!.disconnect() : undefined,
    resetEngineClient: () => appStore.getState().resetAria2Client(),
  };
}
