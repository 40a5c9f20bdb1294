// `FolderAggregates`: a shown folder row's status, progress and speed over every file below it, kept per
// row and brought up to date from the tasks that changed since the last look, so a tick costs what
// changed, not the 20,000 files of a big folder. Owns the aggregates of the shown rows.
import type { UploadTaskNode } from '../../stores/transferStore';
import { folderStatusOf } from './folderStatus';
import type { KnownTask, KnownTasks } from './knownTasks';
import { indexOf, type Snapshot } from './listSnapshot';
import { STATUS } from './rowStatus';
import type { RowSpeeds } from './rowSpeed';
import type { RowProgress, RowStatus } from './uploadSlice';

/** A folder row's status counts and sums, with each file's share so a change replaces only its own. */
interface RowAggregate {
  /** The files the shares are of (the row's index when last brought up to date). */
  files: UploadTaskNode[];
  /** Positions in `files` by task id. */
  at: Map<string, number[]>;
  status: RowStatus[];
  doneOf: Float64Array;
  /** Files whose task state the page has had; the bytes they held when first had moved before it looked. */
  seen: Uint8Array;
  unseen: number;
  counts: Record<RowStatus, number>;
  sizes: number;
  done: number;
  /** How far into the change log this aggregate is. */
  applied: number;
}

function addAt(at: RowAggregate['at'], taskId: string, i: number): void {
  const was = at.get(taskId);
  if (was) was.push(i);
  else at.set(taskId, [i]);
}

function removeAt(at: RowAggregate['at'], taskId: string, i: number): void {
  const left = (at.get(taskId) ?? []).filter((x) => x !== i);
  if (left.length > 0) at.set(taskId, left);
  else at.delete(taskId);
}

/** Files whose finished record exists: registered, so completed whatever the core still says of them. */
type Registered = Snapshot['finished'];

function buildAggregate(files: UploadTaskNode[], known: Map<string, KnownTask>, registered: Registered): RowAggregate {
  const n = files.length;
  const agg: RowAggregate = {
    files,
    at: new Map(),
    status: new Array<RowStatus>(n).fill('pending'),
    doneOf: new Float64Array(n),
    seen: new Uint8Array(n),
    unseen: 0,
    counts: { pending: n, uploading: 0, paused: 0, completed: 0, error: 0, canceled: 0 },
    sizes: 0,
    done: 0,
    applied: 0,
  };
  files.forEach((f, i) => {
    agg.sizes += f.size || 0;
    if (!f.taskId) return;
    addAt(agg.at, f.taskId, i);
    applyFile(agg, f, i, known, registered);
  });
  return agg;
}

/**
 * Moves the aggregate onto the row's new files (the stored row is replaced whenever task ids are written
 * to it): only the files whose task or size differ are looked at again. False when the files are not the
 * same list (another length), which needs a build.
 */
function rebase(agg: RowAggregate, files: UploadTaskNode[], known: Map<string, KnownTask>, registered: Registered): boolean {
  if (files.length !== agg.files.length) return false;
  files.forEach((f, i) => {
    const was = agg.files[i];
    if (f === was || (f.taskId === was.taskId && f.size === was.size)) return;
    agg.sizes += (f.size || 0) - (was.size || 0);
    if (was.taskId) removeAt(agg.at, was.taskId, i);
    if (f.taskId) addAt(agg.at, f.taskId, i);
    applyFile(agg, f, i, known, registered);
  });
  agg.files = files;
  return true;
}

/**
 * Replaces file `i`'s share of the aggregate with what is known of its task now. A registered file counts
 * completed: after a restart its task is no longer asked for, and the core may have none left.
 */
function applyFile(agg: RowAggregate, f: UploadTaskNode, i: number, known: Map<string, KnownTask>, registered: Registered): void {
  const k = f.taskId ? known.get(f.taskId) : undefined;
  const isRegistered = registered.has(f.id);
  const status: RowStatus = isRegistered ? 'completed' : k ? (STATUS[k.status] ?? 'pending') : 'pending';
  const done = isRegistered ? f.size || 0 : k ? ((f.size || 0) * k.percentage) / 100 : 0;
  agg.counts[agg.status[i]] -= 1;
  agg.counts[status] += 1;
  agg.status[i] = status;
  agg.done += done - agg.doneOf[i];
  if (!agg.seen[i] && (isRegistered || k)) {
    agg.seen[i] = 1;
    agg.unseen += done - agg.doneOf[i];
  }
  agg.doneOf[i] = done;
}

export class FolderAggregates {
  /** Folder rows' aggregates by row id, kept while the row is shown. */
  private readonly aggregates = new Map<string, RowAggregate>();

  constructor(
    private readonly tasks: KnownTasks,
    private readonly speeds: RowSpeeds,
    /** Whether row `id` is shown (only shown rows keep an aggregate). */
    private readonly shown: (rowId: string) => boolean,
    /** Whether the walk of node `id` is held by a pause. */
    private readonly isHeld: (id: string) => boolean,
  ) {}

  /** Row `rowId` is no longer shown. */
  delete(rowId: string): void {
    this.aggregates.delete(rowId);
  }

  /**
   * The aggregate of every file below the folder (the same as folder by folder; empty folders count
   * completed). Kept per row and brought up to date from the tasks that changed since the last time, so
   * a tick costs what changed, not the 20,000 files of a big folder.
   */
  folderProgress(row: UploadTaskNode, registered: Registered, errors: ReadonlySet<string> = new Set()): RowProgress {
    const index = indexOf(row);
    let agg = this.aggregates.get(row.id);
    if (agg && agg.applied >= this.tasks.changeBase) {
      for (let i = agg.applied - this.tasks.changeBase; i < this.tasks.changeLog.length; i += 1) {
        for (const at of agg.at.get(this.tasks.changeLog[i]) ?? []) applyFile(agg, agg.files[at], at, this.tasks.known, registered);
      }
      if (agg.files !== index.files && !rebase(agg, index.files, this.tasks.known, registered)) agg = undefined;
    } else agg = undefined;
    if (!agg) {
      agg = buildAggregate(index.files, this.tasks.known, registered);
      if (this.shown(row.id)) this.aggregates.set(row.id, agg);
    }
    agg.applied = this.tasks.changeBase + this.tasks.changeLog.length;
    const entries = index.files.length + index.emptyFolders;
    const counts = { ...agg.counts, completed: agg.counts.completed + index.emptyFolders };
    // A file with a failure record has ended failed whatever its task says (no task, a refused
    // registration); the records are few, so they are looked up rather than followed.
    if (errors.size > 0) {
      index.at ??= new Map(index.files.map((f, i) => [f.id, i]));
      for (const id of errors) {
        const i = index.at.get(id);
        if (i === undefined || registered.has(id) || agg.status[i] === 'error') continue;
        counts[agg.status[i]] -= 1;
        counts.error += 1;
      }
    }
    // A paused folder's files still to be handed to the core wait for its resume.
    if (this.isHeld(row.id)) {
      counts.paused += counts.pending;
      counts.pending = 0;
    }
    const status = folderStatusOf(counts, entries);
    const progress = agg.sizes === 0 ? 1 : Math.min(1, Math.max(0, agg.done / agg.sizes));
    // Only what moved while the page looked makes the speed, not what a restored row held already.
    const speed = this.speeds.folderSpeed(row.id, agg.done - agg.unseen);
    return { status, progress, speed: status === 'uploading' ? speed : 0, ...(counts.error > 0 ? { failed: counts.error } : {}) };
  }
}
