// Settles the download rows from the engine's own state, for the moments its notifications were lost
// (a closed socket, a space switch, an engine restart, a page reload): every unfinished download of the
// rows is asked of the engine in one batch; a complete one gets its finished record, a failed one its
// failure record. A download the engine no longer holds (it completed before the engine restarted, and
// a restored session keeps only unfinished downloads) counts as complete when its file is on disk whole:
// of the expected size and without the engine's control file beside it. Anything else is left as it is.
import type { Aria2DownloadManager } from '../engine/aria2DownloadManager';
import { engineNumber } from '../engine/status';
import { fileEntriesOf, isEngineGid, type DownloadFileEntry, type DownloadFinishedTaskInfo, type DownloadTaskEntry } from '../flow/types';

/** One entry of a folder listing, as far as the settling reads it. */
export interface ListedFile {
  name: string;
  isFile: boolean;
  size?: number;
}

export interface SettleTargets {
  /** The rows of the space the engine runs for. */
  rows: () => DownloadTaskEntry[];
  finished: () => DownloadFinishedTaskInfo[];
  /** Merges by gid. */
  addFinished: (infos: DownloadFinishedTaskInfo[]) => void;
  /** The files of a folder with their sizes; none when it cannot be read. */
  listDir: (dir: string) => Promise<ListedFile[] | undefined>;
  now?: () => number;
}

export interface Settled {
  completed: number;
  failed: number;
}

const STATUS_KEYS = ['status', 'totalLength', 'errorMessage'] as const;

const splitPath = (path: string): [string, string] => {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut < 0 ? ['', path] : [path.slice(0, cut) || path.slice(0, 1), path.slice(cut + 1)];
};

/** The unfinished file entries of the rows, one per gid. */
function unfinishedFiles(rows: DownloadTaskEntry[], finished: DownloadFinishedTaskInfo[]): DownloadFileEntry[] {
  const done = new Set(finished.map((i) => i.gid));
  const byGid = new Map<string, DownloadFileEntry>();
  for (const row of rows) {
    for (const f of fileEntriesOf(row)) if (isEngineGid(f.gid) && !done.has(f.gid) && !byGid.has(f.gid)) byGid.set(f.gid, f);
  }
  return [...byGid.values()];
}

/** The files among `files` that lie whole on disk; one listing per folder. */
async function wholeOnDisk(files: DownloadFileEntry[], listDir: SettleTargets['listDir']): Promise<DownloadFileEntry[]> {
  const byDir = new Map<string, { file: DownloadFileEntry; name: string }[]>();
  for (const file of files) {
    if (!file.path) continue;
    const [dir, name] = splitPath(file.path);
    if (!dir || !name) continue;
    byDir.set(dir, [...(byDir.get(dir) ?? []), { file, name }]);
  }
  const whole: DownloadFileEntry[] = [];
  for (const [dir, wanted] of byDir) {
    const listing = await listDir(dir).catch(() => undefined);
    if (!listing) continue;
    const sizes = new Map(listing.filter((e) => e.isFile).map((e) => [e.name, e.size]));
    for (const { file, name } of wanted) {
      const size = sizes.get(name);
      if (!sizes.has(name) || sizes.has(name + '.aria2')) continue;
      if ((file.size ?? 0) > 0 && size !== file.size) continue;
      whole.push(file);
    }
  }
  return whole;
}

/** Records what ended while nobody listened; the counts of the records made. */
export async function settleDownloadRows(manager: Aria2DownloadManager, t: SettleTargets): Promise<Settled> {
  const files = unfinishedFiles(t.rows(), t.finished());
  if (files.length === 0) return { completed: 0, failed: 0 };
  const answers = await manager.tellStatuses(
    files.map((f) => f.gid as string),
    STATUS_KEYS,
  );
  const now = (t.now ?? Date.now)();
  const records: DownloadFinishedTaskInfo[] = [];
  const unknown: DownloadFileEntry[] = [];
  let failed = 0;
  files.forEach((file, i) => {
    const gid = file.gid as string;
    const a = answers[i] as { code?: unknown; status?: unknown; totalLength?: unknown; errorMessage?: unknown } | undefined;
    if (!a || a.code !== undefined) unknown.push(file);
    else if (a.status === 'complete') records.push({ gid, totalLength: engineNumber(a.totalLength), finishedTime: now });
    else if (a.status === 'error') {
      failed += 1;
      records.push({ gid, finishedTime: now, isError: true, errorInfo: typeof a.errorMessage === 'string' ? a.errorMessage : undefined });
    }
  });
  for (const file of await wholeOnDisk(unknown, t.listDir)) records.push({ gid: file.gid as string, totalLength: file.size ?? 0, finishedTime: now });
  if (records.length > 0) t.addFinished(records);
  return { completed: records.length - failed, failed };
}
