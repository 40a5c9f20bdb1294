// `MissedCompletions`: a task known Completed that no run follows or registered (its completion came
// while the page was reloaded or the program restarted) is handed to the registration from the poll, a
// bounded number per tick. Owns the count of completions already looked through.
import type { UploadTaskNode } from '../../stores/transferStore';
import { uploadEnv } from './env';
import type { KnownTasks } from './knownTasks';
import { indexOf, type Snapshot } from './listSnapshot';
import type { UploadTaskRunner } from './runner';
import type { UploadTaskTracker } from './tracker';

const MISSED_PER_TICK = 100;

export class MissedCompletions {
  /** `completedSince` when the rows were last looked through; -1 looks again at the next tick. */
  private checkedCompleted = 0;

  constructor(
    private readonly tasks: KnownTasks,
    private readonly runner: UploadTaskRunner,
    private readonly tracker: UploadTaskTracker,
  ) {}

  /**
   * A task known Completed since an earlier tick that is still neither followed nor registered missed
   * its completion (the page was reloaded or the program restarted): registered from here, a bounded
   * number per tick.
   */
  catchMissedCompletions(rows: UploadTaskNode[], snap: Snapshot): void {
    if (this.tasks.completedSince === this.checkedCompleted) return;
    // Before the account is known a registration would be refused as another account's.
    if (!uploadEnv().owner()) return;
    this.checkedCompleted = this.tasks.completedSince;
    let started = 0;
    for (const row of rows) {
      for (const f of row.type === 'file' ? [row] : indexOf(row).files) {
        if (started >= MISSED_PER_TICK) {
          this.checkedCompleted = -1;
          return;
        }
        const k = f.taskId ? this.tasks.known.get(f.taskId) : undefined;
        if (!k || k.status !== 'Completed' || k.completedAt === undefined) continue;
        if (k.completedAt >= this.tasks.ticks) {
          this.checkedCompleted = -1;
          continue;
        }
        if (snap.finished.has(f.id) || snap.errors.has(f.id)) continue;
        // Still to be settled by a registration: looked at again next tick.
        this.checkedCompleted = -1;
        if (this.runner.registering.has(f.id)) continue;
        started += 1;
        // Followed, yet no completion event reached the tracker: it ends the task now, once.
        if (this.tracker.isFollowing(f.taskId)) {
          this.tracker.completeFollowed(f.taskId!);
          continue;
        }
        void this.runner.handleUploadSuccess({ id: f.id, options: { avoidTaskPlus: k.retryCount > 0 } });
      }
    }
  }
}
