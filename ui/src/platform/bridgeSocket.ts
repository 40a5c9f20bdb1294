// The test bridge's WebSocket (real-core suite build only): the page's calls and its events over one
// connection, so that the page makes no HTTP request per call (the DevTools client driving the browser
// keeps a record of each request for the page's whole life). Each message, either way, is one binary
// message: a 4-byte big-endian length, a JSON head of that many bytes, then the body.
//
//   page -> bridge  {"call": id, "name", "headers"} + the call's body; {"events": "next"}
//   bridge -> page  {"reply": id, "status", "type"} + the reply's body; {"events": count} + their JSON list
//
// The events are asked for as the page is ready for them: the next answer once the last one is delivered.
import { deliverText, whenDelivered, type ShellEvent } from './events';
import { encodeArgs, hasLargeText, sentAtOnce, utf8Of, type IpcReply, type IpcRequest, type Transport } from './transport';

/** Wait before a closed socket is opened again. */
const RECONNECT_MS = 500;

interface ReplyHead {
  reply?: number;
  status?: number;
  type?: string;
  events?: number;
}

interface Waiting {
  resolve: (reply: IpcReply) => void;
  reject: (error: Error) => void;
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
  /** Messages of calls made while the socket was opening, sent once it is open. */
  private unsent: Uint8Array[] = [];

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
      if (this.isOpen && this.socket) this.socket.send(message);
      else this.unsent.push(message);
    });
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
      this.onOpen(true);
      for (const message of this.unsent.splice(0)) socket.send(message);
      this.askEvents(socket);
    };
    socket.onmessage = (e: MessageEvent<ArrayBuffer>) => this.received(socket, e.data);
    socket.onclose = () => {
      this.isOpen = false;
      this.socket = undefined;
      this.unsent = [];
      this.onOpen(false);
      const lost = [...this.waiting.values()];
      this.waiting.clear();
      for (const w of lost) w.reject(new Error('the test bridge closed the connection before it answered'));
      setTimeout(() => this.connect(), RECONNECT_MS);
    };
  }

  private askEvents(socket: WebSocket): void {
    if (this.socket === socket && this.isOpen) socket.send(encodeMessage({ events: 'next' }, new Uint8Array()));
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
    try {
      waiting.resolve(replyOf(head, body));
    } catch (error) {
      waiting.reject(error instanceof Error ? error : new Error(String(error)));
    }
  }
}
