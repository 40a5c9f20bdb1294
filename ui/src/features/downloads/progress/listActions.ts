// The download list's actions on rows (one, or the selection) and on all downloads. Every action either
// reaches the engine, answered, or changes nothing and says why: with the socket closed or still opening
// it waits for the next open, within the engine's request time-out; when the socket goes while a request
// is under way, the request is sent again on the next open (each is one the engine may take twice). The
// rows of a selection go to the engine in one batch, so they are all changed or all kept.
import type { TransferState } from '../../../stores/transferStore';
import type { Aria2DownloadManager } from '../engine/aria2DownloadManager';
import { REQUEST_TIMEOUT_MS } from '../engine/aria2WebSocketClient';
import { gidsOfEntry } from '../flow/types';
import type { DownloadRow, DownloadSlice } from './downloadSlice';

export interface ListActionTargets {
  manager: () => Aria2DownloadManager | undefined;
  app: () => DownloadSlice;
  lists: () => Pick<TransferState, 'removeDownloadItem' | 'removeUnfinishedDownloadTask'>;
  /** Adds a file row again into `dirPath`; the new gids of the rows. */
  retry: (dirPath: string, rows: DownloadRow[]) => Promise<{ id: string; gid: string }[]>;
  dirname: (path: string) => Promise<string>;
  /** Tells the user that the engine was not reached, so nothing changed. */
  unreachable: () => void;
  /** How long an action waits for the engine's socket to open. */
  reachMs?: number;
}

/** Rounds of Cancel all: a round removes what the engine held at its read; the next looks again. */
const CANCEL_ALL_ROUNDS = 10;

const unique = (gids: string[]) => [...new Set(gids)];
const describe = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function downloadListActions(t: ListActionTargets) {
  const budget = () => t.reachMs ?? REQUEST_TIMEOUT_MS;

  /**
   * Runs `work` on an open socket; true when the engine answered it. `again`: the work may be sent once
   * more when the socket closes before its answer.
   */
  const reach = async (what: string, work: (m: Aria2DownloadManager) => Promise<unknown>, again = true): Promise<boolean> => {
    const m = t.manager();
    const deadline = Date.now() + budget();
    if (m) {
      for (;;) {
        const left = deadline - Date.now();
        if (left <= 0 || !(await m.whenConnected(left))) break;
        const closed = closeOf(m);
        const outcome = await Promise.race([work(m).then(() => 'done' as const, (error: unknown) => ({ error })), closed.next]);
        closed.stop();
        if (outcome === 'done') return true;
        if (outcome !== 'closed') {
          console.warn(what + ' failed:', describe(outcome.error));
          if (m.isConnected()) break;
        }
        if (!again) break;
      }
    }
    console.warn(what + ': the download engine was not reached');
    t.unreachable();
    return false;
  };

  const removeRows = (rows: DownloadRow[]) => {
    for (const row of rows) {
      if (row.type === 'file') {
        if (row.gid) t.app().removeFileDownloadTaskView(row.gid);
        t.lists().removeDownloadItem(row.id, 'file');
      } else {
        t.app().removeFolderDownloadTaskView(row.id);
        t.lists().removeDownloadItem(row.id, 'folder');
      }
    }
  };

  /** Removes the rows' downloads from the engine, then the rows; all kept when the engine is not reached. */
  const handleCancelRows = async (rows: DownloadRow[]): Promise<boolean> => {
    const gids = unique(rows.flatMap(gidsOfEntry));
    if (gids.length > 0 && !(await reach('cancel', (m) => m.batchDeleteDownload(gids)))) return false;
    removeRows(rows);
    return true;
  };
  const handlePauseRows = async (rows: DownloadRow[]): Promise<boolean> => {
    const gids = unique(rows.flatMap(gidsOfEntry));
    return gids.length === 0 || reach('pause', (m) => m.batchPauseDownload(gids));
  };
  const handleResumeRows = async (rows: DownloadRow[]): Promise<boolean> => {
    const gids = unique(rows.flatMap(gidsOfEntry));
    return gids.length === 0 || reach('resume', (m) => m.batchResumeDownload(gids));
  };

  const handleCancel = (row: DownloadRow) => handleCancelRows([row]);
  const handlePause = (row: DownloadRow) => handlePauseRows([row]);
  const handleResume = (row: DownloadRow) => handleResumeRows([row]);

  /** File rows whose download failed or is gone; into the folder of the row's file. Sent once: it adds. */
  const handleRetry = async (row: DownloadRow): Promise<boolean> => {
    if (row.type !== 'file' || !row.path) return false;
    const dir = await t.dirname(row.path);
    return reach(
      'retry',
      async () => t.app().updateDownloadTaskViewGid(await t.retry(dir, [row])),
      false,
    );
  };
  const handlePauseAllDownload = () => reach('pause all', (m) => m.pauseAllConfirmed());
  const handleResumeAllDownload = () => reach('resume all', (m) => m.resumeAllConfirmed());

  /**
   * Removes every download the engine holds unfinished at the click, read in one answer; the lists keep
   * only the finished entries. Nothing changes when the engine is not reached.
   */
  const handleCancelAllDownload = async (): Promise<boolean> => {
    const ok = await reach('cancel all', async (m) => {
      const removed = new Set<string>();
      for (let round = 0; round < CANCEL_ALL_ROUNDS; round += 1) {
        const fresh = (await m.getUnfinishedGids()).filter((g) => !removed.has(g));
        if (fresh.length === 0) return;
        await m.batchDeleteDownload(fresh);
        for (const g of fresh) removed.add(g);
      }
    });
    if (!ok) return false;
    t.lists().removeUnfinishedDownloadTask();
    t.app().clearDownloadTask();
    t.app().clearTotalDownloadingTaskNum();
    return true;
  };
  return {
    handlePause,
    handleResume,
    handleCancel,
    handlePauseRows,
    handleResumeRows,
    handleCancelRows,
    handleRetry,
    handlePauseAllDownload,
    handleResumeAllDownload,
    handleCancelAllDownload,
  };
}

/** The next close of the engine's socket, as a promise. */
function closeOf(m: Aria2DownloadManager): { next: Promise<'closed'>; stop: () => void } {
  let stop = () => {};
  const next = new Promise<'closed'>((resolve) => {
    const sub = m.wsClient.closed$.subscribe(() => resolve('closed'));
    stop = () => sub.unsubscribe();
  });
  return { next, stop };
}

export type DownloadListActions = ReturnType<typeof downloadListActions>;
