// The download list's watch of the rows in view: each visible file row (and each active file of a
// visible folder) polled every 500 ms, and an aggregate per visible folder row. The subscriptions are
// made anew when the visible rows or the engine's gid lists change, the folders' also when the finished
// records do.
import { Subscription, takeWhile } from 'rxjs';
import type { DownloadFinishedTaskInfo } from '../../../stores/transferStore';
import type { Aria2DownloadManager } from '../engine/aria2DownloadManager';
import { fileEntriesOf, isEngineGid } from '../flow/types';
import type { DownloadSlice } from './downloadSlice';
import { finishedBytesOf, folderRecord, gidSet } from './rowProgress';

export interface VisibleWatchTargets {
  app: { getState: () => DownloadSlice; subscribe: (listener: (s: DownloadSlice, prev: DownloadSlice) => void) => () => void };
  finished: () => DownloadFinishedTaskInfo[];
  /** Calls `listener` when the finished records change; gives its stop. */
  onFinishedChange?: (listener: () => void) => () => void;
  /** Merges by gid. */
  addFinished: (info: DownloadFinishedTaskInfo) => void;
  interval?: number;
}

export function watchVisibleDownloadProgress(manager: Aria2DownloadManager, t: VisibleWatchTargets): () => void {
  const every = t.interval ?? 500;
  let files = new Subscription();
  let folders = new Subscription();
  let generation = 0;

  // The new subscriptions are made before the old ones end: a poll that goes on keeps its timer, so rows
  // get answers however often the engine's lists change (a poll made anew answers only after `every`).
  const watchFiles = () => {
    const before = files;
    files = new Subscription();
    const { downloadVisibleRows: rows, downloadingTaskActiveGids: activeList } = t.app.getState();
    const active = gidSet(activeList);
    const polled = new Map<string, string>();
    for (const row of rows) {
      if (row.type === 'file') {
        if (isEngineGid(row.gid)) polled.set(row.gid, row.id);
      } else {
        for (const f of fileEntriesOf(row)) if (f.gid && active.has(f.gid)) polled.set(f.gid, f.id);
      }
    }
    for (const [gid, id] of polled) {
      files.add(
        manager
          .getProgress$(gid, every)
          .pipe(takeWhile((info) => info.status !== 'removed' && info.status !== 'complete', true))
          .subscribe((info) => {
            t.app.getState().setDownloadTaskViewProgress([{ id, progress: info }]);
            if (info.status === 'complete') t.addFinished({ gid, finishedTime: Date.now() });
          }),
      );
    }
    before.unsubscribe();
  };

  const watchFolders = () => {
    const before = folders;
    folders = new Subscription();
    const current = (generation += 1);
    const { downloadVisibleRows: rows, downloadingTaskActiveGids: activeList, downloadPausedGids: pausedList } = t.app.getState();
    const active = gidSet(activeList);
    const paused = gidSet(pausedList);
    const finished = new Set(t.finished().map((i) => i.gid));
    for (const row of rows) {
      if (row.type !== 'folder') continue;
      const tree = fileEntriesOf(row);
      const app = () => t.app.getState();
      if (tree.length === 0) {
        app().setDownloadTaskViewProgressStatus(row.id, 'complete');
        continue;
      }
      const done = finishedBytesOf(row, finished);
      const activeGids = tree.map((f) => f.gid ?? '').filter((g) => g !== '' && active.has(g));
      if (activeGids.length > 0) {
        folders.add(
          manager
            .batchGetProgress$(activeGids, every)
            .subscribe((answers) => app().setDownloadTaskViewProgress([{ id: row.id, progress: folderRecord(row, answers, done) }])),
        );
        continue;
      }
      const pausedGids = tree.map((f) => f.gid ?? '').filter((g) => g !== '' && paused.has(g));
      const allPaused = tree.every((f) => f.gid && paused.has(f.gid));
      manager.getCompletedLength(pausedGids).then(
        (sum) => {
          if (current === generation) app().setDownloadTaskViewProgressStatus(row.id, allPaused ? 'paused' : 'waiting', done + sum);
        },
        () => {},
      );
    }
    before.unsubscribe();
  };

  watchFiles();
  watchFolders();
  // A folder's finished bytes come from the records: a download that finishes while its siblings stall
  // (their answers stay equal) would otherwise leave the aggregate without its bytes.
  const stopFinished = t.onFinishedChange?.(watchFolders);
  const stop = t.app.subscribe((s, prev) => {
    const rows = s.downloadVisibleRows !== prev.downloadVisibleRows;
    const activeChanged = s.downloadingTaskActiveGids !== prev.downloadingTaskActiveGids;
    if (rows || activeChanged) watchFiles();
    if (rows || activeChanged || s.downloadPausedGids !== prev.downloadPausedGids) watchFolders();
  });
  return () => {
    stop();
    stopFinished?.();
    generation += 1;
    files.unsubscribe();
    folders.unsubscribe();
  };
}
