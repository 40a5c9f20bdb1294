// The download list's actions on one row or on all downloads. Each does nothing without an engine
// connection; one-row actions and pause/resume of all report nothing back (the next polls show them).
import type { TransferState } from '../../../stores/transferStore';
import type { Aria2DownloadManager } from '../engine/aria2DownloadManager';
import { gidsOfEntry } from '../flow/types';
import type { DownloadRow, DownloadSlice } from './downloadSlice';

export interface ListActionTargets {
  manager: () => Aria2DownloadManager | undefined;
  app: () => DownloadSlice;
  lists: () => Pick<TransferState, 'removeDownloadItem' | 'removeUnfinishedDownloadTask'>;
  /** Adds a file row again into `dirPath`; the new gids of the rows. */
  retry: (dirPath: string, rows: DownloadRow[]) => Promise<{ id: string; gid: string }[]>;
  dirname: (path: string) => Promise<string>;
}

const quiet = (work: Promise<unknown> | undefined) => void work?.catch((e: unknown) => console.warn('download action failed:', e instanceof Error ? e.message : String(e)));

export function downloadListActions(t: ListActionTargets) {
  const handlePause = (row: DownloadRow) => {
    const m = t.manager();
    if (!m) return;
    if (row.type === 'file') {
      if (row.gid) m.pauseDownload(row.gid);
    } else quiet(m.batchPauseDownload(gidsOfEntry(row)));
  };
  const handleResume = (row: DownloadRow) => {
    const m = t.manager();
    if (!m) return;
    if (row.type === 'file') {
      if (row.gid) m.resumeDownload(row.gid);
    } else quiet(m.batchResumeDownload(gidsOfEntry(row)));
  };
  const handleCancel = (row: DownloadRow) => {
    const m = t.manager();
    if (!m) return;
    if (row.type === 'file') {
      if (row.gid) {
        m.deleteDownload(row.gid);
        t.app().removeFileDownloadTaskView(row.gid);
      }
      t.lists().removeDownloadItem(row.id, 'file');
      return;
    }
    for (const gid of gidsOfEntry(row)) m.deleteDownload(gid);
    t.app().removeFolderDownloadTaskView(row.id);
    t.lists().removeDownloadItem(row.id, 'folder');
  };
  /** File rows whose download failed or is gone; into the folder of the row's file. */
  const handleRetry = async (row: DownloadRow) => {
    if (!t.manager() || row.type !== 'file' || !row.path) return;
    const updates = await t.retry(await t.dirname(row.path), [row]);
    t.app().updateDownloadTaskViewGid(updates);
  };
  const handlePauseAllDownload = () => t.manager()?.pauseAllDownload();
  const handleResumeAllDownload = () => t.manager()?.resumeAllDownload();
  /** Removes every unfinished download; the lists stay as they are when the engine query or removal fails. */
  const handleCancelAllDownload = async () => {
    const m = t.manager();
    if (!m) return;
    const waiting = await m.getWaitingGids();
    await m.batchDeleteDownload([...t.app().downloadingTaskActiveGids, ...waiting]);
    t.lists().removeUnfinishedDownloadTask();
    t.app().clearDownloadTask();
    t.app().clearTotalDownloadingTaskNum();
  };
  return { handlePause, handleResume, handleCancel, handleRetry, handlePauseAllDownload, handleResumeAllDownload, handleCancelAllDownload };
}

export type DownloadListActions = ReturnType<typeof downloadListActions>;
