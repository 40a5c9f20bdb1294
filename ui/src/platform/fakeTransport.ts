// In-page stand-in for the shell, for unit tests and the browser suite's build. Store files live in
// memory (optionally mirrored to a Web Storage so whole-page loads keep them); every call is recorded.
// Sealed secrets carry the prefix FAKE_SEALED_PREFIX so tests can tell sealed from readable values.
import { emit } from './events';
import type { HttpRequest, HttpResponse } from './shell';
import { decodeArgs, type IpcReply, type IpcRequest, type Transport } from './transport';

export const FAKE_SEALED_PREFIX = 'fake-sealed:';
export const FAKE_CACHE_DIR = '/home/user/.cache/cc.tessora.sync';

export interface FakeCall {
  name: string;
  args: unknown;
}

/** A handler answers a value, or throws FakeFailure to answer a failure. */
export type FakeHandler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export class FakeFailure {
  constructor(readonly value: unknown) {}
}

export interface FakeOptions {
  /** Initial store files: file name to record of key and value. */
  stores?: Record<string, Record<string, unknown>>;
  /** Mirror of the store files that survives page loads (the browser suite uses sessionStorage). */
  persist?: Storage;
  locale?: string | null;
  version?: string;
  /** Bases that shell.http.fetch may reach; empty allows any (unit tests). */
  httpAllow?: string[];
  /** Performs shell.http.fetch; defaults to the page's fetch. */
  fetch?: typeof fetch;
  notificationPermission?: 'granted' | 'denied' | 'default';
  /** What shell.updater.check offers (null: nothing newer) and the size its download reports. */
  update?: { version: string; date: string; body: string; size?: number; installable?: boolean } | null;
  handlers?: Record<string, FakeHandler>;
}

const PERSIST_KEY = 'tessora-fake-bridge-stores';

function encodeBase64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

function decodeBase64(text: string): string {
  const binary = atob(text);
  return new TextDecoder().decode(Uint8Array.from(binary, (c) => c.charCodeAt(0)));
}

export class FakeShell implements Transport {
  readonly calls: FakeCall[] = [];
  readonly stores = new Map<string, Map<string, unknown>>();
  readonly opened: string[] = [];
  readonly notifications: { title: string; body: string }[] = [];
  /** Files written with shell.fs.writeFile: path to Base64 contents. */
  readonly files = new Map<string, string>();
  /** Request ids of shell.http.abort calls. */
  readonly aborted = new Set<string>();
  private readonly fetches = new Map<string, AbortController>();
  /** Arguments of every shell.drag.startDrag. */
  readonly drags: { items: string[]; icon: string }[] = [];
  private readonly handlers = new Map<string, FakeHandler>();
  private readonly options: FakeOptions;

  constructor(options: FakeOptions = {}) {
    this.options = options;
    const persisted = options.persist?.getItem(PERSIST_KEY);
    const initial = persisted ? (JSON.parse(persisted) as Record<string, Record<string, unknown>>) : options.stores;
    for (const [file, values] of Object.entries(initial ?? {})) {
      this.stores.set(file, new Map(Object.entries(values)));
    }
    this.installDefaults();
    for (const [name, handler] of Object.entries(options.handlers ?? {})) this.handlers.set(name, handler);
  }

  /** Replaces (or adds) the answer of one operation. */
  on(name: string, handler: FakeHandler): this {
    this.handlers.set(name, handler);
    return this;
  }

  /** Delivers a shell event to the page, as the shell would. */
  emit(event: string, payload: unknown): void {
    emit(event, payload);
  }

  /** The stored file as a plain object (what would be on disk). */
  file(name: string): Record<string, unknown> {
    return Object.fromEntries(this.stores.get(name) ?? []);
  }

  callsOf(name: string): FakeCall[] {
    return this.calls.filter((c) => c.name === name);
  }

  async call(name: string, request: IpcRequest): Promise<IpcReply> {
    const given = request.kind === 'json' ? ((request.args ?? {}) as Record<string, unknown>) : { headers: request.headers, bytes: request.bytes };
    const args = decodeArgs(given);
    // A value read back from its text is the call's own: logged as it is, the others copied.
    this.calls.push({ name, args: Object.fromEntries(Object.entries(args).map(([key, value]) => [key, value === given[key] ? structuredClone(value) : value])) });
    const handler = this.handlers.get(name);
    if (!handler) return { ok: false, value: `unknown command: ${name}` };
    try {
      const value = await handler(args);
      return value instanceof Uint8Array ? { ok: true, kind: 'raw', bytes: value } : { ok: true, kind: 'json', value: value ?? null };
    } catch (error) {
      if (error instanceof FakeFailure) return { ok: false, value: error.value };
      return { ok: false, value: error instanceof Error ? error.message : String(error) };
    }
  }

  private storeOf(file: unknown): Map<string, unknown> {
    if (typeof file !== 'string' || file === '') throw new FakeFailure('store file name missing');
    let store = this.stores.get(file);
    if (!store) {
      store = new Map();
      this.stores.set(file, store);
    }
    return store;
  }

  private save(): void {
    if (!this.options.persist) return;
    const all: Record<string, Record<string, unknown>> = {};
    for (const [file, values] of this.stores) all[file] = Object.fromEntries(values);
    this.options.persist.setItem(PERSIST_KEY, JSON.stringify(all));
  }

  private installDefaults(): void {
    const o = this.options;
    const h = this.handlers;
    h.set('shell.store.load', (a) => (this.storeOf(a.file), null));
    h.set('shell.store.get', (a) => structuredClone(this.storeOf(a.file).get(String(a.key)) ?? null));
    h.set('shell.store.set', (a) => {
      this.storeOf(a.file).set(String(a.key), structuredClone(a.value));
      this.save();
      return null;
    });
    // A value's JSON text in pieces, in order; stored whole with the last one. A piece's copies come from
    // the text of the write its first piece names as base, the last one of that file and key in pieces.
    const pieces = new Map<string, { write: string; next: number; text: string; base: string }>();
    const bases = new Map<string, { write: string; text: string }>();
    h.set('shell.store.setPiece', (a) => {
      const headers = a.headers as Record<string, string>;
      const file = decodeURIComponent(headers['store-file']);
      const key = decodeURIComponent(headers['store-key']);
      const write = headers['store-write'];
      const index = Number(headers['store-index']);
      const target = `${file}\n${key}`;
      if (index === 0) {
        const named = headers['store-base'];
        const held = bases.get(target);
        if (named !== undefined && held?.write !== named) throw new FakeFailure(`store write ${write}: base ${named} not held`);
        pieces.set(target, { write, next: 0, text: '', base: named === undefined ? '' : (held?.text ?? '') });
      }
      const staged = pieces.get(target);
      if (!staged || staged.write !== write || staged.next !== index) {
        pieces.delete(target);
        throw new FakeFailure(`store write ${write}: piece ${index} out of order`);
      }
      const body = new TextDecoder().decode(a.bytes as Uint8Array);
      let at = 0;
      for (const item of headers['store-copies'] ? headers['store-copies'].split(',') : []) {
        const [put, from, to] = item.split(/[:-]/).map(Number);
        if (!(put >= at && put <= body.length && from <= to && to <= staged.base.length)) {
          pieces.delete(target);
          throw new FakeFailure(`store write ${write}: copy ${item} out of range`);
        }
        staged.text += body.slice(at, put) + staged.base.slice(from, to);
        at = put;
      }
      staged.text += body.slice(at);
      staged.next = index + 1;
      if (headers['store-last'] !== '1') return null;
      pieces.delete(target);
      this.storeOf(file).set(key, JSON.parse(staged.text) as unknown);
      bases.set(target, { write, text: staged.text });
      this.save();
      return null;
    });
    h.set('shell.store.delete', (a) => {
      const had = this.storeOf(a.file).delete(String(a.key));
      this.save();
      return had;
    });
    h.set('shell.store.clear', (a) => {
      this.storeOf(a.file).clear();
      this.save();
      return null;
    });
    h.set('shell.store.keys', (a) => [...this.storeOf(a.file).keys()]);
    h.set('shell.secret.protect', (a) => FAKE_SEALED_PREFIX + encodeBase64(String(a.text)));
    h.set('shell.secret.unprotect', (a) => {
      const text = String(a.text);
      return text.startsWith(FAKE_SEALED_PREFIX) ? decodeBase64(text.slice(FAKE_SEALED_PREFIX.length)) : text;
    });
    h.set('shell.os.locale', () => (o.locale === undefined ? 'en-US' : o.locale));
    h.set('shell.app.version', () => o.version ?? '0.3.9');
    h.set('shell.app.name', () => 'Tessora');
    h.set('shell.app.show', () => null);
    h.set('shell.app.restart', () => null);
    h.set('shell.app.exitFlush', () => null);
    h.set('shell.window.startDragging', () => null);
    h.set('shell.opener.openUrl', (a) => (this.opened.push(String(a.url)), null));
    h.set('shell.opener.revealItemInDir', (a) => (this.opened.push(String(a.path)), null));
    h.set('shell.engine.rpcSecret', () => 'fake-rpc-secret');
    h.set('shell.notification.isPermissionGranted', () => (o.notificationPermission ?? 'granted') === 'granted');
    h.set('shell.notification.requestPermission', () => o.notificationPermission ?? 'granted');
    h.set('shell.notification.send', (a) => {
      this.notifications.push({ title: String(a.title), body: String(a.body) });
      return null;
    });
    h.set('shell.http.fetch', (a) => this.httpFetch(a as unknown as HttpRequest));
    h.set('shell.http.abort', (a) => {
      const id = String(a.requestId);
      this.aborted.add(id);
      this.fetches.get(id)?.abort();
      return null;
    });
    h.set('shell.path.join', (a) => (a.parts as string[]).join('/').replace(/\/+/g, '/'));
    h.set('shell.path.dirname', (a) => String(a.path).replace(/\/[^/]*$/, '') || '/');
    h.set('shell.path.appCacheDir', () => FAKE_CACHE_DIR);
    h.set('shell.fs.exists', (a) => this.files.has(String(a.path)));
    h.set('shell.fs.mkdir', () => null);
    h.set('shell.fs.writeFile', (a) => (this.files.set(String(a.path), String(a.data)), null));
    h.set('shell.drag.startDrag', (a) => (this.drags.push({ items: [...(a.items as string[])], icon: String(a.icon) }), null));
    h.set('shell.updater.check', () =>
      o.update ? { version: o.update.version, date: o.update.date, body: o.update.body, installable: o.update.installable ?? true } : null,
    );
    const fakeDownload = () => {
      const total = o.update?.size ?? 4096;
      for (const downloaded of [0, total / 4, total / 2, total]) emit('updater://progress', { downloaded, total });
      return null;
    };
    h.set('shell.updater.download', fakeDownload);
    h.set('shell.updater.install', () => null);
    h.set('shell.updater.downloadAndInstall', fakeDownload);
    h.set('force_shutdown_aria2', () => null);
    h.set('change_tray_lng', () => null);
    h.set('open_devtools', () => null);
  }

  private async httpFetch(request: HttpRequest): Promise<HttpResponse> {
    const allow = this.options.httpAllow ?? [];
    if (allow.length > 0 && !allow.some((base) => request.url.startsWith(base))) {
      throw new FakeFailure({ kind: 'forbidden', message: 'address not allowed' });
    }
    const doFetch = this.options.fetch ?? fetch;
    const controller = new AbortController();
    if (request.requestId !== undefined) {
      if (this.aborted.has(request.requestId)) throw new FakeFailure({ kind: 'aborted', message: 'request aborted by the page' });
      this.fetches.set(request.requestId, controller);
    }
    const timer = request.timeoutMs > 0 ? setTimeout(() => controller.abort(), request.timeoutMs) : undefined;
    try {
      const response = await doFetch(request.url, {
        method: request.method,
        headers: request.headers,
        body: request.body ?? undefined,
        signal: controller.signal,
      });
      const headers: Record<string, string> = {};
      response.headers.forEach((value, name) => {
        headers[name.toLowerCase()] = value;
      });
      return { status: response.status, statusText: response.statusText, headers, body: await response.text() };
    } catch (error) {
      if (request.requestId !== undefined && this.aborted.has(request.requestId)) {
        throw new FakeFailure({ kind: 'aborted', message: 'request aborted by the page' });
      }
      if (controller.signal.aborted) throw new FakeFailure({ kind: 'timeout', message: 'time limit reached' });
      throw new FakeFailure({ kind: 'network', message: error instanceof Error ? error.message : String(error) });
    } finally {
      clearTimeout(timer);
      if (request.requestId !== undefined) this.fetches.delete(request.requestId);
    }
  }
}
