// `UploadTaskRunner`: creates the core task of a file, creates cloud folders for local folders, and ends
// a task: a finished file is registered with the service (once per row), a failed one marks its row.
import { commands, type TaskInfo } from '../../platform/commands';
import { nextTask } from '../../platform/pageTask';
import { persistedTransferStore, transferStore, uploadErrorById, uploadFilesOf, uploadFinishedById, walkUploadNodes, type UploadOwner, type UploadTaskNode } from '../../stores/transferStore';
import { transferSelectionStore } from '../../stores/transferSelectionStore';
import { uploadEnv } from './env';
import { createUploadRequest, errorToText, UploadFileItem } from './keys';
import { RegistrationGate } from './registrationGate';
import { uploadTaskTracker, type TaskCallbacks, type UploadTaskTracker } from './tracker';
import type { UploadTaskControls } from './uploadSlice';

export interface RunOptions {
  /** Keeps the outcome out of the counters (retries: the file was counted when it first ended). */
  avoidTaskPlus?: boolean;
}

/** Registration is refused for a row of another account or space. */
export const FOREIGN_ROW_ERROR = 'This upload belongs to another account or space and was not registered';
export const FOLDER_CREATE_ERROR = '创建目录失败';

/**
 * Writes the lists as they stand: new rows reach the store file before any task of theirs is made, so a
 * crash right after the choice leaves them to go on at the next start (their tasks are found by file id).
 */
export async function writeRowsNow(): Promise<void> {
  try {
    await persistedTransferStore.flush();
  } catch (error) {
    console.error('Failed to write the upload rows:', errorToText(error));
  }
}

/** A walk or a queued file whose row was cancelled: nothing more of it is created. */
export class UploadCancelled extends Error {
  constructor(id: string) {
    super(`upload cancelled: ${id}`);
    this.name = 'UploadCancelled';
  }
}

const ts = () => transferStore.getState();

/** Main-thread time a walk may take before it lets the page draw and answer input. */
const SLICE_MS = 8;
/** How often a walk writes the task ids it created to the stored nodes (each write copies the row's tree). */
const WRITE_MS = 200;

/** A turn for the page between slices of a walk (in the order asked). */
export const yieldToPage = nextTask;

/** The forest with `fields` applied to the nodes named in `updates`, copied once. */
function withNodeFields(nodes: UploadTaskNode[], updates: Map<string, Partial<UploadTaskNode>>): UploadTaskNode[] {
  let changed = false;
  const next = nodes.map((n) => {
    const own = updates.get(n.id);
    const children = n.children ? withNodeFields(n.children, updates) : undefined;
    if (!own && children === n.children) return n;
    changed = true;
    return { ...n, ...own, ...(children ? { children } : {}) };
  });
  return changed ? next : nodes;
}

// The ids of the top-level rows, per stored list: a look-up per created task, not a scan of every row.
const topIds = new WeakMap<UploadTaskNode[], Set<string>>();
function topRowIds(rows: UploadTaskNode[]): Set<string> {
  let ids = topIds.get(rows);
  if (!ids) {
    ids = new Set(rows.map((r) => r.id));
    topIds.set(rows, ids);
  }
  return ids;
}

/** Controls of one core task; failures are only logged. */
export function makeTaskControls(taskId: string, api = commands): UploadTaskControls {
  const run = (label: string, call: () => Promise<unknown>) => async () => {
    try {
      await call();
    } catch (error) {
      console.error(label, errorToText(error));
    }
  };
  return {
    pause: run('Failed to pause task:', () => api.pauseTask(taskId)),
    resume: run('Failed to resume task:', () => api.resumeTask(taskId)),
    cancel: run('Failed to cancel task:', () => api.cancelTask(taskId)),
  };
}

interface Placed {
  node: UploadTaskNode;
  row: UploadTaskNode;
  parent?: UploadTaskNode;
}

// Every node of a stored list with its top-level row and its parent, built once per list (the list is
// replaced on every change): a look-up per finished file instead of walks of the whole tree.
const placed = new WeakMap<UploadTaskNode[], Map<string, Placed>>();
function placedIn(rows: UploadTaskNode[]): Map<string, Placed> {
  let index = placed.get(rows);
  if (index) return index;
  const built = new Map<string, Placed>();
  const visit = (node: UploadTaskNode, row: UploadTaskNode, parent?: UploadTaskNode) => {
    // The first in walk order wins, as a walk would find it.
    if (!built.has(node.id)) built.set(node.id, { node, row, parent });
    for (const child of node.children ?? []) visit(child, row, node);
  };
  for (const row of rows) visit(row, row);
  placed.set(rows, built);
  return built;
}

/** The top-level row holding node `id`. */
export function rowOf(id: string, rows: UploadTaskNode[] = ts().uploadTasks): UploadTaskNode | undefined {
  return placedIn(rows).get(id)?.row;
}

export function nodeOf(id: string, rows: UploadTaskNode[] = ts().uploadTasks): UploadTaskNode | undefined {
  return placedIn(rows).get(id)?.node;
}

/** The cloud folder a file belongs in: its row's target for a top-level file, else its folder's cloud id. */
export function parentCloudIdOf(id: string): string | undefined {
  const at = placedIn(ts().uploadTasks).get(id);
  if (!at) return undefined;
  if (at.row.id === id) return at.row.remoteFolderId;
  const parent = at.parent;
  const info = parent && ts().uploadedFolderInfo.find((f) => f.id === parent.id);
  return info ? String(info.remoteId) : undefined;
}

const sameOwner = (a: UploadOwner | undefined, b: UploadOwner | undefined) =>
  !a || (b !== undefined && a.userId === b.userId && a.spaceId === b.spaceId);

const isFinished = (id: string) => uploadFinishedById(ts()).has(id) || ts().isUploadFinishedQueued(id);

/**
 * Whether the outcome of file `id` counts towards `completedUploadTaskNum`: only files of folder rows
 * still listed do, as only they were added to `totalUploadTasks` (single-file rows never are, and a
 * cancelled row has already been taken off the total). Otherwise the counters would drift apart.
 */
export function countsInBatch(id: string): boolean {
  const row = rowOf(id);
  return row !== undefined && row.id !== id;
}

/** How long registrations are gathered before their folder rows are looked at again. */
const FINISH_CHECK_MS = 250;

/**
 * Marks folder row `row` finished when every file below it is registered and none failed; answers
 * whether it is finished.
 */
export function finishFolderRow(row: UploadTaskNode): boolean {
  ts().flushUploadFinished();
  const s = ts();
  const finished = uploadFinishedById(s);
  if (finished.has(row.id)) return true;
  const files = uploadFilesOf(row);
  const errors = new Set(s.uploadError.map((e) => e.id));
  if (files.some((f) => errors.has(f.id))) {
    console.log('文件夹不能标记为上传成功:', row.id);
    return false;
  }
  if (files.some((f) => !finished.has(f.id))) return false;
  s.addUploadFinishedInfos([{ id: row.id, finishedTime: Date.now(), totalLength: row.size }]);
  console.log('文件夹上传完成:', row.id);
  return true;
}

/** The folders from `row` down to the parent of node `id`, or undefined when `id` is not below `row`. */
function folderChain(row: UploadTaskNode, id: string): UploadTaskNode[] | undefined {
  const path: UploadTaskNode[] = [];
  const visit = (n: UploadTaskNode): boolean => {
    if (n.id === id) return true;
    if (n.type !== 'folder') return false;
    path.push(n);
    for (const c of n.children ?? []) if (visit(c)) return true;
    path.pop();
    return false;
  };
  return visit(row) ? path : undefined;
}

export class UploadTaskRunner {
  /** Row ids whose registration is running. */
  readonly registering = new Set<string>();
  /** Files whose outcome this run added to `completedUploadTaskNum`. */
  readonly counted = new Set<string>();
  /** Folder rows whose files are in the running batch's counters (a cancel takes them out again). */
  readonly inBatch = new Set<string>();

  /** The batch has ended (its notice came, or Cancel all): rows of the lists shown leave it. */
  endBatch(): void {
    for (const row of ts().uploadTasks) this.inBatch.delete(row.id);
  }
  /** Nodes taken out of the lists whose task or folder may still be waiting to be created. */
  private readonly cancelled = new Set<string>();
  /** Files of running walks that could not be read: they get no task. */
  private readonly unreadable = new Set<string>();
  /** Task ids not yet written to the stored nodes: written together, at most every `WRITE_MS` of a walk. */
  private readonly unwritten = new Map<string, Partial<UploadTaskNode>>();
  private sliceStart = 0;
  private lastWrite = 0;
  private flushTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly tracker: UploadTaskTracker = uploadTaskTracker,
    private readonly gate = new RegistrationGate(),
  ) {}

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
  private async pace(): Promise<void> {
    if (this.sliceStart === 0) this.sliceStart = performance.now();
    if (performance.now() - this.sliceStart < SLICE_MS) return;
    if (performance.now() - this.lastWrite >= WRITE_MS) this.flush();
    await yieldToPage();
    this.sliceStart = performance.now();
  }

  /** Stops every walk and queued creation below `nodes`: no further folder or task of them is created. */
  cancel(nodes: UploadTaskNode[]): void {
    for (const n of walkUploadNodes(nodes)) if (n.type === 'folder' || !n.taskId) this.cancelled.add(n.id);
    // A held walk wakes to find itself cancelled.
    for (const n of walkUploadNodes(nodes)) this.release(n.id);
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

  /** Top rows listed by this run whose walk has not ended: their files without a task will get one. */
  private readonly walking = new Set<string>();
  /** Nodes the user paused while their walk runs: files below them get no task until they are resumed. */
  private readonly held = new Map<string, { released: Promise<void>; release: () => void }>();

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
      this.flush();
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

  private readonly deferred = new Map<string, (() => void)[]>();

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

  /** Whether the outcome of file `id` has been counted (this run, or as the persisted records show). */
  wasCounted(id: string, finished: Set<string>, errors: Set<string>): boolean {
    return this.counted.has(id) || finished.has(id) || errors.has(id);
  }

  private countOutcome(id: string): void {
    this.counted.add(id);
    ts().completedUploadTaskNumPlus();
  }

  /**
   * Creates the core task of one file and follows it; answers its id once the core has answered (none
   * when the core refused it). Nothing is
   * created for a file whose row was cancelled; a task the core made while the cancel ran is deleted.
   */
  async uploadFile(item: UploadFileItem, parentId?: string, options: RunOptions = {}, rowId: string = item.id, batched = false): Promise<string | undefined> {
    if (!this.isLive(item.id, rowId)) {
      this.cancelled.delete(item.id);
      throw new UploadCancelled(item.id);
    }
    const request = createUploadRequest(item.getFileInfo(), parentId);
    let taskId: string;
    try {
      taskId = await this.tracker.createAndMonitorTask(request, {
        onComplete: (task) => void this.handleUploadSuccess({ id: item.id, file: item, parentId, options, task }),
        onError: (error) => this.handleUploadError({ id: item.id, options, error }),
      });
    } catch (error) {
      // The error callback has already marked the row.
      console.error('Failed to start upload:', errorToText(error));
      return undefined;
    }
    if (!this.isLive(item.id, rowId)) {
      this.cancelled.delete(item.id);
      this.tracker.stopProgressMonitoring(taskId);
      await commands.deleteUploadTask([taskId]).catch((e: unknown) => console.error('delete_upload_task failed:', errorToText(e)));
      throw new UploadCancelled(item.id);
    }
    uploadEnv().app().setUploadTaskControl(item.id, makeTaskControls(taskId));
    if (!batched) ts().updateUploadTaskById(item.id, { taskId });
    else this.unwritten.set(item.id, { taskId });
    return taskId;
  }

  /** One cloud folder for a local folder node; answers its id. */
  async createFolder(parentId: string, node: { id: string; name: string; hasChildren: boolean }, rowId?: string): Promise<string> {
    if (rowId !== undefined && !this.isLive(node.id, rowId)) throw new UploadCancelled(node.id);
    let created: { id?: unknown } | null = null;
    try {
      created = await uploadEnv().service.post<{ id?: unknown } | null>('/velkor-material/folders', { parentId, name: node.name });
    } catch (error) {
      console.error('Error creating child folder', errorToText(error));
    }
    if (!created || created.id === undefined || created.id === null) {
      console.error(FOLDER_CREATE_ERROR, node.name);
      throw new Error(FOLDER_CREATE_ERROR);
    }
    const remoteId = String(created.id);
    if (rowId !== undefined && !this.isLive(node.id, rowId)) throw new UploadCancelled(node.id);
    ts().addUploadedFolderInfo({ id: node.id, remoteId });
    if (!node.hasChildren) uploadEnv().app().setUploadProgress(node.id, { status: 'completed', progress: 1, speed: 0 });
    return remoteId;
  }

  /**
   * A local tree under a cloud folder: folders before their contents, one call at a time. A cancelled
   * subtree is passed over; a cancelled row ends the walk with `UploadCancelled`.
   */
  async uploadDirByFileTree(node: UploadTaskNode, parentId: string, rowId: string = node.id, above: string[] = []): Promise<void> {
    if (this.cancelled.has(node.id) && node.id !== rowId) return;
    if (node.type === 'file') {
      if (this.unreadable.delete(node.id)) return;
      await this.pace();
      await this.createUnlessHeld([...above, node.id], () =>
        this.uploadFile(UploadFileItem.fromFileNodeTree(node), parentId, {}, rowId, true).catch((error: unknown) => {
          if (!(error instanceof UploadCancelled) || !ts().uploadTasks.some((r) => r.id === rowId) || this.cancelled.has(rowId)) throw error;
          return undefined;
        }),
      );
      return;
    }
    const children = node.children ?? [];
    let id: string;
    try {
      id = await this.createFolder(parentId, { id: node.id, name: node.name, hasChildren: children.length > 0 }, rowId);
    } catch (error) {
      // A subfolder cancelled inside a row that goes on.
      if (error instanceof UploadCancelled && node.id !== rowId && this.isLive(rowId, rowId)) return;
      throw error;
    }
    // The row's own cloud folder is on file before anything is uploaded into it: a start after a crash
    // goes on in it (the folders below it are found by name), never in a second folder of that name.
    if (node.id === rowId) await writeRowsNow();
    try {
      const chain = [...above, node.id];
      for (const child of children) await this.uploadDirByFileTree(child, id, rowId, chain);
    } finally {
      if (node.id === rowId) this.flush();
    }
  }

  /**
   * The end of a file's task: registered through the completion queue, and counted (unless a retry)
   * together with the record it leaves, registered or failed, so that the stored lists never hold the
   * count without the record (a start after a crash counts what has no record).
   * A row is registered once: a second report while it registers or after it finished does nothing.
   */
  async handleUploadSuccess(args: { id: string; file?: UploadFileItem; parentId?: string; options?: RunOptions; task?: TaskInfo; lists?: string }): Promise<void> {
    const { id } = args;
    // During a space switch it waits; a row the switch took away is registered when its lists are back.
    const lists = args.lists ?? this.gate.lists();
    await this.gate.pass();
    if (this.gate.lists() !== lists && !rowOf(id)) {
      this.gate.park(lists, () => void this.handleUploadSuccess({ ...args, lists }));
      return;
    }
    if (this.registering.has(id) || isFinished(id)) return;
    this.registering.add(id);
    // Marks the outcome counted and answers what it adds to the completed count (0 or 1).
    const take = () => {
      if (args.options?.avoidTaskPlus || !countsInBatch(id) || this.wasRetried(id)) return 0;
      this.counted.add(id);
      return 1;
    };
    const count = () => {
      if (take() > 0) ts().completedUploadTaskNumPlus();
    };
    try {
      const before = this.listedBefore;
      if (before?.ids.has(id)) {
        const listed = await before.found;
        if (listed.has(id)) {
          this.registering.delete(id);
          this.recordListed(id, listed.get(id));
          return;
        }
      }
      await transferSelectionStore.getState().addUploadCompletionQueueItem(() => this.register(args, count, take));
    } catch (error) {
      console.error('Failed to process upload completion:', errorToText(error));
      ts().setUploadError(id, errorToText(error));
      count();
    } finally {
      this.registering.delete(id);
      this.gate.settled();
    }
  }

  /** A space switch: registrations under way end first, and none starts until `openRegistrations`. */
  async closeRegistrations(): Promise<void> {
    this.gate.close();
    await this.gate.idle(() => this.registering.size);
    ts().flushUploadFinished();
  }

  openRegistrations(): void {
    this.gate.open();
  }

  private async register(args: { id: string; file?: UploadFileItem; parentId?: string; task?: TaskInfo }, count: () => void, take: () => number): Promise<void> {
    const { id } = args;
    const row = rowOf(id);
    if (!row) {
      console.warn('Upload row is gone; not registered:', id);
      return;
    }
    if (!sameOwner(row.owner, uploadEnv().owner())) {
      ts().setUploadError(id, FOREIGN_ROW_ERROR);
      count();
      return;
    }
    const node = nodeOf(id);
    // The key is the one the core stored the object under.
    const task = args.task ?? (node?.taskId ? await commands.getTask(node.taskId) : undefined);
    const item = node
      ? new UploadFileItem({ id, path: node.path, name: node.name, extension: node.extension, size: node.size, ossName: args.file?.ossName ?? '' })
      : args.file;
    if (!item) throw new Error('upload row not found');
    const storePath = task?.remote_path ?? args.file?.storePath;
    if (!storePath) throw new Error('the task of this upload is not known');
    const parentId = args.parentId !== undefined && args.parentId !== 'unknown' ? args.parentId : parentCloudIdOf(id);
    const entry = item.toBatchUploadRequest(parentId, storePath);
    const created = await uploadEnv().service.post<{ id?: unknown }[] | null>('/velkor-material/upload-batch', [entry]);
    const assetId = Array.isArray(created) && created[0]?.id !== undefined && created[0]?.id !== null ? String(created[0].id) : undefined;
    // The record and its count are written with those of the registrations around it, in one change.
    ts().queueUploadFinished({ id, finishedTime: Date.now(), totalLength: item.size, ...(assetId ? { _id: assetId } : {}) }, take());
    uploadEnv().app().removeUploadTaskControl(id);
    if (row.id !== id) this.finishFolderSoon(row.id);
    else this.refetchSoon();
  }

  private refetchTimer: ReturnType<typeof setTimeout> | undefined;

  /**
   * A single file is in no batch notice's count: the library page shown (the folder it went into, say)
   * reloads once after the registrations of a short while.
   */
  private refetchSoon(): void {
    this.refetchTimer ??= setTimeout(() => {
      this.refetchTimer = undefined;
      uploadEnv().refetchAssets();
    }, FINISH_CHECK_MS);
  }

  /** Files of rows kept from an earlier run, and what their cloud folders listed at this start. */
  private listedBefore: { ids: ReadonlySet<string>; found: Promise<Map<string, string | undefined>> } | undefined;

  /**
   * Files `ids` may have been registered by a run that ended before it wrote their records: whichever way
   * their completion comes, `found` (file id to the asset listed for it; it never rejects) is looked at
   * before they are registered.
   */
  expectListed(ids: ReadonlySet<string>, found: Promise<Map<string, string | undefined>>): void {
    this.listedBefore = { ids, found };
  }

  /**
   * File `id`, whose task completed, is already listed by the service as asset `assetId` (registered by
   * a run that ended before it wrote the record): recorded and counted as its registration would have.
   */
  recordListed(id: string, assetId: string | undefined): void {
    if (this.registering.has(id) || isFinished(id)) return;
    const node = nodeOf(id);
    const row = rowOf(id);
    if (!node || !row || !sameOwner(row.owner, uploadEnv().owner())) return;
    const counts = countsInBatch(id) && !this.wasRetried(id);
    if (counts) this.counted.add(id);
    ts().queueUploadFinished({ id, finishedTime: Date.now(), totalLength: node.size, ...(assetId ? { _id: assetId } : {}) }, counts ? 1 : 0);
    uploadEnv().app().removeUploadTaskControl(id);
    if (row.id !== id) this.finishFolderSoon(row.id);
  }

  /** Folder rows to look at again; one look per row covers the registrations of a short while. */
  private readonly toFinish = new Set<string>();
  private finishTimer: ReturnType<typeof setTimeout> | undefined;

  /** The folder row becomes finished once all its files are registered, whether or not a view polls it. */
  private finishFolderSoon(rowId: string): void {
    this.toFinish.add(rowId);
    this.finishTimer ??= setTimeout(() => {
      this.finishTimer = undefined;
      const ids = [...this.toFinish];
      this.toFinish.clear();
      for (const rowId of ids) {
        const row = ts().uploadTasks.find((r) => r.id === rowId);
        if (row) finishFolderRow(row);
      }
    }, FINISH_CHECK_MS);
  }

  handleUploadError(args: { id: string; options?: RunOptions; error: string }): void {
    const counts = !args.options?.avoidTaskPlus && countsInBatch(args.id) && !this.wasRetried(args.id);
    if (counts) this.counted.add(args.id);
    // The record and its count in one change.
    ts().setUploadErrors([{ id: args.id, message: args.error }], counts ? 1 : 0);
  }

  /** Counted this run, or retried (by this run or an earlier one) after its first outcome was counted. */
  private wasRetried(id: string): boolean {
    return this.counted.has(id) || nodeOf(id)?.counted === true;
  }

  /** Files retried after their outcome was counted: the mark is stored with them (one write). */
  markRetried(ids: Iterable<string>): void {
    for (const id of ids) this.unwritten.set(id, { ...this.unwritten.get(id), counted: true });
    this.flush();
  }

  /** Retry outcomes arrive as events of their own; the file was counted when it first ended. */
  handleRetryEvent(type: string, data: Record<string, unknown>): void {
    const fileId = typeof data.fileId === 'string' ? data.fileId : undefined;
    if (!fileId) return;
    const known = (v: unknown) => (typeof v === 'string' && v !== 'unknown' ? v : undefined);
    if (type === 'RetryTaskCompleted') {
      const taskId = known(data.taskId);
      const row = nodeOf(fileId);
      // A task of another row, or one this store does not list, is not registered from here.
      if (row && taskId && row.taskId && row.taskId !== taskId) return;
      const load = taskId ? commands.getTask(taskId) : Promise.resolve(undefined);
      void load
        .then((task) =>
          this.handleUploadSuccess({ id: fileId, parentId: known(data.parentId), options: { avoidTaskPlus: true }, task: task ?? undefined }),
        )
        .catch((error: unknown) => {
          console.error('Failed to process upload completion:', errorToText(error));
          ts().setUploadError(fileId, errorToText(error));
        });
    } else if (type === 'RetryTaskFailed') {
      this.handleUploadError({ id: fileId, options: { avoidTaskPlus: true }, error: typeof data.error === 'string' ? data.error : errorToText(data.error) });
    }
  }

  /** What the tracker calls when the task of file `id` ends (tasks followed again after a restart). */
  callbacksFor(id: string, options: RunOptions = {}): TaskCallbacks {
    return {
      onComplete: (task) => void this.handleUploadSuccess({ id, options, task }),
      onError: (error) => this.handleUploadError({ id, options, error }),
    };
  }

  /**
   * Files whose task the core made while the lists had not stored its id yet (a quit or a crash came
   * between): the task is written to the node, so it is followed and never made twice.
   */
  adoptTasks(taskIds: Map<string, string>): void {
    for (const [id, taskId] of taskIds) {
      this.unwritten.set(id, { taskId });
      uploadEnv().app().setUploadTaskControl(id, makeTaskControls(taskId));
    }
    this.flush();
  }

  /**
   * Goes on with the walk of `row` that a quit or a crash cut short, as the walk would have: below every
   * folder holding a file of `files`, or empty and not made yet, its cloud folder is made, in the row's
   * order; with `upload`, each file of `files` without a task is then handed to the core. A folder the
   * cut walk made without recording it is found in its parent's listing under its name (only below a
   * folder of the row, which nobody else fills), so it is neither made twice nor its files registered
   * elsewhere. A file whose folder cannot be made is marked failed with the error, and a file the core
   * refuses through its task's error callback, each counted once; their Retry uploads them. A cancel of
   * the row ends the walk as it ends a first one.
   */
  async continueWalk(row: UploadTaskNode, files: ReadonlySet<string>, upload: boolean): Promise<void> {
    const made = new Map(ts().uploadedFolderInfo.map((f) => [f.id, String(f.remoteId)]));
    // Whether the walk has something left to do below a node: a file to hand over, a folder to make.
    const left = new Map<string, boolean>();
    const hasWork = (n: UploadTaskNode): boolean => {
      let v = left.get(n.id);
      if (v === undefined) {
        const children = n.children ?? [];
        v = n.type === 'file' ? files.has(n.id) : children.length === 0 ? !made.has(n.id) : children.map(hasWork).some(Boolean);
        left.set(n.id, v);
      }
      return v;
    };
    const listed = new Map<string, Promise<Map<string, string>>>();
    const madeByCutWalk = (parentId: string, name: string) => {
      let children = listed.get(parentId);
      if (!children) {
        children = uploadEnv()
          .service.get<{ id?: unknown; name?: unknown }[] | null>('/velkor-material/folders', { parentId })
          .then((list) => new Map((Array.isArray(list) ? list : []).map((f) => [String(f.name), String(f.id)] as const).reverse()))
          .catch((error: unknown) => {
            console.error('Failed to list cloud folders:', parentId, errorToText(error));
            return new Map<string, string>();
          });
        listed.set(parentId, children);
      }
      return children.then((c) => c.get(name));
    };
    // Folders made by this walk: nothing can be below them yet.
    const fresh = new Set<string>();
    const folderOf = async (node: UploadTaskNode, parentId: string, hasChildren: boolean): Promise<string> => {
      const known = made.get(node.id);
      if (known !== undefined) return known;
      const found = node.id !== row.id && !fresh.has(parentId) ? await madeByCutWalk(parentId, node.name) : undefined;
      if (found === undefined || !this.isLive(node.id, row.id)) {
        const id = await this.createFolder(parentId, { id: node.id, name: node.name, hasChildren }, row.id);
        fresh.add(id);
        return id;
      }
      ts().addUploadedFolderInfo({ id: node.id, remoteId: found });
      return found;
    };
    const visit = async (node: UploadTaskNode, parentId: string | undefined, above: string[] = []): Promise<void> => {
      if (!hasWork(node) || (this.cancelled.has(node.id) && node.id !== row.id)) return;
      if (node.type === 'file') {
        if (!upload) return;
        await this.pace();
        await this.createUnlessHeld([...above, node.id], () =>
          this.uploadFile(UploadFileItem.fromFileNodeTree(node), parentId, {}, row.id, true).catch((error: unknown) => {
            if (!(error instanceof UploadCancelled) || !this.isLive(row.id, row.id)) throw error;
            return undefined;
          }),
        );
        return;
      }
      const children = node.children ?? [];
      let id: string;
      try {
        id = await folderOf(node, parentId ?? '0', children.length > 0);
      } catch (error) {
        if (error instanceof UploadCancelled) {
          if (node.id !== row.id && this.isLive(row.id, row.id)) return;
          throw error;
        }
        this.failUnstarted([node], errorToText(error) || FOLDER_CREATE_ERROR, true);
        return;
      }
      made.set(node.id, id);
      for (const child of children) await visit(child, id, [...above, node.id]);
    };
    // A paused single file waits for its resume without holding up the rows after it.
    if (upload && row.type === 'file' && this.deferWhileHeld(row.id, () => void this.continueWalk(row, files, true).catch((e: unknown) => console.error('Upload stopped:', errorToText(e))))) return;
    // Handing files over, it is a walk like a first one: Pause holds what it has not reached yet.
    if (upload) this.startWalk(row.id);
    try {
      await visit(row, row.type === 'file' ? row.remoteFolderId : (row.remoteFolderId ?? '0'));
    } catch (error) {
      if (!(error instanceof UploadCancelled)) throw error;
      console.log('Folder upload cancelled:', row.id);
    } finally {
      this.flush();
      if (upload) this.forget(row);
    }
  }

  /**
   * The Retry of a file that has no core task: its missing cloud folders are made (from the row down),
   * then its task is created and followed. Its outcome was counted when it was marked failed.
   */
  async uploadUnstarted(file: UploadTaskNode): Promise<void> {
    const row = rowOf(file.id);
    if (!row) return;
    let parentId = row.remoteFolderId ?? '0';
    if (row.id !== file.id) {
      const chain = folderChain(row, file.id);
      if (!chain) return;
      for (const folder of chain) {
        const made = ts().uploadedFolderInfo.find((f) => f.id === folder.id);
        parentId = made ? String(made.remoteId) : await this.createFolder(parentId, { id: folder.id, name: folder.name, hasChildren: true }, row.id);
      }
    }
    await this.uploadFile(UploadFileItem.fromFileNodeTree(file), parentId, { avoidTaskPlus: true }, row.id);
  }

  /** Files a walk could not read: marked failed with their errors (one change) and counted; the walk passes them over. */
  failEntries(entries: { id: string; error: string }[]): void {
    if (entries.length === 0) return;
    const ids = new Set(entries.map((e) => e.id));
    transferStore.setState({ uploadError: [...ts().uploadError.filter((e) => !ids.has(e.id)), ...entries.map((e) => ({ id: e.id, message: e.error }))] });
    uploadEnv()
      .app()
      .setUploadProgressMany(entries.map((e) => [e.id, { status: 'error', progress: 0, speed: 0, error: e.error }]));
    for (const e of entries) {
      this.unreadable.add(e.id);
      this.countOutcome(e.id);
    }
  }

  /** Files of trees not yet handed to the core when a folder failed: marked failed (and counted when `count`). */
  failUnstarted(nodes: UploadTaskNode[], message: string, count: boolean): number {
    const failed = uploadErrorById(ts());
    const ids: string[] = [];
    for (const node of nodes) {
      for (const f of uploadFilesOf(node)) {
        const current = nodeOf(f.id);
        if (current && !current.taskId && !failed.has(f.id)) ids.push(f.id);
      }
    }
    // One change of each list for the whole lot, the count with the records.
    if (count) for (const id of ids) this.counted.add(id);
    ts().setUploadErrors(ids.map((id) => ({ id, message })), count ? ids.length : 0);
    uploadEnv()
      .app()
      .setUploadProgressMany(ids.map((id) => [id, { status: 'error', progress: 0, speed: 0, error: message }]));
    return ids.length;
  }
}

export const uploadTaskRunner = new UploadTaskRunner();
