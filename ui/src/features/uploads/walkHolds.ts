// `WalkHolds`: what Pause and Cancel do to walks under way. A paused node holds the files below it that
// have no task yet (they wait for its resume); a cancelled node gets no further folder or task. Owns the
// marks of the running walks (the walks read `cancelled` and `unreadable` as they go); creates nothing
// itself and never writes the lists.
import { commands } from '../../platform/commands';
import { transferStore, walkUploadNodes, type UploadTaskNode } from '../../stores/transferStore';
import { errorToText } from './keys';
import { topRowIds } from './nodeIndex';
import type { WalkPace } from './walkPace';

const ts = () => transferStore.getState();

export class WalkHolds {
  /** Nodes taken out of the lists whose task or folder may still be waiting to be created. */
  readonly cancelled = new Set<string>();
  /** Files of running walks that could not be read: they get no task. */
  readonly unreadable = new Set<string>();
  /** Top rows listed by this run whose walk has not ended: their files without a task will get one. */
  private readonly walking = new Set<string>();
  /** Nodes the user paused while their walk runs: files below them get no task until they are resumed. */
  private readonly held = new Map<string, { released: Promise<void>; release: () => void }>();
  /** Work waiting for the release of a held node (queued files of a paused row). */
  private readonly deferred = new Map<string, (() => void)[]>();

  constructor(private readonly writes: WalkPace) {}

  /** Stops every walk and queued creation below `nodes`: no further folder or task of them is created. */
  cancel(nodes: UploadTaskNode[]): void {
    const mark = (n: UploadTaskNode) => {
      if (n.type === 'folder' || !n.taskId) this.cancelled.add(n.id);
      for (const c of n.children ?? []) mark(c);
    };
    for (const n of nodes) mark(n);
    // A held walk wakes to find itself cancelled (every mark is made first).
    if (this.held.size > 0) for (const n of walkUploadNodes(nodes)) this.release(n.id);
  }

  /** Forgets the marks of a tree whose walk has ended. */
  forget(node: UploadTaskNode): void {
    this.walking.delete(node.id);
    for (const n of walkUploadNodes([node])) {
      this.cancelled.delete(n.id);
      this.unreadable.delete(n.id);
      this.release(n.id);
    }
  }

  /** Row `rowId` is listed and its walk will hand its files to the core (ended by `forget`). */
  startWalk(rowId: string): void {
    this.walking.add(rowId);
  }

  isWalking(rowId: string): boolean {
    return this.walking.has(rowId);
  }

  /** Files below node `id` not yet handed to the core wait until it is released. */
  hold(id: string): void {
    if (this.held.has(id)) return;
    let release!: () => void;
    const released = new Promise<void>((resolve) => (release = resolve));
    this.held.set(id, { released, release });
  }

  release(id: string): void {
    const entry = this.held.get(id);
    if (!entry) return;
    this.held.delete(id);
    entry.release();
    const work = this.deferred.get(id);
    this.deferred.delete(id);
    for (const w of work ?? []) w();
  }

  /** Releases every held node (resume all). */
  releaseAll(): void {
    for (const id of [...this.held.keys()]) this.release(id);
  }

  isHeld(id: string): boolean {
    return this.held.has(id);
  }

  /**
   * A walk's creation of one file below the nodes `chain`: it waits while one of them is paused (with
   * the ids created so far written), and a task made while a pause came during its create call is
   * paused too.
   */
  async createUnlessHeld(chain: string[], create: () => Promise<string | undefined>): Promise<void> {
    for (let held = this.heldIn(chain); held; held = this.heldIn(chain)) {
      this.writes.flush();
      await held.released;
    }
    const taskId = await create();
    if (taskId && this.heldIn(chain)) await this.pauseNew(taskId);
  }

  /** Pauses a task created while its row was being paused. */
  async pauseNew(taskId: string): Promise<void> {
    await commands.batchPauseTasks([taskId]).catch((error: unknown) => console.error('Failed to pause task:', errorToText(error)));
  }

  /** Work to run when node `id` is released (a queued file of a paused row); false when it is not held. */
  deferWhileHeld(id: string, work: () => void): boolean {
    if (!this.held.has(id)) return false;
    const list = this.deferred.get(id);
    if (list) list.push(work);
    else this.deferred.set(id, [work]);
    return true;
  }

  private heldIn(ids: string[]): { released: Promise<void> } | undefined {
    if (this.held.size === 0) return undefined;
    for (const id of ids) {
      const entry = this.held.get(id);
      if (entry) return entry;
    }
    return undefined;
  }

  /** Whether node `id` of top row `rowId` may still be created. */
  isLive(id: string, rowId: string): boolean {
    return !this.cancelled.has(id) && topRowIds(ts().uploadTasks).has(rowId);
  }
}
