// @vitest-environment node
// A burst of the shell's events is delivered in slices of the page's tasks: counted per task, never timed.
// The clock and the page's tasks are the test's: each listener call takes 0.05 ms of the clock, and the
// messages the deliveries post for their turns run when the test runs a task.
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { deliver, deliverText, DELIVERY_SLICE_MS, installEventEntry, listen, waitingDeliveries, whenDelivered } from './events';

const EVENT_MS = 0.05;
let now = 0;

/** Messages posted for later tasks, run one a task by `runTask`. */
const posted: (() => void)[] = [];
class TaskChannel {
  readonly port1: { onmessage: ((e: unknown) => void) | null; close: () => void } = { onmessage: null, close: () => {} };
  readonly port2 = { postMessage: () => void posted.push(() => this.port1.onmessage?.({})) };
}
/** Runs the next task of the page; false when none is queued. */
const runTask = () => {
  const task = posted.shift();
  task?.();
  return task !== undefined;
};

beforeAll(() => vi.stubGlobal('MessageChannel', TaskChannel));
afterEach(() => vi.restoreAllMocks());

describe('event delivery', () => {
  it('a burst of 10,000 envelopes handed over in one task: each task delivers one slice of them, all in order', async () => {
    vi.spyOn(performance, 'now').mockImplementation(() => now);
    const got: number[] = [];
    const perTask: number[] = [];
    const off = listen<number>('upload-event', (n) => {
      now += EVENT_MS;
      got.push(n);
    });
    const target = {} as Window;
    installEventEntry(target);
    // The web view calls the entry point 10,000 times in one task.
    for (let i = 0; i < 10_000; i += 1) target.__tessoraIpc!.emit('upload-event', i);
    perTask.push(got.length);
    while (waitingDeliveries() > 0) {
      const before = got.length;
      expect(runTask()).toBe(true);
      perTask.push(got.length - before);
    }
    off();
    const slice = Math.ceil(DELIVERY_SLICE_MS / EVENT_MS) + 1;
    expect(got).toEqual(Array.from({ length: 10_000 }, (_, i) => i));
    expect(Math.max(...perTask)).toBeLessThanOrEqual(slice);
    expect(perTask.length).toBeGreaterThanOrEqual(Math.floor(10_000 / slice));
    expect(perTask.every((n) => n > 0)).toBe(true);
  });

  it('a lone event is delivered at once, and a list read from a text keeps its order behind those waiting', async () => {
    vi.spyOn(performance, 'now').mockImplementation(() => now);
    const got: unknown[] = [];
    const off = listen('upload-event', (p) => {
      now += EVENT_MS;
      got.push(p);
    });
    while (runTask());
    deliver('upload-event', 'alone');
    expect(got).toEqual(['alone']);
    for (let i = 0; i < 400; i += 1) deliver('upload-event', i);
    deliverText(() => [
      { event: 'upload-event', payload: 'a' },
      { event: 'upload-event', payload: 'b' },
    ]);
    deliverText(() => JSON.parse('not json') as never);
    deliver('upload-event', 'last');
    expect(got.length).toBeLessThan(400);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const delivered = whenDelivered();
    while (runTask());
    await delivered;
    off();
    expect(got).toEqual(['alone', ...Array.from({ length: 400 }, (_, i) => i), 'a', 'b', 'last']);
  });
});
