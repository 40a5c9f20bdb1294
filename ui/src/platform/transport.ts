// The one module that knows how a call reaches the shell. Everything else goes through
// `invoke` / `invokeRaw`; tests swap the transport with `setTransport`.
// Must not import anything of the interface outside platform/.
import { nextTask } from './pageTask';

/** A call as it leaves the page: JSON arguments, or raw bytes with request headers. */
export type IpcRequest =
  | { kind: 'json'; args: unknown }
  | { kind: 'raw'; bytes: Uint8Array; headers: Record<string, string> };

/** The shell's answer: `ok` false carries the failure value (CommandError object or text). */
export type IpcReply =
  | { ok: true; kind: 'json'; value: unknown }
  | { ok: true; kind: 'raw'; bytes: Uint8Array }
  | { ok: false; value: unknown };

export interface Transport {
  /** Sends one call named `name`; resolves with the shell's reply, rejects only when no reply came. */
  call(name: string, request: IpcRequest): Promise<IpcReply>;
}

/** A failure answered by the shell (HTTP 400). `value` is the CommandError object or the text. */
export class IpcError extends Error {
  readonly command: string;
  readonly value: unknown;
  constructor(command: string, value: unknown) {
    super(`${command}: ${failureText(value)}`);
    this.name = 'IpcError';
    this.command = command;
    this.value = value;
  }
}

/** The readable text of a failure value: a CommandError's message, a text as is. */
export function failureText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value && typeof value === 'object' && typeof (value as { message?: unknown }).message === 'string') {
    return (value as { message: string }).message;
  }
  return JSON.stringify(value) ?? String(value);
}

/**
 * An argument already encoded as JSON text (a large value encoded ahead of the call, in slices of the
 * page's time): the body carries the text as it is, and the shell reads the value it encodes. The text
 * may come as its parts in order (`parts`), so that a long one is sent in pieces without first being
 * made into one string; `text` joins them when asked.
 */
export class JsonText {
  readonly parts: readonly string[];
  /** The text's length in characters. */
  readonly length: number;
  private joined: string | undefined;

  /** `atOnce`: sent without waiting for a later task (the page is being left). */
  constructor(
    text: string | readonly string[],
    readonly atOnce = false,
  ) {
    this.parts = typeof text === 'string' ? [text] : text;
    this.length = this.parts.reduce((n, part) => n + part.length, 0);
  }

  get text(): string {
    this.joined ??= this.parts.length === 1 ? this.parts[0] : this.parts.join('');
    return this.joined;
  }
}

/** The JSON body of a call's arguments: `JSON.stringify`'s text, with `JsonText` arguments put in as they are. */
export function encodeArgs(args: unknown): string {
  const named = (args ?? {}) as Record<string, unknown>;
  if (!Object.values(named).some((v) => v instanceof JsonText)) return JSON.stringify(named);
  const fields: string[] = [];
  for (const [key, value] of Object.entries(named)) {
    const text = value instanceof JsonText ? value.text : JSON.stringify(value);
    if (text !== undefined) fields.push(`${JSON.stringify(key)}:${text}`);
  }
  return `{${fields.join(',')}}`;
}

/** The arguments with each `JsonText` read back into its value (in-page stand-ins of the shell). */
export function decodeArgs(args: Record<string, unknown>): Record<string, unknown> {
  if (!Object.values(args).some((v) => v instanceof JsonText)) return args;
  return Object.fromEntries(Object.entries(args).map(([key, value]) => [key, value instanceof JsonText ? (JSON.parse(value.text) as unknown) : value]));
}

export interface IpcTransportOptions {
  /**
   * A body holding a `JsonText` argument of at least this many characters is sent as bytes, encoded to
   * UTF-8 a piece per slice of the page's time: Chromium's fetch converts and copies a text body within
   * the call. For the test bridge; the desktop's web view is sent text.
   */
  bytesBodiesFrom?: number;
}

/** Characters per piece of a large body, and the main-thread time spent on pieces before a turn. */
const BODY_PIECE = 64 * 1024;
const BODY_SLICE_MS = 8;

const isHighSurrogate = (code: number) => code >= 0xd800 && code <= 0xdbff;

/** The UTF-8 bytes of `text`, encoded a piece at a time; a piece never ends inside a surrogate pair. */
export async function utf8Of(text: string, atOnce: boolean): Promise<Uint8Array> {
  const encoder = new TextEncoder();
  const bytes = new Uint8Array(text.length * 3);
  let written = 0;
  let start = performance.now();
  for (let at = 0; at < text.length; ) {
    let end = Math.min(at + BODY_PIECE, text.length);
    if (end < text.length && isHighSurrogate(text.charCodeAt(end - 1))) end -= 1;
    written += encoder.encodeInto(text.slice(at, end), bytes.subarray(written)).written;
    at = end;
    if (!atOnce && performance.now() - start >= BODY_SLICE_MS) {
      await nextTask();
      start = performance.now();
    }
  }
  return bytes.subarray(0, written);
}

/** The body of JSON arguments: its text, or its bytes when an encoded argument is large (`bytesFrom`). */
async function jsonBody(args: unknown, bytesFrom: number | undefined): Promise<BodyInit> {
  const text = encodeArgs(args);
  if (bytesFrom === undefined || !hasLargeText(args, bytesFrom)) return text;
  return (await utf8Of(text, sentAtOnce(args))) as BodyInit;
}

const encodedArgs = (args: unknown): JsonText[] => Object.values((args ?? {}) as Record<string, unknown>).filter((v): v is JsonText => v instanceof JsonText);

/** Whether an argument is encoded text of at least `from` characters. */
export const hasLargeText = (args: unknown, from: number): boolean => encodedArgs(args).some((v) => v.text.length >= from);

/** Whether an encoded argument must go without waiting for a later task (the page is being left). */
export const sentAtOnce = (args: unknown): boolean => encodedArgs(args).some((v) => v.atOnce);

/** POST ipc://localhost/<name> (or another base, for the shell's test bridge). */
export function createIpcTransport(base = 'ipc://localhost/', headers: Record<string, string> = {}, options: IpcTransportOptions = {}): Transport {
  return {
    async call(name, request) {
      const init: RequestInit =
        request.kind === 'json'
          ? {
              method: 'POST',
              headers: { ...headers, 'Content-Type': 'application/json' },
              body: await jsonBody(request.args, options.bytesBodiesFrom),
            }
          : {
              method: 'POST',
              headers: { ...headers, ...request.headers, 'Content-Type': 'application/octet-stream' },
              body: request.bytes as BodyInit,
            };
      const response = await fetch(base + encodeURIComponent(name), init);
      const type = response.headers.get('Content-Type') ?? '';
      if (type.startsWith('application/octet-stream')) {
        const bytes = new Uint8Array(await response.arrayBuffer());
        return response.ok ? { ok: true, kind: 'raw', bytes } : { ok: false, value: new TextDecoder().decode(bytes) };
      }
      const text = await response.text();
      const value = text === '' ? null : (JSON.parse(text) as unknown);
      return response.ok ? { ok: true, kind: 'json', value } : { ok: false, value };
    },
  };
}

let current: Transport | null = null;

/** Installs the transport used by every later call (once at start, or per test). */
export function setTransport(transport: Transport): void {
  current = transport;
}

function transport(): Transport {
  if (!current) current = createIpcTransport();
  return current;
}

/** Calls `name` with JSON arguments; resolves with the reply value, rejects with IpcError on failure. */
export async function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const reply = await transport().call(name, { kind: 'json', args });
  if (!reply.ok) throw new IpcError(name, reply.value);
  return (reply.kind === 'json' ? reply.value : reply.bytes) as T;
}

/** Calls a raw-body command ("read_file_binary", "write_at_position"); resolves with the reply bytes. */
export async function invokeRaw(name: string, bytes: Uint8Array, headers: Record<string, string>): Promise<Uint8Array> {
  const reply = await transport().call(name, { kind: 'raw', bytes, headers });
  if (!reply.ok) throw new IpcError(name, reply.value);
  return reply.kind === 'raw' ? reply.bytes : new Uint8Array();
}
