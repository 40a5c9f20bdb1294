// The one module that knows how a call reaches the shell. Everything else goes through
// `invoke` / `invokeRaw`; tests swap the transport with `setTransport`.
// Must not import anything of the interface outside platform/.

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

/** POST ipc://localhost/<name> (or another base, for the shell's test bridge). */
export function createIpcTransport(base = 'ipc://localhost/', headers: Record<string, string> = {}): Transport {
  return {
    async call(name, request) {
      const init: RequestInit =
        request.kind === 'json'
          ? {
              method: 'POST',
              headers: { ...headers, 'Content-Type': 'application/json' },
              body: JSON.stringify(request.args ?? {}),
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
