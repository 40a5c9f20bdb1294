import { afterEach, describe, expect, it, vi } from 'vitest';
import { emit, EVENTS } from '../../platform/events';
import { FakeShell } from '../../platform/fakeTransport';
import { setTransport } from '../../platform/transport';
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
