// `WalkPace`: a walk's share of the page. A walk runs in slices of main-thread time with a turn for the
// page between them, and the task ids it creates are written to the stored nodes together, at most every
// `WRITE_MS` (each write copies the row's tree). Owns the ids not yet written; creates no task.
import { nextTask } from '../../platform/pageTask';
import { transferStore, type UploadTaskNode } from '../../stores/transferStore';
import { withNodeFields } from './nodeIndex';

const ts = () => transferStore.getState();

/** Main-thread time a walk may take before it lets the page draw and answer input. */
const SLICE_MS = 8;
/** How often a walk writes the task ids it created to the stored nodes (each write copies the row's tree). */
const WRITE_MS = 200;

/** A turn for the page between slices of a walk (in the order asked). */
export const yieldToPage = nextTask;

export class WalkPace {
  /** Task ids not yet written to the stored nodes: written together, at most every `WRITE_MS` of a walk. */
  readonly unwritten = new Map<string, Partial<UploadTaskNode>>();
  private sliceStart = 0;
  private lastWrite = 0;
  private flushTimer: ReturnType<typeof setTimeout> | undefined;

  /** Writes the task ids created since the last write to the stored nodes (actions call this first). */
  flush(): void {
    this.lastWrite = performance.now();
    if (this.unwritten.size === 0) return;
    const updates = new Map(this.unwritten);
    this.unwritten.clear();
    transferStore.setState({ uploadTasks: withNodeFields(ts().uploadTasks, updates) });
  }

  /** Writes the ids now when none were written for `WRITE_MS`, else once that time is up. */
  flushSoon(): void {
    if (this.flushTimer !== undefined) return;
    const wait = this.lastWrite + WRITE_MS - performance.now();
    if (wait <= 0) return this.flush();
    this.flushTimer = setTimeout(() => {
      this.flushTimer = undefined;
      this.flush();
    }, wait);
  }

  /** Inside a walk: after a slice of main-thread time the page gets a turn; now and then the ids are written. */
  async pace(): Promise<void> {
    if (this.sliceStart === 0) this.sliceStart = performance.now();
    if (performance.now() - this.sliceStart < SLICE_MS) return;
    if (performance.now() - this.lastWrite >= WRITE_MS) this.flush();
    await yieldToPage();
    this.sliceStart = performance.now();
  }
}
