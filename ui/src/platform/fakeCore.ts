// In-page stand-in for the core's upload commands and for the shell's file-system, path and dialog
// operations, installed on a FakeShell. Files live in a small in-memory tree; tasks move when the test
// says so (`step`, `complete`, `fail`) or on their own in `auto` mode. Events go out on "upload-event"
// in the core's envelope. With `persist`, tasks survive page loads, and `restart()` applies the core's
// start-up pass (a task cut under way is queued again, one the user paused becomes Failed).
import type { TaskInfo, TaskStatus } from './commands';
import { FakeFailure, type FakeShell } from './fakeTransport';

export type FakeEntry = { kind: 'file'; size: number } | { kind: 'dir' } | { kind: 'link' };

interface FakeTask extends TaskInfo {
  metadata: Record<string, string>;
  retried?: boolean;
}

const PERSIST_KEY = 'tessora-fake-core-tasks';
const MAX_RETRIES = 3;

const commandError = (type: string, message: string) => new FakeFailure({ type, message });

export class FakeCore {
  readonly entries = new Map<string, FakeEntry>();
  readonly tasks = new Map<string, FakeTask>();
  /** Answers of the next "shell.dialog.open" calls. */
  readonly dialogAnswers: (string[] | null)[] = [];
  private autoTimer: ReturnType<typeof setInterval> | undefined;

  constructor(
    private readonly shell: FakeShell,
    private readonly persist?: Storage,
  ) {
    const stored = persist?.getItem(PERSIST_KEY);
    if (stored) for (const t of JSON.parse(stored) as FakeTask[]) this.tasks.set(t.id, t);
    this.install();
  }

  /** Adds files (path → size), directories (path → 'dir') and links (path → 'link'), parents included. */
  addTree(spec: Record<string, number | 'dir' | 'link'>): this {
    for (const [p, v] of Object.entries(spec)) {
      const parts = p.split('/').filter(Boolean);
      for (let i = 1; i < parts.length; i += 1) {
        const dir = '/' + parts.slice(0, i).join('/');
        if (!this.entries.has(dir)) this.entries.set(dir, { kind: 'dir' });
      }
      this.entries.set(p, v === 'dir' ? { kind: 'dir' } : v === 'link' ? { kind: 'link' } : { kind: 'file', size: v });
    }
    return this;
  }

  task(id: string): FakeTask | undefined {
    return this.tasks.get(id);
  }

  taskByPath(filePath: string): FakeTask[] {
    return [...this.tasks.values()].filter((t) => t.file_path === filePath);
  }

  emit(type: string, data: Record<string, unknown>): void {
    this.shell.emit('upload-event', {
      metadata: { id: crypto.randomUUID(), timestamp: new Date().toISOString(), source: 'fake-core', version: '1' },
      event: { type, data },
    });
  }

  /** Moves a task to `percentage` (Uploading). */
  step(id: string, percentage: number, speed = 1024 * 1024): void {
    const t = this.mustTask(id);
    if (t.status !== 'Uploading') this.setStatus(t, 'Uploading');
    t.progress = { ...t.progress, percentage, speed };
    this.save();
  }

  complete(id: string, { events = true }: { events?: boolean } = {}): void {
    const t = this.mustTask(id);
    t.progress = { ...t.progress, percentage: 100, speed: 0 };
    this.setStatus(t, 'Completed', events);
    if (events) {
      if (t.retried) {
        const m = t.metadata;
        const v = (k: string) => m[k] ?? 'unknown';
        this.emit('RetryTaskCompleted', {
          taskId: t.id, fileId: v('file_id'), fileSize: t.file_size, parentId: v('parent_id'), originalName: v('original_name'),
          extension: v('extension'), originalPath: v('original_path'), ossName: v('oss_name'), remoteUrl: '', duration: 1, retryCount: t.retry_count,
        });
      } else this.emit('TaskCompleted', { taskId: t.id, remoteUrl: '', duration: 1 });
      this.emitStatus();
    }
  }

  fail(id: string, error = 'Network error: connection reset'): void {
    const t = this.mustTask(id);
    t.error = error;
    this.setStatus(t, 'Failed');
    if (t.retried) this.emit('RetryTaskFailed', { taskId: t.id, fileId: t.metadata.file_id ?? 'unknown', error, retryCount: t.retry_count });
    else this.emit('TaskFailed', { taskId: t.id, error, retryCount: t.retry_count });
    this.emitStatus();
  }

  /**
   * The core's start-up pass: a task the end cut under way (Uploading) is queued again and goes on from
   * its checkpoint; one the user paused reads Failed (Retry continues it); Pending and Queued stay queued.
   */
  restart(): void {
    for (const t of this.tasks.values()) {
      if (t.status === 'Uploading') {
        t.status = 'Queued';
        t.progress = { ...t.progress, speed: 0 };
      } else if (t.status === 'Paused') {
        t.status = 'Failed';
        t.error = 'Task interrupted by shutdown';
      }
    }
    this.save();
  }

  /** Every `ms`, each active task moves `stepPercent` on; a task at 100 completes. */
  auto(ms = 200, stepPercent = 25): void {
    this.stopAuto();
    this.autoTimer = setInterval(() => {
      for (const t of this.tasks.values()) {
        if (t.status === 'Pending' || t.status === 'Queued' || t.status === 'Uploading') {
          const next = Math.min(100, t.progress.percentage + stepPercent);
          if (next >= 100) this.complete(t.id);
          else this.step(t.id, next);
        }
      }
      this.emitStatus();
    }, ms);
  }

  stopAuto(): void {
    if (this.autoTimer !== undefined) clearInterval(this.autoTimer);
    this.autoTimer = undefined;
  }

  systemStatus() {
    const all = [...this.tasks.values()];
    const count = (...s: TaskStatus[]) => all.filter((t) => s.includes(t.status)).length;
    return {
      activeTasks: count('Uploading'),
      pendingTasks: count('Pending', 'Queued'),
      completedTasks: count('Completed'),
      failedTasks: count('Failed'),
      totalUploadSpeed: all.filter((t) => t.status === 'Uploading').reduce((s, t) => s + t.progress.speed, 0),
      memoryUsage: 0,
      uptimeSeconds: 1,
    };
  }

  emitStatus(): void {
    const s = this.systemStatus();
    this.emit('SystemStatusUpdated', { ...s, estimatedRemainingTime: s.activeTasks + s.pendingTasks > 0 ? 90 : undefined });
  }

  private mustTask(id: string): FakeTask {
    const t = this.tasks.get(id);
    if (!t) throw new Error(`no fake task ${id}`);
    return t;
  }

  private setStatus(t: FakeTask, status: TaskStatus, events = true): void {
    const old = t.status;
    t.status = status;
    t.updated_at = new Date().toISOString();
    this.save();
    if (events && old !== status) this.emit('TaskStatusChanged', { taskId: t.id, oldStatus: old, newStatus: status });
  }

  private save(): void {
    this.persist?.setItem(PERSIST_KEY, JSON.stringify([...this.tasks.values()]));
  }

  private entry(p: unknown): FakeEntry {
    const e = typeof p === 'string' ? this.entries.get(p) : undefined;
    if (!e) throw new FakeFailure(`No such file or directory: ${String(p)}`);
    return e;
  }

  private install(): void {
    const on = (name: string, h: (a: Record<string, unknown>) => unknown) => this.shell.on(name, h);
    const ids = (a: Record<string, unknown>) => (Array.isArray(a.taskIds) ? a.taskIds.map(String) : []);
    on('shell.dialog.open', () => (this.dialogAnswers.length > 0 ? this.dialogAnswers.shift()! : null));
    on('shell.fs.stat', (a) => {
      const e = this.entry(a.path);
      return { size: e.kind === 'file' ? e.size : 0, isDirectory: e.kind === 'dir', isFile: e.kind === 'file', isSymlink: e.kind === 'link', mtime: null };
    });
    on('shell.fs.exists', (a) => this.entries.has(String(a.path)) || this.shell.files.has(String(a.path)));
    on('shell.fs.readDir', (a) => {
      if (this.entry(a.path).kind !== 'dir') throw new FakeFailure(`Not a directory: ${String(a.path)}`);
      const prefix = `${String(a.path)}/`;
      return [...this.entries]
        .filter(([p]) => p.startsWith(prefix) && !p.slice(prefix.length).includes('/'))
        .map(([p, e]) => ({
          name: p.slice(prefix.length),
          isDirectory: e.kind === 'dir',
          isFile: e.kind === 'file',
          isSymlink: e.kind === 'link',
          ...(a.withSizes === true && e.kind === 'file' ? { size: e.size } : {}),
        }));
    });
    on('shell.path.join', (a) => (a.parts as string[]).join('/').replace(/\/+/g, '/'));
    on('shell.path.basename', (a) => String(a.path).replace(/\/+$/, '').split('/').pop() ?? '');
    on('shell.path.dirname', (a) => String(a.path).replace(/\/[^/]*$/, '') || '/');
    on('shell.path.extname', (a) => {
      const base = String(a.path).split('/').pop() ?? '';
      const dot = base.lastIndexOf('.');
      return dot > 0 ? base.slice(dot + 1) : '';
    });
    on('shell.path.downloadDir', () => '/home/user/Downloads');
    on('create_upload_task', (a) => {
      const r = (a.request ?? {}) as { file_path?: string; remote_path?: string; priority?: string; metadata?: Record<string, string> };
      const e = r.file_path ? this.entries.get(r.file_path) : undefined;
      if (!e || e.kind !== 'file') throw commandError('File', `File not found: ${String(r.file_path)}`);
      const now = new Date().toISOString();
      const t: FakeTask = {
        id: crypto.randomUUID(), file_path: r.file_path!, remote_path: String(r.remote_path), file_size: e.size, status: 'Pending',
        priority: (r.priority as TaskInfo['priority']) ?? 'Normal', progress: { percentage: 0, speed: 0 }, created_at: now, updated_at: now,
        error: null, retry_count: 0, metadata: { ...(r.metadata ?? {}) },
      };
      this.tasks.set(t.id, t);
      this.save();
      this.emit('TaskCreated', { taskId: t.id });
      return structuredClone(t);
    });
    on('get_task', (a) => {
      const t = this.tasks.get(String(a.taskId));
      if (!t) throw commandError('TaskNotFound', String(a.taskId));
      return structuredClone(t);
    });
    // As the core answers it: without the request's metadata.
    on('get_all_tasks', () => [...this.tasks.values()].map(({ metadata: _metadata, retried: _retried, ...t }) => structuredClone(t)));
    on('get_tasks_by_status_fast', (a) => [...this.tasks.values()].filter((t) => t.status === a.status).map(({ retried: _retried, ...t }) => structuredClone(t)));
    on('get_tasks_batch', (a) => ids(a).flatMap((id) => (this.tasks.has(id) ? [structuredClone(this.tasks.get(id)!)] : [])));
    on('pause_task', (a) => {
      const t = this.tasks.get(String(a.taskId));
      if (t && ['Pending', 'Queued', 'Uploading'].includes(t.status)) this.setStatus(t, 'Paused');
      return null;
    });
    on('resume_task', (a) => {
      const t = this.tasks.get(String(a.taskId));
      if (!t) throw commandError('TaskNotFound', String(a.taskId));
      if (t.status === 'Paused') this.setStatus(t, 'Pending');
      return null;
    });
    on('cancel_task', (a) => {
      const t = this.tasks.get(String(a.taskId));
      if (t && !['Completed', 'Cancelled'].includes(t.status)) {
        this.setStatus(t, 'Cancelled');
        this.emit('TaskCancelled', { taskId: t.id, reason: 'user' });
      }
      return null;
    });
    on('retry_task', (a) => {
      const t = this.tasks.get(String(a.taskId));
      if (!t) throw commandError('TaskNotFound', String(a.taskId));
      if (t.status === 'Failed' && t.retry_count < MAX_RETRIES) {
        t.retry_count += 1;
        t.retried = true;
        t.error = null;
        this.setStatus(t, 'Pending');
      }
      return null;
    });
    const batch = (a: Record<string, unknown>, act: (t: FakeTask) => void) => {
      const ok: string[] = [];
      for (const id of ids(a)) {
        const t = this.tasks.get(id);
        if (t) {
          act(t);
          ok.push(id);
        }
      }
      return { batch_id: crypto.randomUUID(), total_tasks: ok.length, successful_tasks: ok, failed_tasks: [] };
    };
    on('delete_upload_task', (a) => {
      const r = batch(a, (t) => this.tasks.delete(t.id));
      this.save();
      return r;
    });
    on('batch_pause_tasks', (a) => batch(a, (t) => ['Pending', 'Queued', 'Uploading'].includes(t.status) && this.setStatus(t, 'Paused')));
    on('batch_cancel_tasks', (a) =>
      batch(a, (t) => {
        if (['Completed', 'Cancelled'].includes(t.status)) return;
        this.setStatus(t, 'Cancelled');
        this.emit('TaskCancelled', { taskId: t.id, reason: 'user' });
      }),
    );
    on('batch_resume_tasks', (a) => batch(a, (t) => t.status === 'Paused' && this.setStatus(t, 'Pending')));
    on('get_system_status', () => this.systemStatus());
    on('cleanup_invalid_upload_tasks', () => ({ batch_id: 'cleanup', total_tasks: 0, successful_tasks: [], failed_tasks: [] }));
  }
}
