// Status of the shown upload rows. The state of every task is kept in a cache fed by the core's
// "upload-event" stream and by the poll: every tick (1000 ms) one "get_tasks_batch" with the tasks of the
// shown file rows and a bounded, rotating share of the unfinished tasks of the shown folder rows, so a
// folder of 20,000 files costs the same per tick as one of 20. A completion that this run does not follow
// (missed while the page was reloaded or the program restarted) is registered from here.
import { commands, type TaskInfo } from '../../platform/commands';
import { transferStore, uploadFinishedById, type UploadTaskNode } from '../../stores/transferStore';
import { RateMeter } from '../../lib/rateMeter';
import { uploadEnv } from './env';
import { aggregateFolderStatus, folderStatusOf } from './folderStatus';
import { errorToText } from './keys';
import { uploadTaskRunner, yieldToPage, type UploadTaskRunner } from './runner';
import { uploadTaskTracker, type UploadTaskTracker } from './tracker';
import type { RowProgress, RowStatus } from './uploadSlice';

export const POLL_INTERVAL_MS = 1000;
/** Tasks of shown folder rows asked per tick, besides those of the shown file rows. */
export const FOLDER_TASKS_PER_TICK = 150;
const MISSED_PER_TICK = 100;
/** The span a folder row's speed is measured over. */
export const FOLDER_SPEED_WINDOW_MS = 5000;
export const FILE_POLL_ERROR = 'get task progress failed';
export const FOLDER_POLL_ERROR = '获取文件夹状态失败';

const STATUS: Record<string, RowStatus> = {
  Pending: 'pending',
  Queued: 'pending',
  Uploading: 'uploading',
  Paused: 'paused',
  Completed: 'completed',
  Failed: 'error',
  Cancelled: 'canceled',
};

export function toRowProgress(task: TaskInfo): RowProgress {
  return {
    status: STATUS[task.status] ?? 'pending',
    progress: (task.progress?.percentage ?? 0) / 100,
    speed: task.progress?.speed ?? 0,
    error: task.error,
  };
}

export { aggregateFolderStatus };

const PENDING: RowProgress = { status: 'pending', progress: 0, speed: 0 };

/** A folder's status from the tasks of its files (`tasks` holds what the core answered). */
export function folderStatus(node: UploadTaskNode, tasks: Map<string, TaskInfo>, visited = new Set<string>()): RowProgress {
  if (visited.has(node.id)) return PENDING;
  visited.add(node.id);
  const children = node.children ?? [];
  if (children.length === 0) return { status: 'completed', progress: 1, speed: 0 };
  const parts = children.map((child) => {
    if (child.type === 'folder') return { size: child.size, p: folderStatus(child, tasks, visited) };
    const task = child.taskId ? tasks.get(child.taskId) : undefined;
    return { size: child.size, p: task ? toRowProgress(task) : PENDING };
  });
  const sizes = parts.reduce((sum, x) => sum + (x.size || 0), 0);
  const done = parts.reduce((sum, x) => sum + (x.size || 0) * (x.p.progress ?? 0), 0);
  return {
    status: aggregateFolderStatus(parts.map((x) => x.p.status)),
    progress: sizes === 0 ? 1 : done / sizes,
    speed: parts.reduce((sum, x) => sum + (x.p.status === 'uploading' ? (x.p.speed ?? 0) : 0), 0),
  };
}

/** One row's progress; `tasks` undefined means the core could not be asked. */
export function rowProgress(row: UploadTaskNode, tasks: Map<string, TaskInfo> | undefined): RowProgress {
  if (row.type === 'file') {
    if (!row.taskId) return PENDING;
    const task = tasks?.get(row.taskId);
    return task ? toRowProgress(task) : { status: 'error', progress: 0, speed: 0, error: FILE_POLL_ERROR };
  }
  if (row.type === 'folder') {
    if (!tasks) return { status: 'error', progress: 0, speed: 0, error: FOLDER_POLL_ERROR };
    return folderStatus(row, tasks);
  }
  return { status: 'error', error: 'unknown type', progress: 0, speed: 0 };
}

const ts = () => transferStore.getState();

/** What the poll knows of one task. */
interface KnownTask {
  status: string;
  percentage: number;
  speed: number;
  error?: string | null;
  retryCount: number;
  /** The tick at which the task was last seen Completed first, for missed completions. */
  completedAt?: number;
}

const FINAL = new Set(['Completed', 'Cancelled']);

/** One tick's view of the lists: nodes by id and the finished and failed rows. */
interface Snapshot {
  /** The stored node of `id`. */
  node: (id: string) => UploadTaskNode | undefined;
  /** Every stored node. */
  nodes: () => Iterable<UploadTaskNode>;
  finished: { has: (id: string) => boolean };
  errors: Set<string>;
}

// Each part is rebuilt only when its list changed since the last tick. The map of every node is built at
// its first use: the top-level rows, which are what is shown most of the time, are found without it.
let lastNodes: { of: UploadTaskNode[]; top: Map<string, UploadTaskNode>; all?: Map<string, UploadTaskNode> } | undefined;
let lastErrors: { of: unknown[]; ids: Set<string> } | undefined;

function allNodes(of: UploadTaskNode[]): Map<string, UploadTaskNode> {
  const nodes = new Map<string, UploadTaskNode>();
  const visit = (n: UploadTaskNode) => {
    nodes.set(n.id, n);
    if (n.children) for (const c of n.children) visit(c);
  };
  for (const row of of) visit(row);
  return nodes;
}

function snapshot(): Snapshot {
  const s = ts();
  if (lastNodes?.of !== s.uploadTasks) lastNodes = { of: s.uploadTasks, top: new Map(s.uploadTasks.map((r) => [r.id, r])) };
  if (lastErrors?.of !== s.uploadError) lastErrors = { of: s.uploadError, ids: new Set(s.uploadError.map((e) => e.id)) };
  const nodes = lastNodes;
  const all = () => (nodes.all ??= allNodes(nodes.of));
  // The records' index grows with the appended records instead of being rebuilt at every registration.
  return {
    node: (id) => nodes.top.get(id) ?? all().get(id),
    nodes: () => all().values(),
    finished: uploadFinishedById(s),
    errors: lastErrors.ids,
  };
}

/** The files below a node and its folders without children, kept while the node is unchanged. */
interface RowIndex {
  files: UploadTaskNode[];
  emptyFolders: number;
  /** Positions in `files` by file id, built at the first failed file looked up. */
  at?: Map<string, number>;
}
const indexes = new WeakMap<UploadTaskNode, RowIndex>();

function indexOf(row: UploadTaskNode): RowIndex {
  let index = indexes.get(row);
  if (index) return index;
  const files: UploadTaskNode[] = [];
  let emptyFolders = 0;
  const visit = (n: UploadTaskNode) => {
    if (n.type === 'file') {
      files.push(n);
      return;
    }
    if (!n.children || n.children.length === 0) emptyFolders += 1;
    else for (const c of n.children) visit(c);
  };
  visit(row);
  index = { files, emptyFolders };
  indexes.set(row, index);
  return index;
}

/** Changed task ids kept for the folder aggregates to catch up with; past this they are rebuilt instead. */
const CHANGE_LOG_LIMIT = 100_000;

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

const toProgress = (k: KnownTask): RowProgress => ({ status: STATUS[k.status] ?? 'pending', progress: k.percentage / 100, speed: k.speed, error: k.error });

export class UploadPoller {
  private readonly watched = new Map<string, { row: UploadTaskNode; count: number }>();
  private readonly known = new Map<string, KnownTask>();
  /** Task ids whose known state changed, in order; `changeBase` is the position of its first entry. */
  private changeLog: string[] = [];
  private changeBase = 0;
  /** Folder rows' aggregates by row id, kept while the row is shown. */
  private readonly aggregates = new Map<string, RowAggregate>();
  /** Folder rows' byte rates by row id, kept while the row is shown. */
  private readonly meters = new Map<string, RateMeter>();
  /** The clock of the folders' rates (tests set their own). */
  clock: () => number = () => performance.now();
  private timer: ReturnType<typeof setInterval> | undefined;
  private soon: ReturnType<typeof setTimeout> | undefined;
  private running = false;
  private again = false;
  private lastTick = -Infinity;
  private ticks = 0;
  /** Where the rotation over the folder rows' tasks goes on at the next tick. */
  private cursor = 0;
  private listening = false;
  /** Tasks learned Completed so far, and that count when the rows were last looked through for missed ones. */
  private completedSince = 0;
  private checkedCompleted = 0;

  constructor(
    private readonly api = commands,
    private readonly runner: UploadTaskRunner = uploadTaskRunner,
    private readonly tracker: UploadTaskTracker = uploadTaskTracker,
    readonly interval = POLL_INTERVAL_MS,
  ) {}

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
      this.aggregates.delete(row.id);
      this.meters.delete(row.id);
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
    for (const id of taskIds) {
      const k = this.known.get(id);
      if (k && FINAL.has(k.status)) continue;
      this.setKnown(id, { percentage: 0, speed: 0, retryCount: 0, ...k, status: 'Paused' });
    }
    this.noteEvent(taskIds);
    const snap = snapshot();
    const paused = new Set(taskIds);
    const updates: [string, RowProgress][] = [];
    for (const node of snap.nodes()) {
      if (node.type === 'file' && node.taskId && paused.has(node.taskId)) updates.push([node.id, toProgress(this.known.get(node.taskId)!)]);
    }
    uploadEnv().app().setUploadProgressMany(updates);
    this.show([...this.watched.values()].map((e) => e.row), snap);
  }

  /** The state the poll keeps of `taskId` (tests and the benchmarks read it). */
  knownStatus(taskId: string): string | undefined {
    return this.known.get(taskId)?.status;
  }

  private listen(): void {
    if (this.listening) return;
    this.listening = true;
    this.tracker.onEvent((type, data) => this.onEvent(type, data));
  }

  private onEvent(type: string, data: Record<string, unknown>): void {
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
  private events = 0;
  private readonly lastEvent = new Map<string, number>();

  private noteEvent(ids: Iterable<string>): void {
    this.events += 1;
    for (const id of ids) this.lastEvent.set(id, this.events);
  }

  async tick(forced = false): Promise<void> {
    if (this.running) {
      if (forced) this.again = true;
      return;
    }
    this.running = true;
    this.lastTick = Date.now();
    this.ticks += 1;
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
          const asked = this.events;
          const answer = await this.api.getTasksBatch(ask);
          const got = new Set<string>();
          for (const t of Array.isArray(answer) ? answer : []) {
            got.add(t.id);
            // An event that came while the answer was on its way is newer than the answer.
            if ((this.lastEvent.get(t.id) ?? 0) > asked) continue;
            this.learn(t);
          }
          for (const id of ask) {
            if (!got.has(id)) {
              missing.add(id);
              this.deleteKnown(id);
            }
          }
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
      if (ok) this.catchMissedCompletions(this.rows(after), after);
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
      const k = this.known.get(f.taskId);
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
          const k = this.known.get(row.taskId);
          if (!k) continue;
          progress = { ...toProgress(k), speed: this.fileSpeed(row, k) };
        }
      } else if (row.type === 'folder') {
        progress = failed ? { status: 'error', progress: 0, speed: 0, error: FOLDER_POLL_ERROR } : this.folderProgress(row, snap.finished, snap.errors);
        if (snap.errors.has(row.id)) progress = { ...progress, status: 'error' };
        else if (progress.status === 'completed') done.push(row);
      } else progress = { status: 'error', error: 'unknown type', progress: 0, speed: 0 };
      updates.push([row.id, progress]);
    }
    uploadEnv().app().setUploadProgressMany(updates);
    for (const row of done) this.finishFolder(row, snap);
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

  /**
   * The aggregate of every file below the folder (the same as folder by folder; empty folders count
   * completed). Kept per row and brought up to date from the tasks that changed since the last time, so
   * a tick costs what changed, not the 20,000 files of a big folder.
   */
  private folderProgress(row: UploadTaskNode, registered: Registered, errors: ReadonlySet<string> = new Set()): RowProgress {
    const index = indexOf(row);
    let agg = this.aggregates.get(row.id);
    if (agg && agg.applied >= this.changeBase) {
      for (let i = agg.applied - this.changeBase; i < this.changeLog.length; i += 1) {
        for (const at of agg.at.get(this.changeLog[i]) ?? []) applyFile(agg, agg.files[at], at, this.known, registered);
      }
      if (agg.files !== index.files && !rebase(agg, index.files, this.known, registered)) agg = undefined;
    } else agg = undefined;
    if (!agg) {
      agg = buildAggregate(index.files, this.known, registered);
      if (this.watched.has(row.id)) this.aggregates.set(row.id, agg);
    }
    agg.applied = this.changeBase + this.changeLog.length;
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
    if (this.runner.isHeld(row.id)) {
      counts.paused += counts.pending;
      counts.pending = 0;
    }
    const status = folderStatusOf(counts, entries);
    const progress = agg.sizes === 0 ? 1 : Math.min(1, Math.max(0, agg.done / agg.sizes));
    // Only what moved while the page looked makes the speed, not what a restored row held already.
    const speed = this.folderSpeed(row.id, agg.done - agg.unseen);
    return { status, progress, speed: status === 'uploading' ? speed : 0, ...(counts.error > 0 ? { failed: counts.error } : {}) };
  }

  /**
   * The bytes a file row's task moved per second over the last seconds, as the page saw its progress
   * grow: the first look is the start (a row restored half done has moved nothing yet), and once every
   * byte is sent (the store completing the upload) it is 0; the core's own speed figure is not used.
   */
  private fileSpeed(row: UploadTaskNode, k: KnownTask): number {
    let meter = this.meters.get(row.id);
    if (k.status !== 'Uploading') {
      meter?.reset();
      return 0;
    }
    if (!meter) {
      if (!this.watched.has(row.id)) return 0;
      meter = new RateMeter(FOLDER_SPEED_WINDOW_MS, this.clock);
      this.meters.set(row.id, meter);
    }
    meter.add(((row.size || 0) * k.percentage) / 100);
    // Every byte is sent: the store completes the upload and nothing moves any more.
    if (k.percentage >= 100) return 0;
    return Math.max(0, meter.rate() ?? 0);
  }

  /** The bytes the folder moved per second over the last seconds (files finish between two looks). */
  private folderSpeed(rowId: string, done: number): number {
    let meter = this.meters.get(rowId);
    if (!meter) {
      if (!this.watched.has(rowId)) return 0;
      meter = new RateMeter(FOLDER_SPEED_WINDOW_MS, this.clock);
      this.meters.set(rowId, meter);
    }
    meter.add(done);
    return Math.max(0, meter.rate() ?? 0);
  }

  private finishFolder(row: UploadTaskNode, snap: Snapshot): void {
    if (snap.finished.has(row.id) || uploadFinishedById(ts()).has(row.id)) return;
    const { files } = indexOf(row);
    if (files.some((f) => snap.errors.has(f.id))) {
      console.log('文件夹不能标记为上传成功:', row.id);
      return;
    }
    // Finished only once every file is registered, so no completion is left behind when polling stops.
    if (files.some((f) => !snap.finished.has(f.id))) return;
    ts().addUploadFinishedInfos([{ id: row.id, finishedTime: Date.now(), totalLength: row.size }]);
    console.log('文件夹上传完成:', row.id);
  }

  /**
   * A task known Completed since an earlier tick that is still neither followed nor registered missed
   * its completion (the page was reloaded or the program restarted): registered from here, a bounded
   * number per tick.
   */
  private catchMissedCompletions(rows: UploadTaskNode[], snap: Snapshot): void {
    if (this.completedSince === this.checkedCompleted) return;
    // Before the account is known a registration would be refused as another account's.
    if (!uploadEnv().owner()) return;
    this.checkedCompleted = this.completedSince;
    let started = 0;
    for (const row of rows) {
      for (const f of row.type === 'file' ? [row] : indexOf(row).files) {
        if (started >= MISSED_PER_TICK) {
          this.checkedCompleted = -1;
          return;
        }
        const k = f.taskId ? this.known.get(f.taskId) : undefined;
        if (!k || k.status !== 'Completed' || k.completedAt === undefined) continue;
        if (k.completedAt >= this.ticks) {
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

export const uploadPoller = new UploadPoller();
