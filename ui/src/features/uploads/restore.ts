// The upload rows kept from an earlier run. Their tasks are followed again, so each one the core runs to
// the end is registered once; a task that ended while no run followed it is read once and settled the
// same way. Files that never reached the core (a quit or a crash cut their folder's walk or their queue)
// are handed to it now, row by row in the rows' order, as the cut walk would have. The lists are written
// now and then, so a crash may come after a file's registration and before its record was written: a
// file whose task had completed (a single file or one of a folder) is first looked for in its cloud
// folder's listing.
import { commands, type TaskInfo, type TaskStatus, type UploadTaskRecord } from '../../platform/commands';
import { transferStore, uploadFilesOf, uploadFinishedById, walkUploadNodes, type UploadTaskNode } from '../../stores/transferStore';
import { errorToText } from './keys';
import { parentCloudIdOf } from './nodeIndex';
import { uploadTaskRunner, type UploadTaskRunner } from './runner';
import { uploadEnv } from './env';
import { uploadTaskTracker, type UploadTaskTracker } from './tracker';

/** Task ids per "get_tasks_batch" of the start-up read. */
const READ_BATCH = 500;

/** Statuses of the tasks a file without a task id may own (a cancelled task is never taken). */
const OWNABLE: TaskStatus[] = ['Pending', 'Queued', 'Uploading', 'Paused', 'Completed', 'Failed'];

/** The core's tasks with their request metadata, else (a read failed) without it. */
async function coreTasks(api: typeof commands): Promise<(TaskInfo | UploadTaskRecord)[]> {
  try {
    const lists = await Promise.all(OWNABLE.map((status) => api.getTasksByStatusFast(status)));
    return lists.flatMap((list) => (Array.isArray(list) ? list : []));
  } catch (error) {
    console.error('Failed to read the tasks by status, reading them without their metadata:', errorToText(error));
  }
  const all = await api.getAllTasks();
  return Array.isArray(all) ? all : [];
}

/**
 * The core's tasks of the files of `rows` that the lists hold without a task id (`unstarted`), by file id:
 * the lists are written now and then, so the core may have made a task whose id was not written before
 * the end. A task whose request named the file's id is taken first (a row is written before its first
 * task is made, so even a row that names no task finds its tasks); else a task of the same path that no
 * node of the lists names and that is not older than the first task its row names (the oldest first,
 * files in list order).
 */
async function tasksOfUnstarted(rows: UploadTaskNode[], unstarted: ReadonlySet<string>, api: typeof commands): Promise<Map<string, string>> {
  const adopted = new Map<string, string>();
  if (unstarted.size === 0) return adopted;
  let all: (TaskInfo | UploadTaskRecord)[];
  try {
    all = await coreTasks(api);
  } catch (error) {
    console.error('Failed to read the tasks of files without a task id:', errorToText(error));
    return adopted;
  }
  const created = new Map(all.map((t) => [t.id, Date.parse(t.created_at)]));
  const named = new Set<string>();
  const nodes = new Set<string>();
  for (const n of walkUploadNodes(transferStore.getState().uploadTasks)) {
    nodes.add(n.id);
    if (n.taskId) named.add(n.taskId);
  }
  const fileIdOf = (t: TaskInfo | UploadTaskRecord) => ('metadata' in t ? t.metadata?.file_id : undefined);
  const open = all.filter((t) => !named.has(t.id) && t.status !== 'Cancelled');
  open.sort((a, b) => Date.parse(a.created_at) - Date.parse(b.created_at));
  // A task made for a node of the lists is that node's; the others can be matched by path.
  const byFile = new Map<string, TaskInfo | UploadTaskRecord>();
  const byPath = new Map<string, (TaskInfo | UploadTaskRecord)[]>();
  for (const t of open) {
    const fileId = fileIdOf(t);
    if (fileId === undefined || !nodes.has(fileId)) {
      byPath.set(t.file_path, [...(byPath.get(t.file_path) ?? []), t]);
      continue;
    }
    // The oldest, unless it failed and a later one did not.
    const seen = byFile.get(fileId);
    if (!seen || (seen.status === 'Failed' && t.status !== 'Failed')) byFile.set(fileId, t);
  }
  for (const row of rows) {
    const files = uploadFilesOf(row);
    const since = files.reduce((first, f) => Math.min(first, (f.taskId && created.get(f.taskId)) || Infinity), Infinity);
    for (const f of files) {
      if (!unstarted.has(f.id)) continue;
      const own = byFile.get(f.id);
      if (own) {
        adopted.set(f.id, own.id);
        continue;
      }
      const list = byPath.get(f.path) ?? [];
      const at = list.findIndex((t) => !(Date.parse(t.created_at) < since));
      if (at >= 0) adopted.set(f.id, list.splice(at, 1)[0].id);
    }
  }
  return adopted;
}

/** Assets per listing call, as the library pages them. */
const LIST_PAGE = 500;

interface ListedAsset {
  id?: number | string;
  name?: string;
  extension?: string;
  size?: number;
  folderIds?: unknown;
}

/** The key of the space's root in the listings of restored uploads. */
const ROOT = 'root';

const assetKey = (name: string | undefined, extension: string | undefined, size: number | undefined) => `${name ?? ''}\u0000${extension ?? ''}\u0000${size ?? 0}`;

/**
 * Every asset the service lists directly in cloud folder `folderId`; for the root (`ROOT`), the files
 * listed outside every folder (a listing of the root may hold the whole space: an asset that names
 * another folder is left out).
 */
async function listFolder(folderId: string): Promise<ListedAsset[]> {
  const root = folderId === ROOT;
  const listed: ListedAsset[] = [];
  for (;;) {
    const startPoint = listed.length;
    const body = { folderIds: root ? [] : [Number(folderId)], filterFlag: false, tagOrAnd: false, unclassified: false, startPoint, endPoint: startPoint + LIST_PAGE };
    const page = await uploadEnv().service.post<{ assets?: ListedAsset[]; totalCount?: number } | null>('/velkor-material/assets', body);
    const assets = Array.isArray(page?.assets) ? page.assets : [];
    listed.push(...assets);
    if (assets.length === 0 || listed.length >= (page?.totalCount ?? 0)) break;
  }
  if (!root) return listed;
  const atRoot = (a: ListedAsset) => !Array.isArray(a.folderIds) || a.folderIds.every((id) => Number(id) === 0);
  return listed.filter(atRoot);
}

/**
 * Of `files` (with tasks, no record; single-file rows and files of folder rows alike), those their cloud
 * folder (the space's root for a single file uploaded there) already lists under the same name,
 * extension and size, with the asset's id; each listed asset stands for one file. A folder that cannot
 * be listed leaves its files to be registered.
 */
async function alreadyListed(files: UploadTaskNode[], singles: ReadonlySet<string>): Promise<Map<string, string | undefined>> {
  const found = new Map<string, string | undefined>();
  const byFolder = new Map<string, UploadTaskNode[]>();
  for (const f of files) {
    const parent = parentCloudIdOf(f.id);
    const folderId = parent === undefined && singles.has(f.id) ? ROOT : parent;
    if (folderId === undefined || (folderId !== ROOT && !/^\d+$/.test(folderId))) continue;
    byFolder.set(folderId, [...(byFolder.get(folderId) ?? []), f]);
  }
  for (const [folderId, inFolder] of byFolder) {
    let assets: ListedAsset[];
    try {
      assets = await listFolder(folderId);
    } catch (error) {
      console.error('Failed to list the folder of restored uploads:', folderId, errorToText(error));
      continue;
    }
    const left = new Map<string, (number | string | undefined)[]>();
    for (const a of assets) {
      const key = assetKey(a.name, a.extension || undefined, a.size);
      left.set(key, [...(left.get(key) ?? []), a.id]);
    }
    for (const f of inFolder) {
      const ids = left.get(assetKey(f.name, f.extension, f.size));
      if (!ids || ids.length === 0) continue;
      const id = ids.shift();
      found.set(f.id, id === undefined || id === null ? undefined : String(id));
    }
  }
  return found;
}

/**
 * Follows the tasks of the unfinished rows of `rowIds` (the rows loaded at start; rows this run added are
 * followed by their own upload) again, then goes on with the files that never reached the core; answers
 * how many tasks were followed and how many files were handed to the core.
 */
export async function followRestoredRows(
  rowIds: ReadonlySet<string>,
  runner: UploadTaskRunner = uploadTaskRunner,
  tracker: UploadTaskTracker = uploadTaskTracker,
  api = commands,
): Promise<{ followed: number; continued: number }> {
  runner.flush();
  const s = transferStore.getState();
  const finished = uploadFinishedById(s);
  const errors = new Set(s.uploadError.map((e) => e.id));
  const openIds = s.uploadTasks.filter((row) => rowIds.has(row.id) && !finished.has(row.id)).map((row) => row.id);
  // A batch left running by the earlier run holds its open folder rows.
  if (s.totalUploadTasks > 0) for (const row of s.uploadTasks) if (row.type === 'folder' && rowIds.has(row.id) && !finished.has(row.id)) runner.inBatch.add(row.id);
  // A file (of a folder row or a single-file row) may have been registered just before the end though the
  // lists have no record of it (a core killed before it stored the completion even runs its task again):
  // from now on, however its completion comes, the listing of its cloud folder as it is at this start is
  // looked at first. The folders are listed once the cut walk's folders are known.
  let resolveListing: (found: Promise<Map<string, string | undefined>>) => void = () => {};
  const openSet = new Set(openIds);
  runner.expectListed(
    new Set(s.uploadTasks.filter((row) => openSet.has(row.id)).flatMap((row) => uploadFilesOf(row).map((f) => f.id))),
    new Promise((resolve) => (resolveListing = resolve)),
  );
  // The stored rows (read again once adopted task ids are written to them) and their open files.
  const openRows = () => {
    const byId = new Map(transferStore.getState().uploadTasks.map((row) => [row.id, row]));
    return openIds.map((id) => byId.get(id)).filter((row): row is UploadTaskNode => row !== undefined);
  };
  const filesOf = (rows: UploadTaskNode[]) => rows.flatMap((row) => uploadFilesOf(row).filter((f) => !finished.has(f.id) && !errors.has(f.id)));
  /** Rows handed to a continued walk (which ends their walk itself). */
  const continued = new Set<string>();
  try {
    return await settle();
  } finally {
    // Nothing is held for ever when the start fails before the folders are listed.
    resolveListing(Promise.resolve(new Map()));
  }

  async function settle(): Promise<{ followed: number; continued: number }> {
    // Rows with files still to hand to the core are walks from now on: a Pause while the start reads the
    // core and the cloud holds what the continued walk has not reached.
    const walks = openRows().filter((row) => filesOf([row]).some((f) => !f.taskId));
    for (const row of walks) runner.startWalk(row.id);
    try {
      return await hand();
    } finally {
      // Rows with nothing left to hand over (their files' tasks were found) are walks no longer.
      for (const row of walks) if (!continued.has(row.id)) runner.forget(row);
    }
  }

  async function hand(): Promise<{ followed: number; continued: number }> {
    const adopted = await tasksOfUnstarted(openRows(), new Set(filesOf(openRows()).filter((f) => !f.taskId).map((f) => f.id)), api);
    if (adopted.size > 0) runner.adoptTasks(adopted);
    // The cloud folders of the open files first (those the cut walk made without recording them are found),
    // so that each file is registered in its folder.
    for (const row of openRows()) {
      if (row.type !== 'folder') continue;
      try {
        await runner.continueWalk(row, new Set(filesOf([row]).map((f) => f.id)), false);
      } catch (error) {
        console.error('Folder upload stopped:', errorToText(error));
      }
    }
    const rows = openRows();
    const open = filesOf(rows);
    const singles = new Set(rows.filter((row) => row.type === 'file').map((row) => row.id));
    const listing = alreadyListed(
      open.filter((f) => f.taskId),
      singles,
    ).catch((error: unknown) => {
      console.error('Failed to list the folders of restored uploads:', errorToText(error));
      return new Map<string, string | undefined>();
    });
    resolveListing(listing);
    const ids: string[] = [];
    for (const f of open) {
      if (!f.taskId || tracker.isFollowing(f.taskId)) continue;
      tracker.startProgressMonitoring(f.taskId, runner.callbacksFor(f.id));
      ids.push(f.taskId);
    }
    // Events from now on end the tasks; those that ended before are read here (either way, once).
    for (let i = 0; i < ids.length; i += READ_BATCH) {
      try {
        const tasks = await api.getTasksBatch(ids.slice(i, i + READ_BATCH));
        for (const t of Array.isArray(tasks) ? tasks : []) {
          if (t.status === 'Completed') tracker.completeFollowed(t.id);
          else if (t.status === 'Failed') tracker.failFollowed(t.id, t.error || 'Task failed');
          else if (t.status === 'Cancelled') tracker.failFollowed(t.id, 'Task cancelled');
        }
      } catch (error) {
        console.error('Failed to read restored upload tasks:', errorToText(error));
      }
    }
    const listed = await listing;
    const failed = new Set(transferStore.getState().uploadError.map((e) => e.id));
    const pending = new Set(open.filter((f) => !f.taskId && !failed.has(f.id)).map((f) => f.id));
    if (ids.length > 0 || pending.size > 0) {
      console.log('Restored upload rows: following', ids.length, 'tasks,', adopted.size, 'of them found again by file id or path,', listed.size, 'listed by the service;', pending.size, 'files to hand to the core');
    }
    for (const row of openRows()) {
      if (!uploadFilesOf(row).some((f) => pending.has(f.id))) continue;
      continued.add(row.id);
      try {
        await runner.continueWalk(row, pending, true);
      } catch (error) {
        console.error('Folder upload stopped:', errorToText(error));
      }
    }
    return { followed: ids.length, continued: pending.size };
  }
}
