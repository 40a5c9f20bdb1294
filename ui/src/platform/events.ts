// Events pushed by the shell. The shell calls `window.__tessoraIpc.emit(event, payload)` with the
// payload as a function argument; this module fans it out to the listeners of that event.

export type EventHandler<T = unknown> = (payload: T) => void;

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
    value: Object.freeze({ emit }),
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
