// Events pushed by the shell. The shell calls `window.__tessoraIpc.emit(event, payload)` with the
// payload as a function argument; this module fans it out to the listeners of that event.
//
// The shell's events arrive in bursts (a cancel of 10,000 tasks sends tens of thousands), and a transport
// may hand many of them to the page in one task (the web view's calls of the entry point, an answer of the
// test bridge's stream). Their delivery takes at most DELIVERY_SLICE_MS of a task: what arrives past it
// waits, in order, for later tasks, so a burst never holds the page as one piece. Events are delivered in
// the order they arrived, later than they came only while a burst is under way.

export type EventHandler<T = unknown> = (payload: T) => void;

/** An event with its payload, as a transport hands it over. */
export interface ShellEvent {
  event: string;
  payload: unknown;
}

/** Main-thread time the delivery of arrived events takes before the page gets a turn. */
export const DELIVERY_SLICE_MS = 8;

const listeners = new Map<string, Set<EventHandler>>();

/** Delivers `payload` to every listener of `event`; a throwing listener does not stop the others. */
export function emit(event: string, payload: unknown): void {
  for (const handler of [...(listeners.get(event) ?? [])]) {
    try {
      handler(payload);
    } catch (error) {
      console.error(`listener of ${event} failed:`, error instanceof Error ? error.message : error);
    }
  }
}

/** Deliveries waiting for a later task, in arrival order. */
const waiting: (() => void)[] = [];
let head = 0;
/** Main-thread time spent on deliveries since the page last had a turn. */
let spent = 0;
/** Whether a turn was asked for (once it comes, the slice starts again and the waiting go on). */
let turnAsked = false;
let turns: MessageChannel | undefined;

/**
 * Deliveries' time after which a turn is asked for, which starts the slice again: lone events, one a task,
 * do not post a message each; a burst asks once, well before its slice ends.
 */
const TURN_AFTER_MS = 2;

/** Runs `delivery` in the current slice of delivery, or after those waiting, in a later task. */
function inTurn(delivery: () => void): void {
  if (head < waiting.length || spent >= DELIVERY_SLICE_MS) waiting.push(delivery);
  else {
    const start = performance.now();
    delivery();
    spent += performance.now() - start;
  }
  if (head < waiting.length || spent >= TURN_AFTER_MS) askTurn();
}

/** A new task for the page (a message, not a timer: no clamping), where the slice starts again. */
function askTurn(): void {
  if (turnAsked) return;
  turnAsked = true;
  if (!turns) {
    turns = new MessageChannel();
    turns.port1.onmessage = onTurn;
  }
  turns.port2.postMessage(null);
}

function onTurn(): void {
  turnAsked = false;
  const start = performance.now();
  while (head < waiting.length && performance.now() - start < DELIVERY_SLICE_MS) waiting[head++]();
  spent = performance.now() - start;
  if (head < waiting.length) askTurn();
  else {
    waiting.length = 0;
    head = 0;
    const done = drained;
    drained = [];
    for (const resolve of done) resolve();
  }
}

/**
 * The shell's delivery of `event` (the entry point and the test bridge's stream): handed to the listeners
 * at once, or, while a burst holds the current task, in a later one after the events before it.
 */
export function deliver(event: string, payload: unknown): void {
  inTurn(() => emit(event, payload));
}

/**
 * `deliver` of a text still to be read (`read` answers one event or a list of them, delivered in order):
 * the reading waits with the delivery, so a burst's parsing is sliced too.
 */
export function deliverText(read: () => ShellEvent | ShellEvent[]): void {
  inTurn(() => {
    let got: ShellEvent | ShellEvent[];
    try {
      got = read();
    } catch (error) {
      console.error('unreadable event:', error instanceof Error ? error.message : error);
      return;
    }
    for (const e of Array.isArray(got) ? got : [got]) emit(e.event, e.payload);
  });
}

/** Deliveries that wait for a later task (tests). */
export const waitingDeliveries = () => waiting.length - head;

let drained: (() => void)[] = [];

/** Resolves once no delivery waits (a transport that pulls events asks for more only then). */
export function whenDelivered(): Promise<void> {
  if (head >= waiting.length) return Promise.resolve();
  return new Promise((resolve) => drained.push(resolve));
}

/** Adds a listener; the returned function removes it (calling it twice is harmless). */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): () => void {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(handler as EventHandler);
  return () => {
    listeners.get(event)?.delete(handler as EventHandler);
  };
}

declare global {
  interface Window {
    __tessoraIpc?: { emit: (event: string, payload: unknown) => void };
  }
}

/** Exposes the entry point the shell calls. Installed once at start, before anything listens. */
export function installEventEntry(target: Window = window): void {
  if (target.__tessoraIpc) return;
  Object.defineProperty(target, '__tessoraIpc', {
    value: Object.freeze({ emit: deliver }),
    writable: false,
    configurable: false,
  });
}

/** Known event names. */
export const EVENTS = {
  deepLink: 'deep-link://new-url',
  uploadEvent: 'upload-event',
  dragDrop: 'window://drag-drop',
  updaterProgress: 'updater://progress',
} as const;
