// `UploadPoller`: the status of the shown upload rows. Every tick (1000 ms) one "get_tasks_batch" asks for
// the tasks of the shown file rows and a bounded, rotating share of the unfinished tasks of the shown
// folder rows, so a folder of 20,000 files costs the same per tick as one of 20. The answers and the core's
// "upload-event" stream feed the task cache (knownTasks.ts); each shown row's progress is written from it,
// a folder row's through its aggregate (folderAggregate.ts), the rates through rowSpeed.ts. A folder row
// found complete is finished (folderFinish.ts), and a completion that this run does not follow (missed
// while the page was reloaded or the program restarted) is registered (missedCompletions.ts). Owns the
// shown rows and the tick.
import { commands } from '../../platform/commands';
import type { UploadTaskNode } from '../../stores/transferStore';
import { uploadEnv } from './env';
import { FolderAggregates } from './folderAggregate';
import { finishPolledFolder } from './folderFinish';
import { errorToText } from './keys';
import { FINAL, KnownTasks } from './knownTasks';
import { indexOf, snapshot, type Snapshot } from './listSnapshot';
import { MissedCompletions } from './missedCompletions';
import { FILE_POLL_ERROR, FOLDER_POLL_ERROR, PENDING, toProgress } from './rowStatus';
import { RowSpeeds } from './rowSpeed';
import { uploadTaskRunner, type UploadTaskRunner } from './runner';
import { uploadTaskTracker, type UploadTaskTracker } from './tracker';
import type { RowProgress } from './uploadSlice';
import { yieldToPage } from './walkPace';

export const POLL_INTERVAL_MS = 1000;
/** Tasks of shown folder rows asked per tick, besides those of the shown file rows. */
export const FOLDER_TASKS_PER_TICK = 150;

export class UploadPoller {
  private readonly watched = new Map<string, { row: UploadTaskNode; count: number }>();
  private readonly tasks = new KnownTasks();
  /** The clock of the folders' rates (tests set their own). */
  clock: () => number = () => performance.now();
  private timer: ReturnType<typeof setInterval> | undefined;
  private soon: ReturnType<typeof setTimeout> | undefined;
  private running = false;
  private again = false;
  private lastTick = -Infinity;
  /** Where the rotation over the folder rows' tasks goes on at the next tick. */
  private cursor = 0;
  private listening = false;
  private readonly speeds: RowSpeeds;
  private readonly folders: FolderAggregates;
  private readonly missed: MissedCompletions;

  constructor(
    private readonly api = commands,
    runner: UploadTaskRunner = uploadTaskRunner,
    private readonly tracker: UploadTaskTracker = uploadTaskTracker,
    readonly interval = POLL_INTERVAL_MS,
  ) {
    const shown = (rowId: string) => this.watched.has(rowId);
    this.speeds = new RowSpeeds(() => this.clock(), shown);
    this.folders = new FolderAggregates(this.tasks, this.speeds, shown, (id) => runner.isHeld(id));
    this.missed = new MissedCompletions(this.tasks, runner, tracker);
  }

  /** Polls `row` while it is shown. A new row is shown from what is known at once and polled soon. */
  watch(row: UploadTaskNode): () => void {
    this.listen();
    const entry = this.watched.get(row.id);
    if (entry) {
      entry.count += 1;
      entry.row = row;
    } else {
      this.watched.set(row.id, { row, count: 1 });
      this.showSoon(row);
      // At most one extra poll per interval, however many rows appear.
      if (this.soon === undefined && Date.now() - this.lastTick >= this.interval) {
        this.soon = setTimeout(() => {
          this.soon = undefined;
          void this.tick();
        }, 0);
      }
    }
    this.timer ??= setInterval(() => void this.tick(), this.interval);
    return () => {
      const e = this.watched.get(row.id);
      if (!e) return;
      e.count -= 1;
      if (e.count > 0) return;
      this.watched.delete(row.id);
      this.folders.delete(row.id);
      this.speeds.delete(row.id);
      if (this.watched.size === 0) this.stop();
    };
  }

  private fresh: UploadTaskNode[] = [];

  /**
   * Rows mounted together are shown from one snapshot, in a task after the render that mounted them (a
   * folder's aggregate over 20,000 files would otherwise lengthen that render's task).
   */
  private showSoon(row: UploadTaskNode): void {
    this.fresh.push(row);
    if (this.fresh.length > 1) return;
    void yieldToPage().then(() => {
      const rows = this.fresh;
      this.fresh = [];
      try {
        this.show(rows);
      } catch (error) {
        console.error('获取任务状态失败:', errorToText(error));
      }
    });
  }

  stop(): void {
    if (this.timer !== undefined) clearInterval(this.timer);
    if (this.soon !== undefined) clearTimeout(this.soon);
    this.timer = undefined;
    this.soon = undefined;
  }

  /** Polls now (after an action), or right after the poll under way. */
  refresh(): void {
    if (this.watched.size === 0) return;
    void this.tick(true);
  }

  /** Tasks the core has just paused: every row holding them reads Paused at once. */
  applyPaused(taskIds: string[]): void {
    this.tasks.applyPaused(taskIds);
    const snap = snapshot();
    const paused = new Set(taskIds);
    const updates: [string, RowProgress][] = [];
    for (const node of snap.nodes()) {
      if (node.type === 'file' && node.taskId && paused.has(node.taskId)) updates.push([node.id, toProgress(this.tasks.known.get(node.taskId)!)]);
    }
    uploadEnv().app().setUploadProgressMany(updates);
    this.show([...this.watched.values()].map((e) => e.row), snap);
  }

  /** The state the poll keeps of `taskId` (tests and the benchmarks read it). */
  knownStatus(taskId: string): string | undefined {
    return this.tasks.known.get(taskId)?.status;
  }

  private listen(): void {
    if (this.listening) return;
    this.listening = true;
    this.tracker.onEvent((type, data) => this.tasks.onEvent(type, data));
  }

  async tick(forced = false): Promise<void> {
    if (this.running) {
      if (forced) this.again = true;
      return;
    }
    this.running = true;
    this.lastTick = Date.now();
    this.tasks.ticks += 1;
    const started = performance.now();
    let spent = 0;
    try {
      const snap = snapshot();
      const rows = this.rows(snap);
      if (rows.length === 0) return;
      const ask = this.askFor(rows, snap);
      spent = performance.now() - started;
      let ok = true;
      const missing = new Set<string>();
      if (ask.length > 0) {
        try {
          const asked = this.tasks.events;
          const answer = await this.api.getTasksBatch(ask);
          for (const id of this.tasks.takeAnswer(ask, answer, asked)) missing.add(id);
        } catch (error) {
          console.error('获取任务状态失败:', errorToText(error));
          ok = false;
        }
      }
      // The answer is handled in a task of its own, so the tick never holds the page as one piece.
      await yieldToPage();
      const answered = performance.now();
      const after = snapshot();
      this.show(this.rows(after), after, ok ? missing : undefined, !ok);
      if (ok) this.missed.catchMissedCompletions(this.rows(after), after);
      // The page's own time of the tick, the list's render after it included (a user timing entry).
      await yieldToPage();
      spent += performance.now() - answered;
      performance.measure('upload-poll-tick', { start: started, duration: spent });
    } catch (error) {
      console.error('获取任务状态失败:', errorToText(error));
    } finally {
      this.running = false;
      if (this.again) {
        this.again = false;
        void this.tick();
      }
    }
  }

  /** The stored node of each shown row that has not finished (views hold copies taken when opened). */
  private rows(snap: Snapshot): UploadTaskNode[] {
    return [...this.watched.values()].map((e) => snap.node(e.row.id) ?? e.row).filter((row) => !snap.finished.has(row.id));
  }

  /** Every shown file row's task, then a rotating share of the folder rows' unfinished tasks. */
  private askFor(rows: UploadTaskNode[], snap: Snapshot): string[] {
    const ask = new Set<string>();
    const folders: UploadTaskNode[][] = [];
    for (const row of rows) {
      if (row.type === 'file') {
        if (row.taskId) ask.add(row.taskId);
      } else folders.push(indexOf(row).files);
    }
    const total = folders.reduce((n, files) => n + files.length, 0);
    if (total === 0) return [...ask];
    const limit = ask.size + FOLDER_TASKS_PER_TICK;
    const start = this.cursor % total;
    let seen = 0;
    for (; seen < total && ask.size < limit; seen += 1) {
      let at = (start + seen) % total;
      let files = folders[0];
      for (const list of folders) {
        if (at < list.length) {
          files = list;
          break;
        }
        at -= list.length;
      }
      const f = files[at];
      if (!f.taskId || snap.finished.has(f.id)) continue;
      const k = this.tasks.known.get(f.taskId);
      if (k && FINAL.has(k.status)) continue;
      ask.add(f.taskId);
    }
    this.cursor = start + seen;
    return [...ask];
  }

  /** Writes the rows' progress from what is known; a folder row found complete becomes finished. */
  private show(given: UploadTaskNode[], snap = snapshot(), missing?: Set<string>, failed = false): void {
    const updates: [string, RowProgress][] = [];
    const done: UploadTaskNode[] = [];
    for (const g of given) {
      const row = snap.node(g.id);
      if (!row || snap.finished.has(row.id)) continue;
      let progress: RowProgress;
      if (row.type === 'file') {
        if (!row.taskId) progress = PENDING;
        else if (failed || missing?.has(row.taskId)) progress = { status: 'error', progress: 0, speed: 0, error: FILE_POLL_ERROR };
        else {
          const k = this.tasks.known.get(row.taskId);
          if (!k) continue;
          progress = { ...toProgress(k), speed: this.speeds.fileSpeed(row, k) };
        }
      } else if (row.type === 'folder') {
        progress = failed ? { status: 'error', progress: 0, speed: 0, error: FOLDER_POLL_ERROR } : this.folders.folderProgress(row, snap.finished, snap.errors);
        if (snap.errors.has(row.id)) progress = { ...progress, status: 'error' };
        else if (progress.status === 'completed') done.push(row);
      } else progress = { status: 'error', error: 'unknown type', progress: 0, speed: 0 };
      updates.push([row.id, progress]);
    }
    uploadEnv().app().setUploadProgressMany(updates);
    for (const row of done) finishPolledFolder(row, snap);
  }
}

export const uploadPoller = new UploadPoller();
