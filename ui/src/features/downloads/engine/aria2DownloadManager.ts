// The one object through which the interface works with the download engine: one operation per engine
// request, batches as multicalls, polling streams with one shared timer, notification streams.
//
// A batch goes out in chunks of at most MULTICALL_CHUNK_CALLS calls and about MULTICALL_CHUNK_BYTES,
// one after another, far below the engine's request limit: a folder of 20,000 files in one message was
// refused by the engine and timed out. A batch fails when any chunk fails; a failed add removes again the
// downloads its earlier chunks added.
import { defer, distinctUntilChanged, filter, finalize, from, map, mergeMap, of, share, shareReplay, switchMap, timer, type Observable } from 'rxjs';
import { ARIA2_URL } from '../../../lib/config';
import { engine } from '../../../platform/shell';
import { Aria2WebSocketClient, type Aria2Call, type SocketMaker } from './aria2WebSocketClient';
import {
  callValue,
  DownloadStatus,
  engineNumber,
  formatDownloadStatus,
  statusKeys,
  type DownloadStatusInfo,
  type DownloadStatusWatch,
  type GlobalStat,
} from './status';

export const Aria2Method = {
  addUri: 'aria2.addUri',
  pause: 'aria2.pause',
  pauseAll: 'aria2.pauseAll',
  unpause: 'aria2.unpause',
  unpauseAll: 'aria2.unpauseAll',
  tellStatus: 'aria2.tellStatus',
  forceRemove: 'aria2.forceRemove',
  removeDownloadResult: 'aria2.removeDownloadResult',
  tellActive: 'aria2.tellActive',
  tellWaiting: 'aria2.tellWaiting',
  tellStopped: 'aria2.tellStopped',
  getGlobalStat: 'aria2.getGlobalStat',
  saveSession: 'aria2.saveSession',
} as const;

export const Aria2Notification = {
  downloadStart: 'aria2.onDownloadStart',
  downloadPause: 'aria2.onDownloadPause',
  downloadStop: 'aria2.onDownloadStop',
  downloadComplete: 'aria2.onDownloadComplete',
  downloadError: 'aria2.onDownloadError',
  btDownloadComplete: 'aria2.onBtDownloadComplete',
} as const;

export type DownloadOptions = Record<string, string | number | undefined>;

export interface BatchEntry {
  url: string;
  options: DownloadOptions;
}

type Range = [number, number];

export const MULTICALL_CHUNK_CALLS = 1000;
export const MULTICALL_CHUNK_BYTES = 512 * 1024;
/** Page size of the waiting-list reads that must see every entry. */
const WAITING_PAGE = 10000;
/** The waiting list read whole in one answer (the engine holds far fewer). */
const UNFINISHED_READ = 1_000_000;

const isFault = (e: unknown): e is { code: unknown; message?: unknown } => typeof e === 'object' && e !== null && !Array.isArray(e) && 'code' in e;

/** The calls in consecutive chunks, each within both limits (a single larger call is a chunk of its own). */
export function chunkCalls(calls: Aria2Call[], maxCalls = MULTICALL_CHUNK_CALLS, maxBytes = MULTICALL_CHUNK_BYTES): Aria2Call[][] {
  const chunks: Aria2Call[][] = [];
  let current: Aria2Call[] = [];
  let bytes = 0;
  for (const c of calls) {
    // The secret and the framing add well under 200 bytes per call.
    const size = c.methodName.length + JSON.stringify(c.params).length + 200;
    if (current.length > 0 && (current.length >= maxCalls || bytes + size > maxBytes)) {
      chunks.push(current);
      current = [];
      bytes = 0;
    }
    current.push(c);
    bytes += size;
  }
  if (current.length > 0) chunks.push(current);
  return chunks;
}

const call = (methodName: string, params: unknown[]): Aria2Call => ({ methodName, params });
const asList = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);
const gidsOf = (value: unknown): string[] =>
  asList<{ gid?: unknown }>(value)
    .map((s) => s?.gid)
    .filter((g): g is string => typeof g === 'string');
const left = (s: { totalLength?: unknown; completedLength?: unknown }) =>
  engineNumber(s.totalLength) - engineNumber(s.completedLength);

const sameProgress = (a: DownloadStatusInfo, b: DownloadStatusInfo) =>
  a.completedLength === b.completedLength && a.status === b.status && a.progress === b.progress;

export class Aria2DownloadManager {
  /** The engine's address the page's manager connects to (tests point it at their own engine). */
  static url: string = ARIA2_URL;
  private static instance: Aria2DownloadManager | null = null;
  private static pending: Promise<Aria2DownloadManager> | null = null;

  readonly wsClient: Aria2WebSocketClient;
  readonly downloadStart$: Observable<string>;
  readonly downloadPause$: Observable<string>;
  readonly downloadStop$: Observable<string>;
  readonly downloadComplete$: Observable<string>;
  readonly downloadError$: Observable<{ gid: string; error?: string }>;
  private readonly streams = new Map<string, Observable<unknown>>();

  constructor(url: string, secret: string, makeSocket?: SocketMaker) {
    this.wsClient = new Aria2WebSocketClient(url, secret, makeSocket);
    const gids = (method: string) =>
      this.wsClient.events$.pipe(
        filter((e) => e.method === method && typeof e.gid === 'string'),
        map((e) => e.gid as string),
        share(),
      );
    this.downloadStart$ = gids(Aria2Notification.downloadStart);
    this.downloadPause$ = gids(Aria2Notification.downloadPause);
    this.downloadStop$ = gids(Aria2Notification.downloadStop);
    this.downloadComplete$ = gids(Aria2Notification.downloadComplete);
    this.downloadError$ = gids(Aria2Notification.downloadError).pipe(
      mergeMap((gid) => from(this.getStatus(gid)).pipe(map((s) => ({ gid, error: s?.errorMessage })))),
      share(),
    );
  }

  /** The page's manager, made and connected on the first call (the secret comes from the shell). */
  static getInstance(): Promise<Aria2DownloadManager> {
    if (Aria2DownloadManager.instance) return Promise.resolve(Aria2DownloadManager.instance);
    Aria2DownloadManager.pending ??= Aria2DownloadManager.init().finally(() => {
      Aria2DownloadManager.pending = null;
    });
    return Aria2DownloadManager.pending;
  }

  static async init(url: string = Aria2DownloadManager.url): Promise<Aria2DownloadManager> {
    const manager = new Aria2DownloadManager(url, await engine.rpcSecret());
    manager.connect();
    Aria2DownloadManager.instance = manager;
    return manager;
  }

  /** Tests only: forget the page's manager. */
  static resetForTests(): void {
    Aria2DownloadManager.instance?.disconnect();
    Aria2DownloadManager.instance = null;
    Aria2DownloadManager.pending = null;
  }

  connect(): void {
    this.wsClient.connect();
  }
  disconnect(): void {
    this.wsClient.disconnect();
  }
  isConnected(): boolean {
    return this.wsClient.isConnected();
  }

  /** One value at every open of the engine's socket, the first included. */
  get opened$(): Observable<void> {
    return this.wsClient.opened$;
  }

  /** Resolves true once the socket is open (at once when it is), false after `limitMs`. */
  whenConnected(limitMs: number): Promise<boolean> {
    if (this.isConnected()) return Promise.resolve(true);
    return new Promise<boolean>((resolve) => {
      const timer = setTimeout(() => {
        sub.unsubscribe();
        resolve(this.isConnected());
      }, limitMs);
      const sub = this.wsClient.opened$.subscribe(() => {
        clearTimeout(timer);
        sub.unsubscribe();
        resolve(true);
      });
    });
  }

  private request<T>(method: string, params: unknown[] = []): Promise<T> {
    return this.wsClient.sendRequestWithCallback<T>(method, params);
  }

  async addDownload(uris: string | string[], options: DownloadOptions = {}): Promise<string> {
    const { position, ...rest } = options;
    const params: unknown[] = [Array.isArray(uris) ? uris : [uris], rest];
    if (position !== undefined) params.push(position);
    return this.request<string>(Aria2Method.addUri, params);
  }

  pauseDownload(gid: string): void {
    this.wsClient.sendRequest(Aria2Method.pause, [gid]);
  }
  pauseAllDownload(): void {
    this.wsClient.sendRequest(Aria2Method.pauseAll);
  }
  resumeDownload(gid: string): void {
    this.wsClient.sendRequest(Aria2Method.unpause, [gid]);
  }
  resumeAllDownload(): void {
    this.wsClient.sendRequest(Aria2Method.unpauseAll);
  }
  cancelDownload(gid: string): void {
    this.wsClient.sendRequest(Aria2Method.forceRemove, [gid]);
  }
  removeDownloadResult(gid: string): void {
    this.wsClient.sendRequest(Aria2Method.removeDownloadResult, [gid]);
  }
  deleteDownload(gid: string): void {
    this.cancelDownload(gid);
    this.removeDownloadResult(gid);
  }

  async getStatus(gid: string): Promise<DownloadStatusInfo | undefined> {
    try {
      return formatDownloadStatus(await this.request(Aria2Method.tellStatus, [gid, statusKeys]));
    } catch (error) {
      console.error('Failed to get status:', error instanceof Error ? error.message : String(error));
      return undefined;
    }
  }

  async getActiveGids(): Promise<string[]> {
    return gidsOf(await this.request(Aria2Method.tellActive, [['gid']]));
  }
  getGlobalStat(): Promise<GlobalStat> {
    return this.request<GlobalStat>(Aria2Method.getGlobalStat);
  }
  async getActiveDownloads(): Promise<DownloadStatusInfo[]> {
    return asList(await this.request(Aria2Method.tellActive)).map(formatDownloadStatus);
  }
  async getWaitingDownloads([offset, count]: Range = [0, 10000]): Promise<DownloadStatusInfo[]> {
    return asList(await this.request(Aria2Method.tellWaiting, [offset, count, statusKeys])).map(formatDownloadStatus);
  }
  /** Every waiting and paused gid, read in pages of 10000. */
  async getWaitingGids(): Promise<string[]> {
    const out: string[] = [];
    for (let offset = 0; ; offset += WAITING_PAGE) {
      const page = asList<unknown>(await this.request(Aria2Method.tellWaiting, [offset, WAITING_PAGE, ['gid']]));
      out.push(...gidsOf(page));
      if (page.length < WAITING_PAGE) return out;
    }
  }
  async getStoppedDownloads([offset, count]: Range = [0, 1000]): Promise<DownloadStatusInfo[]> {
    return asList(await this.request(Aria2Method.tellStopped, [offset, count])).map(formatDownloadStatus);
  }
  async getAllDownloads() {
    const active = await this.getActiveDownloads();
    const waiting = await this.getWaitingDownloads();
    const stopped = await this.getStoppedDownloads();
    return { active, waiting, stopped };
  }

  /** Pause-all and resume-all that wait for the engine's answer. */
  async pauseAllConfirmed(): Promise<void> {
    await this.request(Aria2Method.pauseAll);
  }
  async resumeAllConfirmed(): Promise<void> {
    await this.request(Aria2Method.unpauseAll);
  }

  /**
   * Every active, waiting and paused gid, read in one multicall so that the engine answers one state: a
   * download moving from waiting to active in between is in one of the lists, never in neither.
   */
  async getUnfinishedGids(): Promise<string[]> {
    const [active, waiting] = await this.multicall([
      call(Aria2Method.tellActive, [['gid']]),
      call(Aria2Method.tellWaiting, [0, UNFINISHED_READ, ['gid']]),
    ]);
    return [...gidsOf(callValue(active)), ...gidsOf(callValue(waiting))];
  }

  /** The engine's raw answer per gid (a fault object for a gid it does not hold), in gid order. */
  async tellStatuses(gids: string[], keys: readonly string[]): Promise<unknown[]> {
    if (gids.length === 0) return [];
    const reply = await this.multicall(gids.map((g) => call(Aria2Method.tellStatus, [g, keys])));
    return reply.map((e) => (isFault(e) ? e : callValue(e)));
  }

  async saveSession(): Promise<boolean> {
    const result = await this.request(Aria2Method.saveSession);
    if (result === 'OK') return true;
    console.warn('saveSession answered', String(result));
    return false;
  }

  /** The replies of every chunk in call order; `done` sees each chunk's replies as they arrive. */
  private async multicall(calls: Aria2Call[], done?: (replies: unknown[]) => void): Promise<unknown[]> {
    const out: unknown[] = [];
    for (const chunk of chunkCalls(calls)) {
      const reply = await this.wsClient.multicall<unknown>(chunk);
      if (!Array.isArray(reply) || reply.length !== chunk.length) throw new Error('The engine answered no value');
      done?.(reply);
      out.push(...reply);
    }
    return out;
  }

  /** Position i holds the gid of entry i, or the fault object of a refused entry. */
  async batchAddDownload(entries: BatchEntry[]): Promise<unknown[]> {
    const added: string[] = [];
    try {
      const reply = await this.multicall(
        entries.map((e) => call(Aria2Method.addUri, [[e.url], e.options])),
        (replies) => added.push(...replies.map(callValue).filter((g): g is string => typeof g === 'string')),
      );
      return reply.map(callValue);
    } catch (error) {
      // Nothing of a failed batch stays in the engine.
      if (added.length > 0) await this.batchDeleteDownload(added).catch(() => undefined);
      throw error;
    }
  }

  async batchPauseDownload(gids: string[]): Promise<void> {
    if (gids.length === 0) return;
    await this.multicall(gids.map((g) => call(Aria2Method.pause, [g])));
  }

  async batchResumeDownload(gids: string[]): Promise<void> {
    if (gids.length === 0) return;
    await this.multicall(gids.map((g) => call(Aria2Method.unpause, [g])));
  }

  async batchDeleteDownload(gids: string[]): Promise<unknown[] | undefined> {
    if (gids.length === 0) return undefined;
    try {
      return await this.multicall(
        gids.flatMap((g) => [call(Aria2Method.forceRemove, [g]), call(Aria2Method.removeDownloadResult, [g])]),
      );
    } catch (error) {
      console.error('batchDeleteDownload failed:', error instanceof Error ? error.message : String(error));
      throw error;
    }
  }

  async getSize(gids: string[]): Promise<number[]> {
    if (gids.length === 0) return [];
    const reply = await this.multicall(gids.map((g) => call(Aria2Method.tellStatus, [g, ['totalLength']])));
    return reply.map((e) => engineNumber((callValue(e) as { totalLength?: unknown } | undefined)?.totalLength));
  }

  async getCompletedLength(gids: string[]): Promise<number> {
    if (gids.length === 0) return 0;
    const reply = await this.multicall(gids.map((g) => call(Aria2Method.tellStatus, [g, ['completedLength']])));
    return reply.reduce<number>(
      (sum, e) => sum + engineNumber((callValue(e) as { completedLength?: unknown } | undefined)?.completedLength),
      0,
    );
  }

  async getRemainingSize(): Promise<number> {
    const [active, waiting] = await this.multicall([
      call(Aria2Method.tellActive, [['totalLength', 'completedLength']]),
      call(Aria2Method.tellWaiting, [0, 100, ['completedLength', 'totalLength', 'status']]),
    ]);
    return remaining(callValue(active), callValue(waiting));
  }

  async getDownloadStatusWatch(): Promise<DownloadStatusWatch> {
    const [active, waiting, stat] = await this.multicall([
      call(Aria2Method.tellActive, [['gid', 'totalLength', 'completedLength']]),
      call(Aria2Method.tellWaiting, [0, 1000, ['gid', 'status', 'totalLength', 'completedLength']]),
      call(Aria2Method.getGlobalStat, []),
    ]);
    const waitingList = asList<{ gid?: string; status?: string }>(callValue(waiting));
    return {
      active: gidsOf(callValue(active)),
      paused: gidsOf(waitingList.filter((s) => s?.status === DownloadStatus.Paused)),
      remainingSize: remaining(callValue(active), waitingList),
      globalStat: callValue(stat) as GlobalStat,
      waitingRead: waitingList.length,
      waitingCounted: waitingList.filter((s) => s?.status === DownloadStatus.Waiting).length,
      waitingLeft: remaining([], waitingList),
    };
  }

  /** Polling streams held now (each has a subscriber). */
  get pollingStreamCount(): number {
    return this.streams.size;
  }

  // Polling: one timer per stream key, started by the first subscriber and stopped by the last, which
  // also drops the stream (keys name gids, so kept streams would grow with every download); a tick
  // replaces the query of the tick before it; equal answers are not given again. A subscriber that joins
  // a running stream gets its latest answer at once: a folder row watched anew (its finished bytes
  // changed) would otherwise wait for an answer that differs, which a stalled download never gives.
  private poll<T>(key: string, interval: number, query: () => Promise<T | undefined>, equal: (a: T, b: T) => boolean) {
    let stream = this.streams.get(key) as Observable<T> | undefined;
    if (!stream) {
      const made: Observable<T> = timer(interval, interval).pipe(
        switchMap(() => defer(query)),
        filter((v): v is T => v !== undefined),
        distinctUntilChanged(equal),
        finalize(() => {
          if (this.streams.get(key) === made) this.streams.delete(key);
        }),
        shareReplay({ bufferSize: 1, refCount: true }),
      );
      stream = made;
      this.streams.set(key, stream);
    }
    return stream;
  }

  getProgress$(gid: string, interval = 500): Observable<DownloadStatusInfo> {
    return this.poll(`progress:${gid}:${interval}`, interval, () => this.getStatus(gid), sameProgress);
  }

  batchGetProgress$(gids: string[], interval = 500): Observable<DownloadStatusInfo[]> {
    if (gids.length === 0) return of([]);
    const query = async () => {
      try {
        const reply = await this.multicall(gids.map((g) => call(Aria2Method.tellStatus, [g, statusKeys])));
        return reply.map((e) => formatDownloadStatus(callValue(e)));
      } catch (error) {
        console.error('batchGetProgress failed:', error instanceof Error ? error.message : String(error));
        return [];
      }
    };
    return this.poll(`batch:${gids.join(',')}:${interval}`, interval, query, (a, b) =>
      a.length === b.length && a.every((x, i) => sameProgress(x, b[i])),
    );
  }

  getActiveGids$(interval = 500): Observable<string[]> {
    return this.poll(`active:${interval}`, interval, () => this.getActiveGids().catch(() => undefined), sameList);
  }

  getGlobalStat$(interval = 500): Observable<GlobalStat> {
    const keys = ['numActive', 'numWaiting', 'numStopped', 'downloadSpeed', 'uploadSpeed', 'numStoppedTotal'] as const;
    return this.poll(`stat:${interval}`, interval, () => this.getGlobalStat().catch(() => undefined), (a, b) =>
      keys.every((k) => a?.[k] === b?.[k]),
    );
  }

  getWaitingDownloads$(interval = 500): Observable<DownloadStatusInfo[]> {
    return this.poll(`waiting:${interval}`, interval, () => this.getWaitingDownloads().catch(() => undefined), (a, b) =>
      a.length === b.length,
    );
  }

  getPausedDownloads$(interval = 500): Observable<DownloadStatusInfo[]> {
    return this.getWaitingDownloads$(interval).pipe(
      map((list) => list.filter((s) => s.status === DownloadStatus.Paused)),
      distinctUntilChanged((a, b) => sameList(a.map((s) => s.gid), b.map((s) => s.gid))),
    );
  }
}

function sameList(a: string[], b: string[]): boolean {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

function remaining(active: unknown, waiting: unknown): number {
  const fromActive = asList<Record<string, unknown>>(active).reduce((sum, s) => sum + left(s ?? {}), 0);
  const fromWaiting = asList<Record<string, unknown>>(waiting)
    .filter((s) => s?.status === DownloadStatus.Waiting)
    .reduce((sum, s) => sum + left(s), 0);
  return fromActive + fromWaiting;
}
