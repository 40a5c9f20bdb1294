// Figures of the running uploads: the files left of the batch and its total (the progress header's
// "Left n/m" and the sidebar badge) and the time left, from the lists, the rows' progress and the core's
// last status. The batch is every file the user queued since nothing was left: the files of folder rows
// (the `totalUploadTasks` / `completedUploadTaskNum` counters) and the single-file rows, which the
// counters leave out. The time left comes from the bytes and files observed finishing over the last
// seconds. Reads the stores, writes only `uploadFiguresStore` and the slice's `uploadRemainingTime`.
import { createStore } from 'zustand/vanilla';
import { formatRemainingTime } from '../../lib/formats';
import { RateMeter, remainingSeconds, type Clock } from '../../lib/rateMeter';
import { transferStore, uploadErrorById, uploadFinishedById, type TransferData } from '../../stores/transferStore';
import type { SystemStatus } from '../../platform/commands';
import { uploadingTaskNum } from './env';
import type { RowProgress, UploadSlice } from './uploadSlice';

/** The span the rates of the time left are measured over. */
export const REMAINING_WINDOW_MS = 10_000;
export const FIGURES_INTERVAL_MS = 1000;

export interface UploadFigures {
  /** Files of the batch still to go. */
  left: number;
  /** Files of the batch; 0 when the lists count none (then `left` is the core's count). */
  total: number;
  /** Seconds left; 0 when nothing is left, undefined while no rate is known. */
  remainingSeconds?: number;
}

export interface BatchInput {
  /** Files of the folder rows of the batch and how many of them ended (the counters). */
  folderFiles: number;
  folderFilesEnded: number;
  /** Single-file rows of the batch still to go, and those that ended. */
  singlesToGo: number;
  singlesEnded: number;
  /** Tasks the core runs or holds waiting. */
  uploading: number;
}

/**
 * Files left of the batch and its total; the left never exceeds a total above 0. When the lists have
 * nothing left but the core still runs tasks (a retry of a file that had failed, a task of an earlier
 * run), those are what is left.
 */
export function batchCounts(b: BatchInput): { left: number; total: number } {
  const total = b.folderFiles + b.singlesToGo + b.singlesEnded;
  const left = Math.max(0, total - b.folderFilesEnded - b.singlesEnded);
  if (left > 0) return { left, total };
  return { left: b.uploading, total: total === 0 ? 0 : Math.max(total, b.uploading) };
}

type Lists = Pick<TransferData, 'uploadTasks' | 'uploadFinishedInfos' | 'uploadError' | 'totalUploadTasks' | 'completedUploadTaskNum'>;

/** Follows the batch across looks: its single-file rows and the bytes and files done so far. */
export class UploadFiguresTracker {
  private readonly singles = new Set<string>();
  /** Bytes done of each unfinished row at the last look. */
  private readonly rowDone = new Map<string, number>();
  private bytesDone = 0;
  private filesDone = 0;
  private lastEnded = 0;
  private readonly bytesRate: RateMeter;
  private readonly filesRate: RateMeter;

  constructor(clock: Clock = () => Date.now(), windowMs = REMAINING_WINDOW_MS) {
    this.bytesRate = new RateMeter(windowMs, clock);
    this.filesRate = new RateMeter(windowMs, clock);
  }

  /** The figures now; `sample` adds this look to the rates (once per interval). */
  look(lists: Lists, progress: Record<string, RowProgress>, uploading: number, sample: boolean): UploadFigures {
    const finished = uploadFinishedById(lists);
    const errors = uploadErrorById(lists);
    const shown = new Set<string>();
    let singlesToGo = 0;
    let singlesEnded = 0;
    let bytesLeft = 0;
    for (const row of lists.uploadTasks) {
      shown.add(row.id);
      const ended = finished.has(row.id) || errors.has(row.id);
      if (row.type === 'file') {
        if (!ended) {
          this.singles.add(row.id);
          singlesToGo += 1;
        } else if (this.singles.has(row.id)) singlesEnded += 1;
      }
      const size = row.size || 0;
      const was = this.rowDone.get(row.id);
      if (ended) {
        // A finished row's bytes are all done; a failed one's are not to go.
        if (was !== undefined && finished.has(row.id)) this.bytesDone += Math.max(0, size - was);
        this.rowDone.delete(row.id);
        continue;
      }
      const done = size * Math.min(1, Math.max(0, progress[row.id]?.progress ?? 0));
      if (was !== undefined && done > was) this.bytesDone += done - was;
      this.rowDone.set(row.id, Math.max(done, was ?? 0));
      bytesLeft += size - Math.max(done, was ?? 0);
    }
    for (const id of this.singles) if (!shown.has(id)) this.singles.delete(id);
    for (const id of this.rowDone.keys()) if (!shown.has(id)) this.rowDone.delete(id);

    const { left, total } = batchCounts({
      folderFiles: lists.totalUploadTasks,
      folderFilesEnded: lists.completedUploadTaskNum,
      singlesToGo,
      singlesEnded,
      uploading,
    });
    const ended = total - left;
    if (ended > this.lastEnded) this.filesDone += ended - this.lastEnded;
    this.lastEnded = ended;
    if (sample) {
      this.bytesRate.add(this.bytesDone);
      this.filesRate.add(this.filesDone);
    }
    const figures: UploadFigures = {
      left,
      total,
      remainingSeconds: remainingSeconds({ bytes: bytesLeft, files: left }, { bytes: this.bytesRate.rate(), files: this.filesRate.rate() }),
    };
    if (left === 0 && uploading === 0) {
      // The batch has ended: the next one counts from nothing.
      this.singles.clear();
      this.bytesRate.reset();
      this.filesRate.reset();
      this.lastEnded = 0;
    }
    return figures;
  }
}

export const uploadFiguresStore = createStore<UploadFigures>()(() => ({ left: 0, total: 0 }));

type FiguresApp = Pick<UploadSlice, 'uploadProgress' | 'uploadRemainingTime' | 'setUploadRemainingTime'> & { systemStatus?: Partial<SystemStatus> };

/**
 * Keeps `uploadFiguresStore` and the time left current while the frame is shown; gives its stop. A look
 * walks every row, so a change of the lists is looked at at once only when no change was looked at
 * within `every`; the timer's next look covers the others: a stream of changes costs a walk or two a
 * second, not one per change.
 */
export function startUploadFigures(appState: () => FiguresApp, { every = FIGURES_INTERVAL_MS, clock }: { every?: number; clock?: Clock } = {}): () => void {
  const tracker = new UploadFiguresTracker(clock);
  const now = clock ?? (() => Date.now());
  let lastChangeLook = -Infinity;
  const look = (sample: boolean) => {
    const app = appState();
    const f = tracker.look(transferStore.getState(), app.uploadProgress, uploadingTaskNum(app), sample);
    const was = uploadFiguresStore.getState();
    if (was.left !== f.left || was.total !== f.total || was.remainingSeconds !== f.remainingSeconds) uploadFiguresStore.setState(f, true);
    // Without a rate the time shown before stays.
    if (sample && f.remainingSeconds !== undefined) {
      const text = formatRemainingTime(f.remainingSeconds);
      if (app.uploadRemainingTime !== text) app.setUploadRemainingTime(text);
    }
  };
  look(true);
  const timer = setInterval(() => look(true), every);
  const stop = transferStore.subscribe(() => {
    if (now() - lastChangeLook < every) return;
    lastChangeLook = now();
    look(false);
  });
  return () => {
    clearInterval(timer);
    stop();
  };
}
