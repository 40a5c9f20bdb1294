// JSON-RPC 2.0 over one WebSocket to the download engine: framing with the RPC secret, reply matching by
// id, time-outs, reconnects, and the engine's notifications as a stream. No download logic here.
import { Subject, type Observable } from 'rxjs';

export const DEFAULT_ENGINE_URL = 'ws://localhost:6800/jsonrpc';
/** Time-out of a single waiting request. */
export const REQUEST_TIMEOUT_MS = 5000;
/** Time-out of a multicall: batches may hold hundreds of calls, so it is longer than a single request's. */
export const MULTICALL_TIMEOUT_MS = 30000;

export interface Aria2Event {
  method: string;
  params: unknown;
  gid?: string;
}

export interface Aria2Call {
  methodName: string;
  params: unknown[];
}

type ReplyHandler = (result: unknown) => void;

/** The web view's WebSocket as far as the client uses it; tests hand their own maker. */
export type SocketMaker = (url: string) => WebSocket;

const OPEN = 1;
const CLOSING = 2;

export class Aria2WebSocketClient {
  readonly url: string;
  private readonly token: string;
  private ws: WebSocket | null = null;
  reconnectAttempts = 0;
  readonly maxReconnectAttempts = 10000;
  readonly reconnectInterval = 2000;
  private messageId = 0;
  private readonly callbacks = new Map<string, ReplyHandler>();
  private readonly messageSubject = new Subject<Aria2Event>();
  readonly events$: Observable<Aria2Event> = this.messageSubject.asObservable();
  private readonly openSubject = new Subject<void>();
  /** One value at every open of a socket, the first included: what the engine told a closed socket is lost. */
  readonly opened$: Observable<void> = this.openSubject.asObservable();
  private readonly closeSubject = new Subject<void>();
  /** One value at every close of a socket: a request under way on it gets no answer. */
  readonly closed$: Observable<void> = this.closeSubject.asObservable();
  private readonly makeSocket: SocketMaker;
  /** Time-out of each multicall message (tests shorten it). */
  multicallTimeoutMs = MULTICALL_TIMEOUT_MS;

  constructor(url: string = DEFAULT_ENGINE_URL, secret = '', makeSocket: SocketMaker = (u) => new WebSocket(u)) {
    this.url = url;
    this.token = `token:${secret}`;
    this.makeSocket = makeSocket;
  }

  connect(): void {
    if (this.ws) this.ws.close();
    const ws = this.makeSocket(this.url);
    ws.onopen = () => this.handleOpen();
    ws.onmessage = (e: MessageEvent) => this.handleMessage(e);
    ws.onclose = (e: CloseEvent) => this.handleClose(e, ws);
    ws.onerror = (e: Event) => this.handleError(e);
    this.ws = ws;
    console.log('ws connecting...');
  }

  /**
   * Fire-and-forget: the reply is dropped. Throws when there is no socket, when the socket is closed (the
   * web view would drop the message silently) or when the send is refused.
   */
  sendRequest(method: string, params: unknown[] = []): void {
    if (!this.ws || this.closed()) throw new Error('WebSocket not connected');
    this.ws.send(this.frame(this.nextId(), method, params));
  }

  /** Completes with the reply's `result` (no value for an error reply); fails after REQUEST_TIMEOUT_MS. */
  sendRequestWithCallback<T = unknown>(method: string, params: unknown[] = []): Promise<T> {
    if (!this.ws || this.closed()) return Promise.reject(new Error('WebSocket not connected'));
    const id = this.nextId();
    return this.wait<T>(id, REQUEST_TIMEOUT_MS, () => this.frame(id, method, params), (error) => {
      // The caller's params only: the frame's first param is the secret.
      console.error('Failed to send message method: ', method, JSON.stringify(params), describe(error));
    });
  }

  /** One message with one id for all calls; the secret leads the params of every nested call. */
  multicall<T = unknown[]>(calls: Aria2Call[]): Promise<T> {
    if (!this.ws) return Promise.reject(new Error('WebSocket not initialized'));
    if (this.closed()) return Promise.reject(new Error('WebSocket not connected'));
    const id = this.nextId();
    const nested = calls.map((c) => ({ methodName: c.methodName, params: [this.token, ...c.params] }));
    return this.wait<T>(id, this.multicallTimeoutMs, () =>
      JSON.stringify({ jsonrpc: '2.0', id, method: 'system.multicall', params: [nested] }),
    );
  }

  isConnected(): boolean {
    return this.ws !== null && this.ws.readyState === OPEN;
  }

  /** The socket is closing or closed and not yet replaced: a message sent on it never leaves. */
  private closed(): boolean {
    return this.ws !== null && this.ws.readyState >= CLOSING;
  }

  /** Closes and drops the socket; its close event still arrives and schedules a reconnect. */
  disconnect(): void {
    if (!this.ws) return;
    this.ws.close();
    this.ws = null;
  }

  private nextId(): string {
    const id = String(this.messageId);
    this.messageId += 1;
    return id;
  }

  private frame(id: string, method: string, params: unknown[]): string {
    return JSON.stringify({ jsonrpc: '2.0', id, method, params: [this.token, ...params] });
  }

  private wait<T>(id: string, timeoutMs: number, frame: () => string, onSendError?: (e: unknown) => void): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const timer = setTimeout(() => {
        if (this.callbacks.delete(id)) reject(new Error('WebSocket request timeout'));
      }, timeoutMs);
      this.callbacks.set(id, (result) => {
        clearTimeout(timer);
        resolve(result as T);
      });
      try {
        this.ws!.send(frame());
      } catch (error) {
        clearTimeout(timer);
        this.callbacks.delete(id);
        onSendError?.(error);
        reject(error instanceof Error ? error : new Error(String(error)));
      }
    });
  }

  private handleOpen(): void {
    console.log('WebSocket opened');
    this.reconnectAttempts = 0;
    this.openSubject.next();
  }

  private handleMessage(event: MessageEvent): void {
    if (event.data === undefined || event.data === null || event.data === '') return;
    let message: unknown;
    try {
      message = JSON.parse(String(event.data));
    } catch (error) {
      console.error('Failed to parse WebSocket message:', String(event.data).slice(0, 200), describe(error));
      return;
    }
    if (typeof message !== 'object' || message === null) return;
    const m = message as Record<string, unknown>;
    if ('id' in m) {
      const key = String(m.id);
      const handler = this.callbacks.get(key);
      if (handler) {
        this.callbacks.delete(key);
        handler(m.result);
      }
      return;
    }
    if (typeof m.method === 'string') {
      const first = Array.isArray(m.params) ? (m.params[0] as Record<string, unknown> | undefined) : undefined;
      const gid = first && typeof first === 'object' && typeof first.gid === 'string' ? first.gid : undefined;
      this.messageSubject.next({ method: m.method, params: m.params, gid });
    }
  }

  private handleClose(event: CloseEvent, socket: WebSocket): void {
    console.log('WebSocket closed: ' + event.code + ' ' + event.reason);
    this.closeSubject.next();
    if (event.code === 1000) return;
    // A socket replaced by a newer one must not reconnect: that would close the newer socket in turn.
    if (this.ws !== null && this.ws !== socket) return;
    this.reconnect();
  }

  private handleError(event: Event): void {
    console.error('WebSocket error:', event.type);
  }

  private reconnect(): void {
    if (this.reconnectAttempts >= this.maxReconnectAttempts) {
      console.warn('The maximum number of reconnections has been reached, giving up reconnection');
      return;
    }
    this.reconnectAttempts += 1;
    console.log(`reconnecting in ${this.reconnectInterval} ms (${this.reconnectAttempts}/${this.maxReconnectAttempts})`);
    setTimeout(() => this.connect(), this.reconnectInterval);
  }
}

function describe(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
