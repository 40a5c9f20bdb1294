// The download flow: engine check, folder walk, safe unique names, every file added paused, then the
// traffic check, then the downloads resumed and recorded, or removed again. A batch the engine does not
// take fails the whole download: every download it added is removed again and nothing is recorded.
import type { ServiceApi } from '../../../lib/serviceApi';
import { commands } from '../../../platform/commands';
import { fs, path } from '../../../platform/shell';
import type { Aria2DownloadManager } from '../engine/aria2DownloadManager';
import { WorkQueue } from './queue';
import { finalNames, sanitizeFileName } from './safeNames';
import { engineSwitchDone } from './engineSwitch';
import {
  fileEntriesOf,
  gidsOfEntry,
  isEngineGid,
  REFUSED_GID_PREFIX,
  type DownloadFileEntry,
  type DownloadFileItem,
  type DownloadFolderEntry,
  type DownloadInput,
  type DownloadLists,
  type DownloadTaskEntry,
  type DownloadTraffic,
} from './types';

export interface FlowContext {
  manager: () => Aria2DownloadManager | undefined;
  api: Pick<ServiceApi, 'get' | 'post'>;
  lists: DownloadLists;
  traffic: () => DownloadTraffic;
  /** Raises `totalDownloadingTaskNum`. */
  addTotal: (n: number) => void;
  /** Messages to the user (toasts, the traffic tips). */
  say: {
    starting: () => void;
    started: () => void;
    checkError: () => void;
    failed: (message: string) => void;
    trafficOver: (total: number) => void;
  };
  /** Milliseconds between starting the engine and the next health check. */
  startWaitMs?: number;
  /** How long the first engine call waits for the socket (it reconnects after a space switch). */
  socketWaitMs?: number;
}

/** The gids one download call added so far, for its clean-up when a later step fails. */
export interface AddedGids {
  gids: string[];
}

export const trafficReportQueue = new WorkQueue(3);

interface AssetRecord {
  id?: number | string;
  name?: string;
  downloadUrl?: string;
  extension?: string;
  size?: number;
  folderRoleId?: number;
  thumbnail?: { url?: string } | null;
  groupId?: number | string | null;
  groupMaterialTotal?: number | null;
}

const uuid = () => crypto.randomUUID();
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const messageOf = (e: unknown) => (e instanceof Error && e.message ? e.message : 'Unknown error');

export function toDownloadFileItem(r: AssetRecord): DownloadFileItem {
  const id = r.id === undefined || r.id === null ? undefined : String(r.id);
  return {
    id,
    _id: id,
    name: r.name,
    type: 'file',
    previewUrl: r.thumbnail?.url,
    downloadUrl: r.downloadUrl ?? '',
    extension: r.extension,
    size: r.size ?? 0,
    folderRoleId: r.folderRoleId,
    groupId: r.groupId,
    groupMaterialTotal: r.groupMaterialTotal,
    gid: '',
    path: '',
  };
}

/**
 * Engine health first; a down engine is started and its health asked again every 500 ms for up to
 * 10 s, so the first engine request does not meet an engine still starting.
 */
export async function ensureDownloadEngine(ctx: FlowContext): Promise<boolean> {
  try {
    if (await commands.isHealthyAria2()) return true;
    console.warn('aria2 not healthy');
    ctx.say.starting();
    await commands.startAria2();
    await sleep(ctx.startWaitMs ?? 2000);
    for (let i = 0; i < 20 && !(await commands.isHealthyAria2()); i += 1) await sleep(500);
    if (!(await commands.isHealthyAria2())) throw new Error('engine did not answer after start');
    ctx.say.started();
    return true;
  } catch (error) {
    console.error('aria2 check error: ', messageOf(error));
    ctx.say.checkError();
    return false;
  }
}

/** Makes the folder when it is missing; true when it was made (so it holds no file yet). */
export async function ensureDirectory(dir: string): Promise<boolean> {
  if (await fs.exists(dir)) return false;
  await fs.mkdir(dir, true);
  return true;
}

/** `dir` and a safe file name (no separator in it) as one path, without a shell call per file. */
export const joinName = (dir: string, name: string) => (dir.endsWith('/') ? dir + name : `${dir}/${name}`);

/** A name is taken when a file is there that is not a partial file of ours (no control file beside it). */
async function takenOnDisk(dir: string, name: string): Promise<boolean> {
  const file = await path.join(dir, name);
  if (!(await fs.exists(file))) return false;
  return !(await fs.exists(file + '.aria2'));
}

/** Adds the files to the engine in one batch; their entries in item order. */
export async function downloadFile(ctx: FlowContext, dir: string, items: DownloadFileItem[], paused = true, added?: AddedGids): Promise<DownloadFileEntry[]> {
  const manager = ctx.manager();
  if (!manager) throw new Error('aria2Client is not initialized');
  try {
    // A folder made just now holds no file: no name needs a look on disk (two shell calls per file).
    const fresh = await ensureDirectory(dir);
    const cleaned = items.map((i) => ({ ...i, name: sanitizeFileName(i.name) }));
    const names = await finalNames(cleaned, fresh ? async () => false : (n) => takenOnDisk(dir, n));
    const gids =
      cleaned.length === 0
        ? []
        : await manager.batchAddDownload(
            cleaned.map((item, i) => ({
              url: item.downloadUrl,
              options: { dir, pause: paused ? 'true' : 'false', out: names[i] },
            })),
          );
    added?.gids.push(...gids.filter(isEngineGid));
    const entries: DownloadFileEntry[] = [];
    for (const [i, item] of cleaned.entries()) {
      const gid = gids[i];
      // A refused file has no download; its own key holds its failure record, so each shows (and is
      // deleted) on its own.
      const key = typeof gid === 'string' ? gid : REFUSED_GID_PREFIX + uuid();
      const entry: DownloadFileEntry = { ...item, id: item.id ?? '', _id: item._id ?? '', finalFileName: names[i], path: joinName(dir, names[i]), gid: key };
      if (typeof gid !== 'string') {
        const fault = gid as { message?: unknown } | undefined;
        ctx.lists.addDownloadFinishedTaskInfo({ gid: key, finishedTime: Date.now(), isError: true, errorInfo: String(fault?.message ?? 'refused by the engine') });
      }
      entries.push(entry);
    }
    return entries;
  } catch (error) {
    console.error('downloadFile error', messageOf(error));
    throw new Error('Download failed: ' + messageOf(error));
  }
}

export async function listFolderAssets(ctx: FlowContext, folderId: string): Promise<AssetRecord[]> {
  const collected: AssetRecord[] = [];
  for (;;) {
    const startPoint = collected.length;
    const page = await ctx.api.post<{ assets?: AssetRecord[]; totalCount?: number } | null>(
      '/velkor-material/assets',
      { folderIds: folderId === '0' ? [] : [Number(folderId)], filterFlag: false, tagOrAnd: false, unclassified: false, startPoint, endPoint: startPoint + 500 },
      {
        retries: 3,
        retryCondition: (e) => !e.response || e.code === 'ETIMEDOUT' || e.code === 'ECONNABORTED',
        onRetry: (n) => console.warn('listFolderAssets retry', n),
      },
    );
    const assets = page?.assets ?? [];
    collected.push(...assets);
    if (assets.length === 0 || collected.length >= (page?.totalCount ?? 0)) return collected;
  }
}

export async function getAssetsByFolderId(ctx: FlowContext, folderId: string): Promise<DownloadFileItem[]> {
  try {
    return (await listFolderAssets(ctx, folderId)).map(toDownloadFileItem);
  } catch (error) {
    console.error('listFolderAssets failed', messageOf(error));
    return [];
  }
}

export interface SubfolderRecord {
  id: string;
  name: string;
  assetCount?: number;
  parentId?: number | string;
  folderCount?: number;
}

export async function getSubfolderById(ctx: FlowContext, folderId: string): Promise<SubfolderRecord[]> {
  try {
    const list = await ctx.api.get<({ id: number | string; name?: string } & Omit<SubfolderRecord, 'id' | 'name'>)[] | null>('/velkor-material/folders', {
      parentId: folderId,
    });
    return (list ?? []).map((f) => ({
      id: String(f.id),
      name: f.name ?? '',
      ...(f.assetCount !== undefined ? { assetCount: f.assetCount } : {}),
      ...(f.parentId !== undefined ? { parentId: f.parentId } : {}),
      ...(f.folderCount !== undefined ? { folderCount: f.folderCount } : {}),
    }));
  } catch (error) {
    console.error('Error fetching folder', messageOf(error));
    return [];
  }
}

/** Items with every material group replaced, in its place, by the group's members. */
export async function expandGroupDownloadItems(ctx: FlowContext, items: DownloadFileItem[]): Promise<DownloadFileItem[]> {
  const out: DownloadFileItem[] = [];
  for (const item of items) {
    if (item.groupId === undefined || item.groupId === null || Number(item.groupId) === 0) {
      out.push(item);
      continue;
    }
    try {
      const reply = await ctx.api.post<{ assets?: { records?: AssetRecord[] } }[] | null>('/velkor-material/materialGroup/list', {
        groupIds: [item.groupId],
        page: 1,
        pageSize: item.groupMaterialTotal ?? 100,
      });
      const records = reply?.[0]?.assets?.records ?? [];
      if (records.length === 0) {
        console.error('Error fetching group data');
        out.push(item);
      } else out.push(...records.map(toDownloadFileItem));
    } catch (error) {
      console.error('Error fetching material group list', messageOf(error));
    }
  }
  return out;
}

/** Every work's result once all have ended; the first failure, if any, after all have ended. */
async function allEnded<T>(works: Promise<T>[]): Promise<T[]> {
  const ended = await Promise.allSettled(works);
  const failed = ended.find((r): r is PromiseRejectedResult => r.status === 'rejected');
  if (failed) throw failed.reason;
  return ended.map((r) => (r as PromiseFulfilledResult<T>).value);
}

/**
 * The folder's tree added to the engine. A batch the engine did not take fails the folder (never an
 * empty folder that would count as finished); the caller removes what was added.
 */
export async function downloadFolderRecursion(ctx: FlowContext, dir: string, folder: { folderId: string; folderName: string }, added?: AddedGids): Promise<DownloadFolderEntry> {
  // The folder itself is made by the add of its files (also when it has none).
  const localDir = await path.join(dir, sanitizeFileName(folder.folderName));
  const empty: DownloadFolderEntry = { id: uuid(), _id: folder.folderId, name: folder.folderName, path: localDir, size: 0, assets: [], subfolders: [], type: 'folder' };
  try {
    const [assets, children] = await Promise.all([getAssetsByFolderId(ctx, folder.folderId), getSubfolderById(ctx, folder.folderId)]);
    const files = await downloadFile(ctx, localDir, await expandGroupDownloadItems(ctx, assets), true, added);
    const subfolders = await allEnded(children.map((c) => downloadFolderRecursion(ctx, localDir, { folderId: c.id, folderName: c.name }, added)));
    const size = files.reduce((s, f) => s + (f.size ?? 0), 0) + subfolders.reduce((s, f) => s + f.size, 0);
    return { ...empty, size, assets: files, subfolders };
  } catch (error) {
    console.error('downloadFolderRecursion error', messageOf(error));
    throw error;
  }
}

function reportTraffic(ctx: FlowContext, entries: DownloadTaskEntry[]): void {
  for (const file of entries.flatMap(fileEntriesOf)) {
    if (!file._id) continue;
    trafficReportQueue.add(() =>
      ctx.api.get(`/velkor-material/assets/download/${file._id}`).catch((e: unknown) => console.error('Error downloading traffic report', messageOf(e))),
    );
  }
}

/** The whole flow for a choice of the library below `dirPath`; the recorded entries, or none. */
/** After a space switch the socket reconnects on a timer; the first call waits for it, bounded. */
async function socketReady(ctx: FlowContext, manager: Aria2DownloadManager | undefined): Promise<void> {
  if (manager && !(await manager.whenConnected(ctx.socketWaitMs ?? 5000))) console.warn('download engine socket not open yet');
}

/** The whole flow for a choice of the library below `dirPath`; the recorded entries, or none. */
export async function download(ctx: FlowContext, { dirPath, info }: { dirPath: string; info: DownloadInput[] }): Promise<DownloadTaskEntry[]> {
  await engineSwitchDone();
  if (!(await ensureDownloadEngine(ctx))) return [];
  const manager = ctx.manager();
  await socketReady(ctx, manager);
  const collected: DownloadTaskEntry[] = [];
  const added: AddedGids = { gids: [] };
  try {
    const files = info.filter((i): i is DownloadFileItem => i.type === 'file');
    const folders = info.filter((i) => i.type === 'folder');
    ctx.lists.removeDownloadFinishedTaskInfo(files.map((f) => f.gid).filter((g) => g !== ''));
    if (files.length > 0) {
      const entries = await downloadFile(ctx, dirPath, await expandGroupDownloadItems(ctx, files), true, added);
      collected.push(...entries.map((e) => ({ ...e, id: uuid() })));
    }
    ctx.lists.removeDownloadFinishedTaskFolderInfo(folders.map((f) => f.id));
    await allEnded(
      folders.map(async (f) => {
        const entry = await downloadFolderRecursion(ctx, dirPath, { folderId: String(f._id), folderName: f.name }, added);
        collected.push({ ...f, ...entry, id: uuid() });
      }),
    );
  } catch (error) {
    await manager?.batchDeleteDownload(added.gids).catch(() => undefined);
    ctx.say.failed(messageOf(error));
    return [];
  }
  const size = collected.reduce((s, e) => s + (e.size ?? 0), 0);
  const gids = collected.flatMap(gidsOfEntry);
  const traffic = ctx.traffic();
  if (size > traffic.remain) {
    // Refused as a whole: nothing recorded, nothing counted.
    console.warn('download traffic exceeded', size, traffic.remain);
    ctx.say.trafficOver(traffic.total);
    await manager?.batchDeleteDownload(gids).catch(() => undefined);
    return [];
  }
  ctx.addTotal(gids.length);
  ctx.lists.addDownloadTask(collected);
  reportTraffic(ctx, collected);
  await manager?.batchResumeDownload(gids);
  return collected;
}

/** A stored file entry as the flow's input again. */
const asFileItem = (e: DownloadFileEntry): DownloadFileItem => ({
  ...e,
  name: e.name,
  downloadUrl: e.downloadUrl ?? '',
  size: e.size ?? 0,
  folderRoleId: e.folderRoleId ?? undefined,
  gid: e.gid ?? '',
  path: e.path ?? '',
});

/** Adds file rows again below `dirPath`, starting at once; the new gids go into the lists. */
export async function retry(ctx: FlowContext, { dirPath, items }: { dirPath: string; items: DownloadTaskEntry[] }): Promise<{ id: string; gid: string }[]> {
  const files = items.filter((i): i is DownloadFileEntry => i.type === 'file');
  const manager = ctx.manager();
  await socketReady(ctx, manager);
  await manager?.batchDeleteDownload(files.flatMap(gidsOfEntry));
  const added = await downloadFile(ctx, dirPath, files.map(asFileItem), false);
  reportTraffic(ctx, added);
  const updates = added.map((e, i) => ({ id: files[i].id, gid: e.gid ?? '' }));
  ctx.lists.updateDownloadTaskGid(updates);
  return updates;
}
