import { afterEach, describe, expect, it, vi } from 'vitest';
import { emit, EVENTS } from '../../platform/events';
import { FakeShell } from '../../platform/fakeTransport';
import { setTransport } from '../../platform/transport';
import { commands } from '../../platform/commands';
import { readStatusInOrder } from '../../lib/systemStatusOrder';
import { initializeListener, STATUS_APPLY_MS } from './systemStatusListener';

const status = (activeTasks: number, estimatedRemainingTime?: number) =>
  emit(EVENTS.uploadEvent, { event: { type: 'SystemStatusUpdated', data: { activeTasks, pendingTasks: 0, totalUploadSpeed: 0, estimatedRemainingTime } } });

async function listening() {
  setTransport(new FakeShell({ handlers: { get_system_status: () => ({ activeTasks: 9, pendingTasks: 0, totalUploadSpeed: 0 }) } }));
  const shown: number[] = [];
  const times: string[] = [];
  const stop = await initializeListener(
    (s) => shown.push(s.activeTasks ?? -1),
    (t) => times.push(t),
  );
  return { shown, times, stop };
}

describe('system status events', () => {
  afterEach(() => vi.useRealTimers());

  it('a burst of statuses is shown once at once and once with the last status, the estimate kept', async () => {
    const { shown, times, stop } = await listening();
    vi.useFakeTimers();
    for (let n = 5000; n > 0; n -= 1) status(n, n === 3000 ? 42 : undefined);
    status(0);
    expect(shown).toEqual([9, 5000]);
    vi.advanceTimersByTime(STATUS_APPLY_MS);
    expect(shown).toEqual([9, 5000, 0]);
    expect(times).toHaveLength(1);
    // Quiet since: the next status is shown at once.
    vi.advanceTimersByTime(STATUS_APPLY_MS);
    status(7);
    expect(shown.at(-1)).toBe(7);
    stop();
  });

  it('nothing is applied after the listener stops', async () => {
    const { shown, stop } = await listening();
    vi.useFakeTimers();
    status(2);
    status(1);
    stop();
    vi.advanceTimersByTime(STATUS_APPLY_MS * 2);
    status(0);
    expect(shown).toEqual([9, 2]);
  });
});

describe('system status reads beside the events', () => {
  afterEach(() => vi.useRealTimers());

  /** A listener whose reads answer when the test says, with the status it says. */
  async function withReads() {
    const answers: ((activeTasks: number) => void)[] = [];
    setTransport(
      new FakeShell({
        handlers: {
          get_system_status: () => new Promise((resolve) => answers.push((activeTasks) => resolve({ activeTasks, pendingTasks: 0, totalUploadSpeed: 0 }))),
        },
      }),
    );
    const shown: number[] = [];
    const show = (s: { activeTasks?: number }) => shown.push(s.activeTasks ?? -1);
    const started = initializeListener(show);
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    const read = () => readStatusInOrder(() => commands.getSystemStatus(), show);
    return { answers, shown, started, read };
  }

  it('an event that arrives while the first read is under way is kept over the read', async () => {
    const { answers, shown, started } = await withReads();
    status(0);
    answers[0](2);
    const stop = await started;
    expect(shown).toEqual([0]);
    stop();
  });

  it('a read answered after later events is dropped; one answered first stands over an older held event', async () => {
    const { answers, shown, started, read } = await withReads();
    answers[0](3);
    const stop = await started;
    vi.useFakeTimers();
    // A read under way while the core's last events arrive: its older answer does not stand.
    const late = read();
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    status(1);
    status(0);
    await vi.advanceTimersByTimeAsync(STATUS_APPLY_MS);
    answers[1](1);
    await late;
    expect(shown).toEqual([3, 1, 0]);
    // An event held back by the throttle arrived before a read went out: the read's answer is newer.
    await vi.advanceTimersByTimeAsync(STATUS_APPLY_MS);
    status(5);
    status(4);
    const fresh = read();
    await vi.waitFor(() => expect(answers).toHaveLength(3));
    answers[2](0);
    await fresh;
    await vi.advanceTimersByTimeAsync(STATUS_APPLY_MS);
    expect(shown).toEqual([3, 1, 0, 5, 0]);
    stop();
  });
});
