// `KnownTasks`: what the page knows of each upload task, fed by the core's "upload-event" stream and by
// the poll's answers. An answer asked before a task's last event never overrides it, and a task never
// leaves Completed or Cancelled. Keeps the ids that changed, in order, for the folder aggregates, and
// counts the completions learned, for the missed ones. Owns this cache; writes no list.
import type { TaskInfo } from '../../platform/commands';

/** What the poll knows of one task. */
export interface KnownTask {
  status: string;
  percentage: number;
  speed: number;
  error?: string | null;
  retryCount: number;
  /** The tick at which the task was last seen Completed first, for missed completions. */
  completedAt?: number;
}

export const FINAL = new Set(['Completed', 'Cancelled']);

/** Changed task ids kept for the folder aggregates to catch up with; past this they are rebuilt instead. */
const CHANGE_LOG_LIMIT = 100_000;

export class KnownTasks {
  readonly known = new Map<string, KnownTask>();
  /** Task ids whose known state changed, in order; `changeBase` is the position of its first entry. */
  changeLog: string[] = [];
  changeBase = 0;
  /** Ticks of the poll so far (a completion is stamped with the tick it was learned at). */
  ticks = 0;
  /** Tasks learned Completed so far (the missed completions look through the rows when it grows). */
  completedSince = 0;

  /** Tasks the core has just paused read Paused (unless they have ended). */
  applyPaused(taskIds: string[]): void {
    for (const id of taskIds) {
      const k = this.known.get(id);
      if (k && FINAL.has(k.status)) continue;
      this.setKnown(id, { percentage: 0, speed: 0, retryCount: 0, ...k, status: 'Paused' });
    }
    this.noteEvent(taskIds);
  }

  /**
   * The poll's answer to `ask`, asked when `asked` events had been seen: each task learned unless an
   * event of it came while the answer was on its way. Answers the asked tasks the core no longer has,
   * which are forgotten.
   */
  takeAnswer(ask: string[], answer: TaskInfo[], asked: number): string[] {
    const missing: string[] = [];
    const got = new Set<string>();
    for (const t of Array.isArray(answer) ? answer : []) {
      got.add(t.id);
      // An event that came while the answer was on its way is newer than the answer.
      if ((this.lastEvent.get(t.id) ?? 0) > asked) continue;
      this.learn(t);
    }
    for (const id of ask) {
      if (!got.has(id)) {
        missing.push(id);
        this.deleteKnown(id);
      }
    }
    return missing;
  }

  onEvent(type: string, data: Record<string, unknown>): void {
    const id = data.taskId ?? data.task_id;
    if (typeof id !== 'string' || id === '') return;
    const before = this.known.get(id);
    const k: KnownTask = before ? { ...before } : { status: 'Pending', percentage: 0, speed: 0, retryCount: 0 };
    switch (type) {
      case 'TaskCreated':
        break;
      case 'TaskStatusChanged': {
        const next = data.newStatus ?? data.new_status;
        if (typeof next !== 'string') return;
        k.status = next;
        if (next !== 'Uploading') k.speed = 0;
        break;
      }
      case 'ProgressUpdated': {
        const p = data.progress as { percentage?: unknown; speed?: unknown } | undefined;
        if (!before || !p) return;
        if (typeof p.percentage === 'number') k.percentage = p.percentage;
        if (typeof p.speed === 'number') k.speed = p.speed;
        break;
      }
      case 'TaskCompleted':
      case 'RetryTaskCompleted':
        k.status = 'Completed';
        k.percentage = 100;
        k.speed = 0;
        if (k.completedAt === undefined) {
          k.completedAt = this.ticks;
          this.completedSince += 1;
        }
        break;
      case 'TaskFailed':
      case 'RetryTaskFailed':
        k.status = 'Failed';
        k.speed = 0;
        k.error = typeof data.error === 'string' ? data.error : k.error;
        break;
      case 'TaskCancelled':
        k.status = 'Cancelled';
        k.speed = 0;
        break;
      default:
        return;
    }
    this.noteEvent([id]);
    this.setKnown(id, k);
  }

  /** Events seen so far, and the count at each task's last one: an answer asked before it is older. */
  events = 0;
  private readonly lastEvent = new Map<string, number>();

  private noteEvent(ids: Iterable<string>): void {
    this.events += 1;
    for (const id of ids) this.lastEvent.set(id, this.events);
  }

  private learn(t: TaskInfo): void {
    const before = this.known.get(t.id);
    // A task never leaves Completed or Cancelled: an answer saying otherwise was taken before the event that
    // ended it. A finished file row is not asked again, so that answer would stay.
    if (before && FINAL.has(before.status) && !FINAL.has(t.status)) return;
    const completedAt = t.status === 'Completed' ? (before?.completedAt ?? this.ticks) : undefined;
    if (completedAt !== undefined && before?.completedAt === undefined) this.completedSince += 1;
    this.setKnown(t.id, {
      status: t.status,
      percentage: t.progress?.percentage ?? 0,
      speed: t.progress?.speed ?? 0,
      error: t.error,
      retryCount: t.retry_count ?? 0,
      completedAt,
    });
  }

  private setKnown(id: string, k: KnownTask): void {
    this.known.set(id, k);
    this.noteChanged(id);
  }

  private deleteKnown(id: string): void {
    this.lastEvent.delete(id);
    if (this.known.delete(id)) this.noteChanged(id);
  }

  private noteChanged(id: string): void {
    if (this.changeLog.length >= CHANGE_LOG_LIMIT) {
      // Aggregates that have not caught up are built anew from what is known.
      this.changeBase += this.changeLog.length;
      this.changeLog = [];
    }
    this.changeLog.push(id);
  }
}
