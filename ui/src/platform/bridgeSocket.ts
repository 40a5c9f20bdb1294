// The test bridge's WebSocket (real-core suite build only): the page's calls and its events over one
// connection, so that the page makes no HTTP request per call (the DevTools client driving the browser
// keeps a record of each request for the page's whole life). Each message, either way, is one binary
// message: a 4-byte big-endian length, a JSON head of that many bytes, then the body.
//
//   page -> bridge  {"call": id, "name", "headers"} + the call's body; {"events": "next"}
//   bridge -> page  {"reply": id, "status", "type"} + the reply's body; {"events": count} + their JSON list
//
// The events are asked for as the page is ready for them: the next answer once the last one is delivered.
// The browser may hand the page a burst of messages in one task; each is read in a task of its own, as
// a fetch's answer is, so that the work that awaits each reply does not pile up in one task.
import { deliverText, whenDelivered, type ShellEvent } from './events';
import { nextTask } from './pageTask';
import { encodeArgs, hasLargeText, sentAtOnce, utf8Of, type IpcReply, type IpcRequest, type Transport } from './transport';

/** Wait before a closed socket is opened again. */
const RECONNECT_MS = 500;
/**
 * Calls out on the socket at once; the others wait their turn in the page, as the browser holds a page's
 * HTTP requests to one host to six connections: answers come spread out, not in a burst that the browser
 * hands over (and its DevTools client records) in one task.
 */
export const CALLS_AT_ONCE = 6;

interface ReplyHead {
  reply?: number;
  status?: number;
  type?: string;
  events?: number;
}

interface Waiting {
  resolve: (reply: IpcReply) => void;
  reject: (error: Error) => void;
  /** The socket the call went out on; none while it waits for one to open. */
  on?: WebSocket;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();

/** A message: the head's length, the head's JSON text, the body. */
export function encodeMessage(head: unknown, body: Uint8Array): Uint8Array {
  const headBytes = encoder.encode(JSON.stringify(head));
  const out = new Uint8Array(4 + headBytes.length + body.length);
  new DataView(out.buffer).setUint32(0, headBytes.length);
  out.set(headBytes, 4);
  out.set(body, 4 + headBytes.length);
  return out;
}

/** The head and body of a message; throws when its length does not fit. */
export function decodeMessage(data: ArrayBuffer): { head: ReplyHead; body: Uint8Array } {
  const size = new DataView(data).getUint32(0);
  if (4 + size > data.byteLength) throw new Error('bridge socket: head longer than the message');
  return { head: JSON.parse(decoder.decode(new Uint8Array(data, 4, size))) as ReplyHead, body: new Uint8Array(data, 4 + size) };
}

/** The reply a message of the bridge carries. */
export function replyOf(head: ReplyHead, body: Uint8Array): IpcReply {
  const ok = head.status === 200;
  if (head.type?.startsWith('application/octet-stream')) {
    return ok ? { ok: true, kind: 'raw', bytes: body.slice() } : { ok: false, value: decoder.decode(body) };
  }
  const text = decoder.decode(body);
  const value = text === '' ? null : (JSON.parse(text) as unknown);
  return ok ? { ok: true, kind: 'json', value } : { ok: false, value };
}

export class BridgeSocket implements Transport {
  private socket: WebSocket | undefined;
  private isOpen = false;
  private nextId = 1;
  /** Calls sent or waiting to be sent, by id. */
  private readonly waiting = new Map<number, Waiting>();
  /** Calls not sent yet, in order: made while no socket was open, or waiting their turn (CALLS_AT_ONCE). */
  private unsent: { id: number; message: Uint8Array }[] = [];
  /** Calls out on the open socket and not answered yet. */
  private out = 0;
  /** Messages received and not read yet, in order, each with its socket; `data` none: the socket closed. */
  private readonly inbox: { socket: WebSocket; data?: ArrayBuffer }[] = [];
  private reading = false;

  /**
   * `url`: ws://…/socket?token=…; `largeFrom`: characters of encoded text from which a body is encoded
   * in slices of the page's time; `onOpen` hears whether the socket is open (the bridge keeps the page's
   * events from then on).
   */
  constructor(
    private readonly url: string,
    private readonly largeFrom: number,
    private readonly onOpen: (open: boolean) => void = () => {},
  ) {
    this.connect();
  }

  async call(name: string, request: IpcRequest): Promise<IpcReply> {
    const headers = request.kind === 'json' ? { 'content-type': 'application/json' } : { ...request.headers, 'content-type': 'application/octet-stream' };
    const body = request.kind === 'json' ? await this.jsonBytes(request.args) : request.bytes;
    const id = this.nextId++;
    const message = encodeMessage({ call: id, name, headers }, body);
    return new Promise<IpcReply>((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.unsent.push({ id, message });
      this.sendNext();
    });
  }

  /** Sends the waiting calls while the socket is open and fewer than CALLS_AT_ONCE are out. */
  private sendNext(): void {
    const socket = this.socket;
    while (socket && this.isOpen && this.out < CALLS_AT_ONCE) {
      const next = this.unsent.shift();
      if (!next) return;
      const waiting = this.waiting.get(next.id);
      if (!waiting) continue;
      waiting.on = socket;
      this.out += 1;
      socket.send(next.message);
    }
  }

  private async jsonBytes(args: unknown): Promise<Uint8Array> {
    const text = encodeArgs(args);
    return hasLargeText(args, this.largeFrom) ? utf8Of(text, sentAtOnce(args)) : encoder.encode(text);
  }

  private connect(): void {
    const socket = new WebSocket(this.url);
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    socket.onopen = () => {
      this.isOpen = true;
      this.out = 0;
      this.onOpen(true);
      this.sendNext();
      this.askEvents(socket);
    };
    socket.onmessage = (e: MessageEvent<ArrayBuffer>) => this.toInbox({ socket, data: e.data });
    socket.onclose = () => {
      this.isOpen = false;
      this.socket = undefined;
      this.onOpen(false);
      // Calls not sent fail now; those it carried once their answers that came before the close are read.
      for (const { id } of this.unsent.splice(0)) this.fail(id);
      this.toInbox({ socket });
      setTimeout(() => this.connect(), RECONNECT_MS);
    };
  }

  private fail(id: number): void {
    const waiting = this.waiting.get(id);
    this.waiting.delete(id);
    waiting?.reject(new Error('the test bridge closed the connection before it answered'));
  }

  private toInbox(entry: { socket: WebSocket; data?: ArrayBuffer }): void {
    this.inbox.push(entry);
    if (!this.reading) void this.readInbox();
  }

  private askEvents(socket: WebSocket): void {
    if (this.socket === socket && this.isOpen) socket.send(encodeMessage({ events: 'next' }, new Uint8Array()));
  }

  private async readInbox(): Promise<void> {
    this.reading = true;
    for (let next = this.inbox.shift(); next; next = this.inbox.shift()) {
      await nextTask();
      if (next.data) this.received(next.socket, next.data);
      else for (const [id, waiting] of this.waiting) if (waiting.on === next.socket) this.fail(id);
    }
    this.reading = false;
  }

  private received(socket: WebSocket, data: ArrayBuffer): void {
    let message: ReturnType<typeof decodeMessage>;
    try {
      message = decodeMessage(data);
    } catch (error) {
      console.error('unreadable bridge message:', error instanceof Error ? error.message : error);
      return;
    }
    const { head, body } = message;
    if (head.events !== undefined) {
      const text = decoder.decode(body);
      deliverText(() => JSON.parse(text) as ShellEvent[]);
      void whenDelivered().then(() => this.askEvents(socket));
      return;
    }
    const id = head.reply;
    const waiting = id === undefined ? undefined : this.waiting.get(id);
    if (id === undefined || !waiting) return;
    this.waiting.delete(id);
    if (waiting.on === this.socket) {
      this.out -= 1;
      this.sendNext();
    }
    try {
      waiting.resolve(replyOf(head, body));
    } catch (error) {
      waiting.reject(error instanceof Error ? error : new Error(String(error)));
    }
  }
}
