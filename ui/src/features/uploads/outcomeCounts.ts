// `OutcomeCounts`: the batch notice's counters. Each file's outcome (registered or failed) is added to
// `completedUploadTaskNum` once, and only for files of folder rows of the running batch; a retried file
// carries a stored mark so that it is not counted again after a restart. Owns the marks of this run.
import { transferStore } from '../../stores/transferStore';
import { nodeOf, rowOf } from './nodeIndex';
import type { WalkPace } from './walkPace';

const ts = () => transferStore.getState();

export interface RunOptions {
  /** Keeps the outcome out of the counters (retries: the file was counted when it first ended). */
  avoidTaskPlus?: boolean;
}

/**
 * Whether the outcome of file `id` counts towards `completedUploadTaskNum`: only files of folder rows
 * still listed do, as only they were added to `totalUploadTasks` (single-file rows never are, and a
 * cancelled row has already been taken off the total). Otherwise the counters would drift apart.
 */
export function countsInBatch(id: string): boolean {
  const row = rowOf(id);
  return row !== undefined && row.id !== id;
}

export class OutcomeCounts {
  constructor(private readonly writes: WalkPace) {}

  /** Files whose outcome this run added to `completedUploadTaskNum`. */
  readonly counted = new Set<string>();
  /** Folder rows whose files are in the running batch's counters (a cancel takes them out again). */
  readonly inBatch = new Set<string>();

  /** The batch has ended (its notice came, or Cancel all): rows of the lists shown leave it. */
  endBatch(): void {
    for (const row of ts().uploadTasks) this.inBatch.delete(row.id);
  }

  /** Whether the outcome of file `id` has been counted (this run, or as the persisted records show). */
  wasCounted(id: string, finished: Set<string>, errors: Set<string>): boolean {
    return this.counted.has(id) || finished.has(id) || errors.has(id);
  }

  countOutcome(id: string): void {
    this.counted.add(id);
    ts().completedUploadTaskNumPlus();
  }

  /** Counted this run, or retried (by this run or an earlier one) after its first outcome was counted. */
  wasRetried(id: string): boolean {
    return this.counted.has(id) || nodeOf(id)?.counted === true;
  }

  /** Files retried after their outcome was counted: the mark is stored with them (one write). */
  markRetried(ids: Iterable<string>): void {
    for (const id of ids) this.writes.unwritten.set(id, { ...this.writes.unwritten.get(id), counted: true });
    this.writes.flush();
  }
}
