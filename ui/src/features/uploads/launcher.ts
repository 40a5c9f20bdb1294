// `UploadLauncher`: local files and folders to rows of the upload list and tasks of the core. The
// interface never reads file contents; it lists directories and asks for sizes.
import { fs, path as shellPath, type DirEntry, type FileStat } from '../../platform/shell';
import { failureText, IpcError } from '../../platform/transport';
import { transferStore, uploadFilesOf, type UploadTaskNode } from '../../stores/transferStore';
import { transferSelectionStore } from '../../stores/transferSelectionStore';
import { uploadEnv } from './env';
import { errorToText, randomFileName, UploadFileItem } from './keys';
import { uploadTaskRunner, type UploadTaskRunner } from './runner';
import { FOLDER_CREATE_ERROR, UploadCancelled } from './taskCreation';
import { writeRowsNow } from './walk';
import { yieldToPage } from './walkPace';

export const INVALID_DIR_ERROR = '无效的目录路径';
const EXCLUDED = new Set(['.DS_Store']);

const ts = () => transferStore.getState();

/** Name without "." + extension at its end. */
function stripExtension(base: string, ext: string | undefined): string {
  return ext && base.endsWith(`.${ext}`) ? base.slice(0, -(ext.length + 1)) : base;
}

/** Main-thread time the walk takes before the page gets a turn (a listing may hold 20,000 entries). */
const WALK_SLICE_MS = 8;

let sliceStart = 0;
/**
 * Work that follows itself without a pause when the shell answers at once (the fake bridge) gives the
 * page a turn after each slice of main-thread time.
 */
async function pace(): Promise<void> {
  if (performance.now() - sliceStart < WALK_SLICE_MS) return;
  await yieldToPage();
  sliceStart = performance.now();
}

/** Size reads in flight at once when files are chosen or dropped: the shell refuses floods of requests. */
export const STAT_CONCURRENCY = 16;
/** Chosen files are listed in batches of this many: one write of the lists per batch. */
export const LIST_BATCH = 250;
/**
 * From this many chosen paths in one folder, their statuses come from one listing of the folder (with
 * sizes) instead of a call per path: a call costs a round trip through the shell, 5,000 of them seconds.
 */
export const LISTING_FROM = 32;

export type StatOutcome = { ok: true; stat: FileStat } | { ok: false; error: string };

/** The text of a failed shell call without the operation's name. */
const shellErrorText = (error: unknown) => (error instanceof IpcError ? failureText(error.value) : errorToText(error));

/** The folder and the entry name of an absolute path; none when the name is empty, "." or "..". */
function splitPath(p: string): { dir: string; name: string } | undefined {
  const slash = p.lastIndexOf('/');
  if (slash < 0) return undefined;
  const name = p.slice(slash + 1);
  if (name === '' || name === '.' || name === '..') return undefined;
  return { dir: slash === 0 ? '/' : p.slice(0, slash), name };
}

/**
 * The statuses of paths that share a folder with at least `LISTING_FROM` of the others, read from one
 * listing of that folder (entries are described as they are, links not followed, as `fs.stat` does).
 * A path the listing does not answer (gone, a name that is not UTF-8, a listing that failed) is left out,
 * for its own status call to answer.
 */
export async function listingOutcomes(paths: string[]): Promise<Map<string, StatOutcome>> {
  const byDir = new Map<string, { path: string; name: string }[]>();
  for (const p of paths) {
    const parts = splitPath(p);
    if (!parts) continue;
    let group = byDir.get(parts.dir);
    if (!group) byDir.set(parts.dir, (group = []));
    group.push({ path: p, name: parts.name });
  }
  const out = new Map<string, StatOutcome>();
  const dirs = [...byDir].filter(([, group]) => group.length >= LISTING_FROM);
  await mapBounded(dirs, STAT_CONCURRENCY, async ([dir, group]) => {
    let entries: DirEntry[];
    try {
      entries = await fs.readDir(dir, { withSizes: true });
    } catch {
      return;
    }
    const byName = new Map(entries.map((e) => [e.name, e]));
    for (const { path: p, name } of group) {
      const e = byName.get(name);
      // A regular file without its size (a shell that does not give it) is asked on its own.
      if (!e || (e.isFile && typeof e.size !== 'number')) continue;
      out.set(p, { ok: true, stat: { size: e.isFile ? e.size! : 0, isDirectory: e.isDirectory, isFile: e.isFile, isSymlink: e.isSymlink, mtime: null } });
    }
  });
  return out;
}

/** The status of every path, one call each, at most `limit` asked at once; a failure carries its text. */
export async function statEach(paths: string[], limit = STAT_CONCURRENCY): Promise<StatOutcome[]> {
  return mapBounded(paths, limit, (p) =>
    fs.stat(p).then(
      (stat): StatOutcome => ({ ok: true, stat }),
      (error: unknown): StatOutcome => ({ ok: false, error: shellErrorText(error) }),
    ),
  );
}

/** The status of every path: from the listing of a folder many of them share, else asked one by one. */
export async function statAll(paths: string[]): Promise<StatOutcome[]> {
  const listed = await listingOutcomes(paths);
  const rest = paths.filter((p) => !listed.has(p));
  const asked = await statEach(rest);
  rest.forEach((p, i) => listed.set(p, asked[i]));
  return paths.map((p) => listed.get(p)!);
}

/**
 * `work` of each item, at most `limit` running at once; results in the items' order. When the answers
 * come at once (the fake bridge) the page still gets a turn after each slice of main-thread time.
 */
export async function mapBounded<T, R>(items: T[], limit: number, work: (item: T, index: number) => Promise<R>): Promise<R[]> {
  const out = new Array<R>(items.length);
  let next = 0;
  const lane = async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await work(items[i], i);
      await pace();
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, lane));
  return out;
}

export const NOT_A_FILE_ERROR = 'Not a regular file';
export const SYMLINK_ERROR = 'Symbolic links are not uploaded';

/**
 * The node of one chosen file (id: 32 random characters), named and given its extension from the path
 * itself (the shell's rule, so no call per file). A file whose status cannot be read, or that is not a
 * regular file, gets size 0 and the reason in `error`: it is listed with it, not dropped.
 */
export function fileNodeOf(p: string, outcome: StatOutcome): { node: UploadTaskNode; error?: string } {
  const base = p.replace(/\/+$/, '').split('/').pop() ?? '';
  const ext = extensionOfName(base);
  const node: UploadTaskNode = { id: randomFileName(), type: 'file', name: stripExtension(base, ext), path: p, size: 0, ...(ext ? { extension: ext } : {}) };
  if (!outcome.ok) return { node, error: outcome.error };
  // Symbolic links (stat does not follow them) and special files are not uploaded.
  if (!outcome.stat.isFile) return { node, error: outcome.stat.isSymlink ? SYMLINK_ERROR : NOT_A_FILE_ERROR };
  node.size = outcome.stat.size;
  return { node };
}

/** A walked tree and the entries of it that could not be read (the top's own id when it could not be listed). */
export interface WalkedTree {
  tree: UploadTaskNode;
  unreadable: UnreadableEntry[];
}
export interface UnreadableEntry {
  id: string;
  error: string;
}

/**
 * The local tree of a folder, depth first in listing order. ".DS_Store" and symbolic links are skipped.
 * An entry that cannot be read (a folder that cannot be listed, a file whose size cannot be asked) is
 * listed as a file of size 0 with its error in `unreadable`, and the walk goes on with the rest.
 */
export async function dirPathToFileTreeNode(p: string): Promise<WalkedTree> {
  const name = await shellPath.basename(p).catch(() => '');
  if (!name) {
    console.error(INVALID_DIR_ERROR, p);
    throw new Error(INVALID_DIR_ERROR);
  }
  const top: UploadTaskNode = { id: crypto.randomUUID(), name, type: 'folder', path: p, size: 0, children: [] };
  const unreadable: UnreadableEntry[] = [];
  try {
    await walk(top, { start: performance.now() }, unreadable);
  } catch (error) {
    console.error('读取目录失败:', p, shellErrorText(error));
    unreadable.push({ id: top.id, error: shellErrorText(error) });
  }
  return { tree: top, unreadable };
}

/** The shell's extension of a base name: after the last dot, none for a leading dot or dots only. */
export function extensionOfName(base: string): string | undefined {
  const dot = base.lastIndexOf('.');
  if (dot <= 0 || /^\.+$/.test(base)) return undefined;
  return base.slice(dot + 1) || undefined;
}

const joinPath = (dir: string, name: string) => `${dir.replace(/\/+$/, '')}/${name}`;

/**
 * One listing per folder: the shell answers the sizes of its regular files with it. Fails only when
 * `dir` itself cannot be listed; an entry below it that cannot be read is listed failed.
 */
async function walk(dir: UploadTaskNode, slice: { start: number }, unreadable: UnreadableEntry[]): Promise<void> {
  const entries = await fs.readDir(dir.path, { withSizes: true });
  const failed = (name: string, child: string, error: unknown) => {
    const ext = extensionOfName(name);
    const node: UploadTaskNode = { id: crypto.randomUUID(), type: 'file', name: stripExtension(name, ext), path: child, size: 0, ...(ext ? { extension: ext } : {}) };
    dir.children!.push(node);
    unreadable.push({ id: node.id, error: shellErrorText(error) });
    console.error('Failed to read:', child, shellErrorText(error));
  };
  for (const entry of entries) {
    if (performance.now() - slice.start >= WALK_SLICE_MS) {
      await yieldToPage();
      slice.start = performance.now();
    }
    if (EXCLUDED.has(entry.name)) continue;
    const child = joinPath(dir.path, entry.name);
    if (entry.isSymlink) {
      console.warn('Skipped symbolic link:', child);
      continue;
    }
    if (entry.isDirectory) {
      const node: UploadTaskNode = { id: crypto.randomUUID(), name: entry.name, type: 'folder', path: child, size: 0, children: [] };
      try {
        await walk(node, slice, unreadable);
      } catch (error) {
        failed(entry.name, child, error);
        continue;
      }
      dir.children!.push(node);
      dir.size += node.size;
    } else if (entry.isFile) {
      let size: number;
      try {
        size = typeof entry.size === 'number' ? entry.size : (await fs.stat(child)).size;
      } catch (error) {
        failed(entry.name, child, error);
        continue;
      }
      const ext = extensionOfName(entry.name);
      const node: UploadTaskNode = { id: crypto.randomUUID(), type: 'file', name: stripExtension(entry.name, ext), path: child, size, ...(ext ? { extension: ext } : {}) };
      dir.size += node.size;
      dir.children!.push(node);
    } else {
      console.warn('Skipped, not a regular file:', child);
    }
  }
}

export class UploadLauncher {
  constructor(private readonly runner: UploadTaskRunner = uploadTaskRunner) {}

  /** One local file; resolves when it is listed and its task creation is queued. */
  async uploadFile(p: string, folderId?: string): Promise<void> {
    await this.uploadFiles([p], folderId);
  }

  /**
   * Chosen or dropped files: their sizes read from the listing of a folder many of them share, else
   * asked a few at a time (`known` holds statuses already read),
   * listed in batches (one write of the lists and of the progress map each), then each file's task
   * creation queued (at most three run at once). A file whose size cannot be read is
   * listed with its error and gets no task. Resolves when every file is listed and queued.
   */
  async uploadFiles(paths: string[], folderId?: string, known?: ReadonlyMap<string, StatOutcome>): Promise<void> {
    const owner = uploadEnv().owner();
    const listed: UploadTaskNode[] = [];
    // Folders many files share are listed once for all batches; the other paths are asked per batch.
    const read = await listingOutcomes(known ? paths.filter((p) => !known.has(p)) : paths);
    for (let at = 0; at < paths.length; at += LIST_BATCH) {
      const batch = paths.slice(at, at + LIST_BATCH);
      const unknown = batch.filter((p) => !known?.has(p) && !read.has(p));
      (await statEach(unknown)).forEach((o, i) => read.set(unknown[i], o));
      const made = batch.map((p) => fileNodeOf(p, known?.get(p) ?? read.get(p)!));
      for (const { node } of made) {
        if (folderId !== undefined) node.remoteFolderId = folderId;
        if (owner) node.owner = owner;
      }
      const failed = made.filter((m) => m.error !== undefined);
      for (const m of failed) console.error('Failed to read file size:', m.node.path, m.error);
      uploadEnv()
        .app()
        .setUploadProgressMany(made.map(({ node, error }) => [node.id, error === undefined ? { status: 'pending' } : { status: 'error', progress: 0, speed: 0, error }]));
      const state = ts();
      transferStore.setState({
        uploadTasks: [...state.uploadTasks, ...made.map((m) => m.node)],
        ...(failed.length > 0 ? { uploadError: [...state.uploadError, ...failed.map((m) => ({ id: m.node.id, message: m.error! }))] } : {}),
      });
      for (const { node, error } of made) if (error === undefined) listed.push(node);
      // For the benches: how many of this call's rows are listed.
      performance.mark('upload-files-listed', { detail: { listed: Math.min(at + LIST_BATCH, paths.length), of: paths.length } });
      if (at + LIST_BATCH < paths.length) await yieldToPage();
    }
    // Every row is shown before the first creation competes with the listing for the page and the shell.
    if (listed.length > 0) await writeRowsNow();
    for (const node of listed) {
      this.queueFile(node, folderId);
      await pace();
    }
  }

  private queueFile(node: UploadTaskNode, folderId: string | undefined): void {
    const item = UploadFileItem.fromFileNodeTree(node);
    void transferSelectionStore
      .getState()
      .addQueueItem(async () => {
        // Paused before its turn: queued again at its resume, leaving the queue to the others.
        if (this.runner.deferWhileHeld(node.id, () => this.queueFile(node, folderId))) return;
        await pace();
        try {
          // The task id reaches the stored row with the next write of ids, not one copy of the lists each.
          const taskId = await this.runner.uploadFile(item, folderId, {}, item.id, true);
          if (taskId && this.runner.isHeld(node.id)) await this.runner.pauseNew(taskId);
        } finally {
          this.runner.flushSoon();
        }
      })
      .catch((error: unknown) => {
        if (!(error instanceof UploadCancelled)) console.error('Failed to start upload:', errorToText(error));
      });
  }

  /**
   * Local folders into one cloud folder, strictly one after the other. Folders are created before their
   * contents (pre-order). When a folder cannot be created, every file not yet handed to the core is
   * marked failed, so no row waits for ever.
   */
  async batchUploadDir(paths: string[], folderId?: string): Promise<void> {
    const target = folderId ?? '0';
    const trees: UploadTaskNode[] = [];
    const empty: UploadTaskNode[] = [];
    const owner = uploadEnv().owner();
    let total = 0;
    for (const p of paths) {
      let tree: UploadTaskNode;
      let unreadable: UnreadableEntry[];
      try {
        ({ tree, unreadable } = await dirPathToFileTreeNode(p));
      } catch (error) {
        // Trees listed before the bad path stay listed; none of them was counted or handed to the core.
        this.runner.failUnstarted(trees.concat(empty), errorToText(error), false);
        for (const t of trees.concat(empty)) this.runner.forget(t);
        throw error;
      }
      if (folderId !== undefined) tree.remoteFolderId = target;
      if (owner) tree.owner = owner;
      const files = uploadFilesOf(tree);
      // Rows without progress read pending, so no entry per file is written (20,000 for a big folder).
      await yieldToPage();
      ts().addUploadTask(tree);
      total += files.length;
      if (unreadable.some((u) => u.id === tree.id)) {
        // Nothing of it could be listed: the row ends failed at once, nothing is made in the cloud.
        this.markFolderFailed(tree, unreadable[0].error);
        continue;
      }
      this.runner.startWalk(tree.id);
      // Entries that cannot be read are files of the row that ended failed, counted with the batch.
      this.runner.failEntries(unreadable);
      (files.length === 0 ? empty : trees).push(tree);
    }
    ts().totalUploadTasksPlus(total);
    for (const t of trees) this.runner.inBatch.add(t.id);
    await writeRowsNow();
    // A tree that fails or is cancelled leaves the others to go on; only a failed folder creation in a
    // tree with files ends the call, as its later trees would be created under a broken order.
    for (const tree of empty) {
      try {
        await this.createEmptyTree(tree, target, tree.id);
      } catch (error) {
        if (!(error instanceof UploadCancelled)) this.markFolderFailed(tree, errorToText(error) || FOLDER_CREATE_ERROR);
      } finally {
        this.runner.forget(tree);
      }
    }
    if (empty.length > 0) uploadEnv().refetchAssets();
    try {
      for (let i = 0; i < trees.length; i += 1) {
        try {
          await this.runner.uploadDirByFileTree(trees[i], target);
        } catch (error) {
          if (error instanceof UploadCancelled) {
            console.log('Folder upload cancelled:', trees[i].id);
            continue;
          }
          this.runner.failUnstarted(trees.slice(i), errorToText(error) || FOLDER_CREATE_ERROR, true);
          for (const t of trees.slice(i + 1)) this.runner.forget(t);
          throw error;
        } finally {
          this.runner.forget(trees[i]);
        }
      }
    } catch (error) {
      console.error('Folder upload stopped:', errorToText(error));
    }
  }

  /** A tree without files whose folders could not all be created: its row shows the failure. */
  private markFolderFailed(tree: UploadTaskNode, message: string): void {
    if (!ts().uploadTasks.some((r) => r.id === tree.id)) return;
    ts().setUploadError(tree.id, message);
    uploadEnv().app().setUploadProgress(tree.id, { status: 'error', progress: 0, speed: 0, error: message });
  }

  private async createEmptyTree(node: UploadTaskNode, parentId: string, rowId: string): Promise<void> {
    const id = await this.runner.createFolder(parentId, { id: node.id, name: node.name, hasChildren: false }, rowId);
    for (const child of node.children ?? []) await this.createEmptyTree(child, id, rowId);
  }
}

export const uploadLauncher = new UploadLauncher();
