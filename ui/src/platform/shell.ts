// Typed wrappers of the shell's own operations ("shell.<group>.<op>"). The argument and reply
// shapes are the contract written down in README.md beside this file; keep both in step.
import { EVENTS, listen } from './events';
import { invoke, invokeRaw, JsonText } from './transport';

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

/**
 * Characters of a value's JSON text per call of a store write: a longer text goes in pieces, one call
 * each, the next sent once the last is answered. The browser copies a call's body within the call, in
 * proportion to its size (a write of 5,000 files' lists held the page's main thread 96 ms in `fetch`).
 */
export const STORE_PIECE_CHARS = 64 * 1024;

const isHighSurrogate = (code: number) => code >= 0xd800 && code <= 0xdbff;

/**
 * The pieces of the text made of `parts` (in order), each of `max` characters but the last: a part is cut
 * where a piece ends, never inside a surrogate pair (that piece is one character shorter).
 */
export function* piecesOf(parts: readonly string[], max: number): Generator<string> {
  for (const piece of editPiecesOf(parts, max, 0)) yield piece.text;
}

/** Characters [from, to) of the text a write builds on (`StoreEdit`). */
export interface StoreCopy {
  from: number;
  to: number;
}

/**
 * A value's JSON text as literal parts and copies from the text of an earlier write of the same file and
 * key (`base`, the id `store.setEdit` answered; none: no copies).
 */
export interface StoreEdit {
  base?: string;
  ops: readonly (string | StoreCopy)[];
}

/** Copies a piece carries at most (each one item of its `store-copies` header). */
export const STORE_PIECE_COPIES = 64;

interface Piece {
  text: string;
  /** `at:from-to`: the copy's characters put before character `at` of `text`. */
  copies: string[];
}

/**
 * The pieces of an edit: literal text of at most `maxChars` characters each (cut as `piecesOf` cuts) and
 * at most `maxCopies` copies.
 */
export function* editPiecesOf(ops: readonly (string | StoreCopy)[], maxChars: number, maxCopies: number): Generator<Piece> {
  let held: string[] = [];
  let size = 0;
  let copies: string[] = [];
  const take = (): Piece => {
    const piece = { text: held.join(''), copies };
    held = [];
    size = 0;
    copies = [];
    return piece;
  };
  for (const op of ops) {
    if (typeof op !== 'string') {
      if (copies.length === maxCopies) yield take();
      copies.push(`${size}:${op.from}-${op.to}`);
      continue;
    }
    let at = 0;
    while (op.length - at > maxChars - size) {
      let end = at + (maxChars - size);
      if (isHighSurrogate(op.charCodeAt(end - 1))) end -= 1;
      held.push(op.slice(at, end));
      size += end - at;
      yield take();
      at = end;
    }
    if (at < op.length) {
      held.push(at === 0 ? op : op.slice(at));
      size += op.length - at;
    }
  }
  if (size > 0 || copies.length > 0) yield take();
}

/**
 * The text of `edit` stored under `key` by "shell.store.setPiece" calls, each of at most STORE_PIECE_CHARS
 * literal characters and STORE_PIECE_COPIES copies: no call copies the whole text, nor is it made into one
 * string. The last piece's answer is the write's; answers the write's id (the base of a later edit).
 */
async function setInPieces(file: string, key: string, edit: StoreEdit): Promise<string> {
  const encoder = new TextEncoder();
  const write = crypto.randomUUID();
  const pieces = editPiecesOf(edit.ops, STORE_PIECE_CHARS, STORE_PIECE_COPIES);
  let index = 0;
  for (let piece = pieces.next(); !piece.done; index += 1) {
    const { text, copies } = piece.value;
    const bytes = encoder.encode(text);
    piece = pieces.next();
    const headers: Record<string, string> = {
      'store-file': encodeURIComponent(file),
      'store-key': encodeURIComponent(key),
      'store-write': write,
      'store-index': String(index),
      'store-last': piece.done ? '1' : '0',
    };
    if (index === 0 && edit.base !== undefined) headers['store-base'] = edit.base;
    if (copies.length > 0) headers['store-copies'] = copies.join(',');
    await invokeRaw('shell.store.setPiece', bytes, headers);
  }
  return write;
}

/** Key-value store files ("store-oversea.json", "persist-<id>.json"), saved after every change. */
export const store = {
  /** Opens (creating when missing) the file; fails when it exists but cannot be read. */
  load: (file: string) => invoke<null>('shell.store.load', { file }),
  /** The value under `key`, or null when absent. */
  get: <T = JsonValue>(file: string, key: string) => invoke<T | null>('shell.store.get', { file, key }),
  /**
   * `value` may come as its JSON text (`JsonText`): a long text goes in pieces, unless it must go at once
   * (the page is being left and may not get another task).
   */
  set: (file: string, key: string, value: unknown) =>
    value instanceof JsonText && !value.atOnce && value.length > STORE_PIECE_CHARS
      ? setInPieces(file, key, { ops: value.parts }).then(() => null)
      : invoke<null>('shell.store.set', { file, key, value }),
  /**
   * Stores the text of `edit` in pieces ("shell.store.setPiece"), its copies taken from the text of write
   * `edit.base` of this file and key; answers this write's id. Fails when the shell does not hold that text.
   */
  setEdit: (file: string, key: string, edit: StoreEdit) => setInPieces(file, key, edit),
  /** Answers whether the key was present. */
  delete: (file: string, key: string) => invoke<boolean>('shell.store.delete', { file, key }),
  /** Removes every key of the file. */
  clear: (file: string) => invoke<null>('shell.store.clear', { file }),
  keys: (file: string) => invoke<string[]>('shell.store.keys', { file }),
};

export interface DialogFilter {
  name: string;
  extensions: string[];
}

/** Native dialogs. */
export const dialog = {
  /** Chosen absolute paths, or null when the user cancelled. */
  /** `defaultPath`: the folder the dialog opens at; `canCreateDirectories`: offer "new folder". */
  open: (
    options: { directory?: boolean; multiple?: boolean; title?: string; filters?: DialogFilter[]; defaultPath?: string; canCreateDirectories?: boolean } = {},
  ) =>
    invoke<string[] | null>('shell.dialog.open', options),
};

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
  /** Regular files, when asked `withSizes`: the size in bytes. */
  size?: number;
}

export interface FileStat {
  size: number;
  isDirectory: boolean;
  isFile: boolean;
  /** The path is a symbolic link (never followed); absent from shells that do not say. */
  isSymlink?: boolean;
  /** Milliseconds since the epoch, null when unknown. */
  mtime: number | null;
}

/** File system: absolute paths only (the shell refuses others and paths holding NUL). */
export const fs = {
  /** `withSizes`: regular files carry their size, so a folder costs one call. */
  readDir: (path: string, options: { withSizes?: boolean } = {}) =>
    invoke<DirEntry[]>('shell.fs.readDir', options.withSizes ? { path, withSizes: true } : { path }),
  stat: (path: string) => invoke<FileStat>('shell.fs.stat', { path }),
  exists: (path: string) => invoke<boolean>('shell.fs.exists', { path }),
  mkdir: (path: string, recursive = true) => invoke<null>('shell.fs.mkdir', { path, recursive }),
  /** Writes the Base64 `data` to `path`, replacing the file. */
  writeFile: (path: string, data: string) => invoke<null>('shell.fs.writeFile', { path, data }),
};

/** Paths of the platform. */
export const path = {
  appCacheDir: () => invoke<string>('shell.path.appCacheDir'),
  appDataDir: () => invoke<string>('shell.path.appDataDir'),
  downloadDir: () => invoke<string>('shell.path.downloadDir'),
  join: (...parts: string[]) => invoke<string>('shell.path.join', { parts }),
  basename: (p: string) => invoke<string>('shell.path.basename', { path: p }),
  dirname: (p: string) => invoke<string>('shell.path.dirname', { path: p }),
  extname: (p: string) => invoke<string>('shell.path.extname', { path: p }),
};

/** The system's browser and file manager. */
export const opener = {
  /** Opens an http(s) address in the default browser. */
  openUrl: (url: string) => invoke<null>('shell.opener.openUrl', { url }),
  /** Shows the path selected in the file manager. */
  revealItemInDir: (p: string) => invoke<null>('shell.opener.revealItemInDir', { path: p }),
};

export const os = {
  /** BCP 47 locale of the system ("zh-CN", "en-GB"), null when it cannot be read. */
  locale: () => invoke<string | null>('shell.os.locale'),
};

export const app = {
  version: () => invoke<string>('shell.app.version'),
  name: () => invoke<string>('shell.app.name'),
  /** Shows and focuses the window. */
  show: () => invoke<null>('shell.app.show'),
  restart: () => invoke<null>('shell.app.restart'),
  /** "ready": the page writes its lists when the program exits; "done": it has written them. */
  exitFlush: (state: 'ready' | 'done') => invoke<null>('shell.app.exitFlush', { state }),
};

export type NotificationPermission = 'granted' | 'denied' | 'default';

export const notification = {
  isPermissionGranted: () => invoke<boolean>('shell.notification.isPermissionGranted'),
  requestPermission: () => invoke<NotificationPermission>('shell.notification.requestPermission'),
  send: (title: string, body: string) => invoke<null>('shell.notification.send', { title, body }),
};

export const deepLink = {
  /** Listens to "deep-link://new-url"; the payload is the list of addresses. */
  onOpenUrl: (handler: (urls: string[]) => void) =>
    listen<unknown>(EVENTS.deepLink, (payload) => {
      handler(Array.isArray(payload) ? payload.filter((u): u is string => typeof u === 'string') : []);
    }),
};

/** Per-user sealing of secrets (the sign-in token). */
export const secret = {
  /** Sealed text form of `text`. */
  protect: (text: string) => invoke<string>('shell.secret.protect', { text }),
  /** Readable text; a value that is not in sealed form is answered unchanged (older files). */
  unprotect: (text: string) => invoke<string>('shell.secret.unprotect', { text }),
};

export interface HttpRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  /** Request body as text, null for none. */
  body: string | null;
  /** Whole-request time limit in milliseconds; 0 for the shell's default (60 s). */
  timeoutMs: number;
  /** Names the fetch for http.abort. */
  requestId?: string;
}

export interface HttpResponse {
  status: number;
  statusText: string;
  /** Header names in lower case. */
  headers: Record<string, string>;
  body: string;
}

/** Failure of shell.http.fetch: no reply, the time limit, an address outside the allowed bases, or aborted. */
export interface HttpFailure {
  kind: 'network' | 'timeout' | 'forbidden' | 'aborted';
  message: string;
}

export const http = {
  /** One HTTP exchange made by the shell; only to the service API and web-site base URLs. */
  fetch: (request: HttpRequest) => invoke<HttpResponse>('shell.http.fetch', { ...request }),
  /** Ends the fetch with that requestId (also when the abort arrives before the fetch). */
  abort: (requestId: string) => invoke<null>('shell.http.abort', { requestId }),
};

export const engine = {
  /** The download engine's RPC secret of this run. */
  rpcSecret: () => invoke<string>('shell.engine.rpcSecret'),
};

export const window_ = {
  /** Starts moving the window with the pointer (drag regions). */
  startDragging: () => invoke<null>('shell.window.startDragging'),
};

/** Dragging local files out of the window into other programs. */
export const drag = {
  /** Starts the drag of `items` (absolute paths) with the PNG `icon` as its picture; only while a pointer button is held. */
  startDrag: (items: string[], icon: string) => invoke<null>('shell.drag.startDrag', { items, icon }),
};

/**
 * What the shell's updater offers: the manifest's version, release date and notes (plain texts), and whether
 * this installation can take it (false: its package manager updates it, for example a package for all users).
 */
export interface UpdateInfo {
  version: string;
  date: string;
  body: string;
  installable: boolean;
}

/** Download events of an update, as the interface counts them. */
export type UpdateDownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface Update extends UpdateInfo {
  /** Downloads and verifies the package; resolves after the event Finished. */
  download: (onEvent?: (event: UpdateDownloadEvent) => void) => Promise<void>;
  /** Puts the downloaded package in place (only after a finished download). */
  install: () => Promise<void>;
  downloadAndInstall: (onEvent?: (event: UpdateDownloadEvent) => void) => Promise<void>;
}

interface ProgressPayload {
  downloaded: number;
  total: number | null;
}

/** Turns the shell's "updater://progress" totals into Started / Progress events around one call. */
async function withDownloadEvents(op: string, onEvent?: (event: UpdateDownloadEvent) => void): Promise<void> {
  let seen: number | undefined;
  const stop = listen<ProgressPayload>(EVENTS.updaterProgress, (p) => {
    if (!onEvent || typeof p?.downloaded !== 'number') return;
    if (seen === undefined) {
      onEvent({ event: 'Started', data: { contentLength: typeof p.total === 'number' ? p.total : undefined } });
      seen = 0;
    }
    if (p.downloaded > seen) {
      onEvent({ event: 'Progress', data: { chunkLength: p.downloaded - seen } });
      seen = p.downloaded;
    }
  });
  try {
    await invoke<null>(op);
  } finally {
    stop();
  }
  if (seen === undefined) onEvent?.({ event: 'Started', data: {} });
  onEvent?.({ event: 'Finished' });
}

export const updater = {
  /** The update the configured manifest offers, or null when nothing newer exists. */
  check: async (): Promise<Update | null> => {
    const info = await invoke<UpdateInfo | null>('shell.updater.check');
    if (!info) return null;
    return {
      version: String(info.version),
      date: String(info.date ?? ''),
      body: String(info.body ?? ''),
      installable: info.installable !== false,
      download: (onEvent) => withDownloadEvents('shell.updater.download', onEvent),
      install: () => invoke<null>('shell.updater.install').then(() => undefined),
      downloadAndInstall: (onEvent) => withDownloadEvents('shell.updater.downloadAndInstall', onEvent),
    };
  },
};
