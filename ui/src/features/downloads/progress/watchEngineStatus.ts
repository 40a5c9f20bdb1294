// The frame's watch of the engine: completion batches into finished records, errors, the one-second
// poll of counts, gid lists and time left, the settling of the rows after every open of the socket, and
// the notice when everything is done.
//
// A batch ends 500 ms after the last completion, and at the latest 2 s after its first while completions
// keep coming (a folder of small files completes without pause); the all-done check runs once per batch,
// not once per completion, so 20,000 completions do not make 20,000 status polls. A check that an ending
// overtook while it was under way is dropped, and only downloads that ran since the last notice give
// one, so one moment of all done gives one notice: the failure message when every ending known since
// the last notice failed, else the completion notice.
import { buffer, debounceTime, distinctUntilChanged, filter, interval, merge, Subscription, throttleTime } from 'rxjs';
import { formatRemainingTime } from '../../../lib/formats';
import { RateMeter, remainingSeconds } from '../../../lib/rateMeter';
import type { Aria2DownloadManager } from '../engine/aria2DownloadManager';
import { Aria2Notification } from '../engine/aria2DownloadManager';
import { engineNumber, type DownloadStatusWatch } from '../engine/status';
import { engineSwitchDone } from '../flow/engineSwitch';
import type { DownloadFinishedTaskInfo } from '../flow/types';
import type { DownloadSlice } from './downloadSlice';
import type { Settled } from './settleRows';

export interface WatchTargets {
  app: () => DownloadSlice;
  /** Merges by gid (a gid never holds two records). */
  addFinished: (infos: DownloadFinishedTaskInfo[]) => void;
  notifyAllDone: () => void;
  /** Said instead when every download ended and those since the last notice all failed. */
  notifyAllFailed?: () => void;
  /** Records, from the engine's own state, what ended while the socket was closed. */
  settle?: () => Promise<Settled>;
  /** The clock of the rate of finished files (tests give their own). */
  clock?: () => number;
}

/** The span the rate of finished downloads is measured over. */
export const DOWNLOAD_RATE_WINDOW_MS = 10_000;

/**
 * Seconds left of every download still to go: the engine gives the bytes of the active downloads and of
 * the first page of waiting ones; those beyond the page are taken at the mean of the page's. The files'
 * rate bounds it as well, for many small files.
 */
export function downloadRemainingSeconds(w: DownloadStatusWatch, filesPerSecond: number | undefined): number {
  const active = engineNumber(w.globalStat?.numActive);
  const waiting = engineNumber(w.globalStat?.numWaiting);
  const unread = Math.max(0, waiting - (w.waitingRead ?? waiting));
  const counted = w.waitingCounted ?? 0;
  const mean = counted > 0 ? Math.max(0, w.waitingLeft ?? 0) / counted : 0;
  const bytes = Math.max(0, w.remainingSize) + unread * mean;
  const seconds = remainingSeconds({ bytes, files: active + waiting }, { bytes: engineNumber(w.globalStat?.downloadSpeed), files: filesPerSecond });
  return seconds ?? 0;
}

/** Longest a completion batch waits while completions keep coming. */
const BATCH_LIMIT_MS = 2000;

export function watchDownloadEngineStatus(manager: Aria2DownloadManager, t: WatchTargets): () => void {
  const subs = new Subscription();
  const completions = manager.downloadComplete$.pipe(distinctUntilChanged());
  const filesRate = new RateMeter(DOWNLOAD_RATE_WINDOW_MS, t.clock);
  let finishedFiles = 0;
  let live = true;

  // Endings since the last notice (what the notice says), a count of every ending seen (so an answer
  // older than the last ending is known), and whether downloads ran since the last notice: the engine was
  // seen holding some, or files were added. Idle after they ran gives one notice, however the endings
  // were learnt (a notification, the row poll, the settling after a reconnect).
  let completed = 0;
  let failed = 0;
  let seen = 0;
  let busy = false;
  // The counts and gid lists of an answer (the one-second poll's, and a check's, which comes sooner).
  const counts = (w: DownloadStatusWatch) => {
    const a = t.app();
    const held = engineNumber(w.globalStat?.numActive) + engineNumber(w.globalStat?.numWaiting);
    if (held > 0) busy = true;
    a.setDownloadingTaskNum(held);
    a.setDownloadingTaskActiveGids(w.active);
    a.setDownloadPausedGids(w.paused);
  };
  const checkAllDone = () => {
    const at = seen;
    manager.getDownloadStatusWatch().then((w) => {
      if (!live || at !== seen) return;
      counts(w);
      if (engineNumber(w.globalStat?.numWaiting) + engineNumber(w.globalStat?.numActive) !== 0) return;
      const ran = busy || t.app().totalDownloadingTaskNum > 0;
      t.app().clearTotalDownloadingTaskNum();
      if (!ran) return;
      const onlyFailed = completed === 0 && failed > 0;
      completed = failed = 0;
      busy = false;
      if (onlyFailed) t.notifyAllFailed?.();
      else t.notifyAllDone();
    }, () => {});
  };
  const ended = (good: number, bad: number) => {
    if (good + bad > 0) seen += 1;
    completed += good;
    failed += bad;
    checkAllDone();
  };

  subs.add(completions.subscribe(() => ((finishedFiles += 1), (seen += 1))));
  subs.add(manager.wsClient.events$.pipe(filter((e) => e.method === Aria2Notification.downloadError)).subscribe(() => (seen += 1)));
  subs.add(
    completions
      .pipe(
        buffer(merge(completions.pipe(debounceTime(500)), completions.pipe(throttleTime(BATCH_LIMIT_MS, undefined, { leading: false, trailing: true })))),
        filter((b) => b.length > 0),
      )
      .subscribe((batch) => {
        t.app().removeDownloadingTaskActiveGids(batch);
        void manager.getSize(batch).then(
          (sizes) => t.addFinished(batch.map((gid, i) => ({ gid, totalLength: sizes[i] ?? 0, finishedTime: Date.now() }))),
          () => t.addFinished(batch.map((gid) => ({ gid, totalLength: 0, finishedTime: Date.now() }))),
        );
        ended(batch.length, 0);
      }),
  );
  subs.add(
    manager.downloadError$.subscribe(({ gid, error }) => {
      t.addFinished([{ gid, finishedTime: Date.now(), isError: true, errorInfo: error }]);
      ended(0, 1);
    }),
  );

  // After every open: the rows against the engine's state, once a space switch under way has ended (its
  // rows and its engine change together; what ran before it was the other space's); then the check, as
  // the engine may be idle now.
  let settling: Promise<void> = Promise.resolve();
  let lastSwitch = engineSwitchDone();
  const settleNow = () => {
    const settle = t.settle;
    if (!settle) return;
    settling = settling.then(async () => {
      const switched = engineSwitchDone();
      await switched;
      if (switched !== lastSwitch) {
        lastSwitch = switched;
        busy = false;
        completed = failed = 0;
        t.app().clearTotalDownloadingTaskNum();
      }
      if (!live || !manager.isConnected()) return;
      const got = await settle().catch((e: unknown) => {
        console.warn('settling the download rows failed:', e instanceof Error ? e.message : String(e));
        return undefined;
      });
      if (live) ended(got?.completed ?? 0, got?.failed ?? 0);
    });
  };
  subs.add(manager.opened$.subscribe(settleNow));
  if (manager.isConnected()) settleNow();

  subs.add(
    interval(1000).subscribe(() => {
      manager.getDownloadStatusWatch().then((w) => {
        counts(w);
        filesRate.add(finishedFiles);
        t.app().setRemainingTime(formatRemainingTime(downloadRemainingSeconds(w, filesRate.rate())));
      }, () => {});
    }),
  );
  return () => {
    live = false;
    subs.unsubscribe();
  };
}
