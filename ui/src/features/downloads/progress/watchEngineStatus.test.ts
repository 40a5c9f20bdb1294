// The frame's engine watch: completion batches, the all-done notice, errors and the one-second poll.
import { Subject } from 'rxjs';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { create } from 'zustand';
import type { Aria2DownloadManager } from '../engine/aria2DownloadManager';
import { createDownloadSlice, type DownloadSlice } from './downloadSlice';
import { downloadRemainingSeconds, watchDownloadEngineStatus } from './watchEngineStatus';

/** The socket side of a manager whose socket never opens. */
const socketless = () => ({ wsClient: { events$: new Subject() }, opened$: new Subject<void>(), isConnected: () => false });

function setUp(stat: { numActive: string; numWaiting: string; downloadSpeed: string }) {
  const complete = new Subject<string>();
  const errors = new Subject<{ gid: string; error?: string }>();
  const manager = {
    ...socketless(),
    downloadComplete$: complete,
    downloadError$: errors,
    getSize: vi.fn(async (gids: string[]) => gids.map((_, i) => 100 + i)),
    getDownloadStatusWatch: vi.fn(async () => ({ active: ['a1'], paused: ['p1'], remainingSize: 1000, globalStat: stat })),
  };
  const app = create<DownloadSlice & { downloadingTaskNum: number }>()((...a) => ({ downloadingTaskNum: 0, ...createDownloadSlice(...a) }));
  app.getState().setTotalDownloadingTaskNum(5);
  const finished: unknown[] = [];
  const notices: number[] = [];
  const stop = watchDownloadEngineStatus(manager as unknown as Aria2DownloadManager, {
    app: () => app.getState(),
    addFinished: (infos) => finished.push(...infos),
    notifyAllDone: () => notices.push(1),
  });
  return { complete, errors, manager, app, finished, notices, stop };
}

afterEach(() => vi.useRealTimers());

describe('watchDownloadEngineStatus', () => {
  it.each([
    ['nothing left', { numActive: '0', numWaiting: '0', downloadSpeed: '0' }, 1, 0],
    ['others still queued', { numActive: '1', numWaiting: '2', downloadSpeed: '0' }, 0, 5],
  ])('five completions within 300 ms make one batch (%s)', async (_, stat, notices, total) => {
    vi.useFakeTimers();
    const w = setUp(stat);
    for (const gid of ['g1', 'g2', 'g2', 'g3', 'g4', 'g5']) {
      w.complete.next(gid);
      await vi.advanceTimersByTimeAsync(60);
    }
    await vi.advanceTimersByTimeAsync(500);
    expect(w.manager.getSize).toHaveBeenCalledTimes(1);
    expect(w.manager.getSize).toHaveBeenCalledWith(['g1', 'g2', 'g3', 'g4', 'g5']);
    expect(w.finished.map((f) => (f as { gid: string }).gid)).toEqual(['g1', 'g2', 'g3', 'g4', 'g5']);
    expect(w.notices.length > 0 ? 1 : 0).toBe(notices);
    expect(w.app.getState().totalDownloadingTaskNum).toBe(total);
    w.stop();
  });

  it.each([
    // The last download of a batch fails: the batch ends all the same, with the failure message.
    ['only failures', [['error', 'e1']], [], ['failed']],
    ['a completion, then the last one fails', [['complete', 'g1'], ['error', 'e1']], [], ['done']],
    // A check overtaken by a later ending is dropped: one moment of all done, one notice.
    ['two batches, the first check answered after the second ending', [['complete', 'g1'], ['wait', '50'], ['complete', 'g2']], [300, 0], ['done']],
    // An ending told after the notice while nothing ran since (one the engine held as done): no second.
    ['an ending found after the notice', [['complete', 'g1'], ['found', 'g2']], [], ['done']],
  ] as const)('all done: %s', async (_name, steps, delays, said) => {
    vi.useFakeTimers();
    const w = setUp({ numActive: '0', numWaiting: '0', downloadSpeed: '0' });
    // The engine holds what has not ended yet; the checks answer with the given delays, in order.
    const ending = (k: string) => k === 'complete' || k === 'error';
    let left = steps.filter(([kind]) => ending(kind)).length;
    const slow = [...delays];
    w.manager.getDownloadStatusWatch.mockImplementation(async () => {
      const wait = slow.shift() ?? 0;
      if (wait > 0) await new Promise((r) => setTimeout(r, wait));
      // The answer tells the state when it is made: a slow one may know of endings not yet seen.
      const held = left;
      return { active: [], paused: [], remainingSize: 0, globalStat: { numActive: String(held), numWaiting: '0', downloadSpeed: '0' } };
    });
    const told: string[] = [];
    w.stop();
    const stop = watchDownloadEngineStatus(w.manager as unknown as Aria2DownloadManager, {
      app: () => w.app.getState(),
      addFinished: () => {},
      notifyAllDone: () => told.push('done'),
      notifyAllFailed: () => told.push('failed'),
    });
    for (const [kind, arg] of steps) {
      if (ending(kind)) left -= 1;
      if (kind === 'complete' || kind === 'found') w.complete.next(arg);
      else if (kind === 'error') w.errors.next({ gid: arg, error: 'boom' });
      else await vi.advanceTimersByTimeAsync(Number(arg));
      if (kind !== 'wait') await vi.advanceTimersByTimeAsync(1100);
    }
    await vi.advanceTimersByTimeAsync(1000);
    expect(told).toEqual(said);
    expect(w.app.getState().totalDownloadingTaskNum).toBe(0);
    stop();
  });

  it('records errors and polls counts, gids and the time left every second', async () => {
    vi.useFakeTimers();
    const w = setUp({ numActive: '1', numWaiting: '2', downloadSpeed: '100' });
    w.errors.next({ gid: 'e1', error: 'boom' });
    expect(w.finished).toMatchObject([{ gid: 'e1', isError: true, errorInfo: 'boom' }]);
    await vi.advanceTimersByTimeAsync(1000);
    const s = w.app.getState();
    expect([s.downloadingTaskNum, s.remainingTime, s.downloadingTaskActiveGids, s.downloadPausedGids]).toEqual([3, '10s', ['a1'], ['p1']]);
    w.stop();
  });

  const stat = (numActive: number, numWaiting: number, downloadSpeed: number) => ({
    numActive: String(numActive),
    numWaiting: String(numWaiting),
    downloadSpeed: String(downloadSpeed),
    numStopped: '0',
    numStoppedTotal: '0',
    uploadSpeed: '0',
  });

  it.each([
    // 17,847 waiting, 1,000 read at 1 MB each, 5 active with 10 MB left in all, at 10 MB/s: every waiting
    // entry counts, not only the page read.
    ['every waiting download counts', { remainingSize: 1010e6, waitingRead: 1000, waitingCounted: 1000, waitingLeft: 1000e6 }, stat(5, 17_847, 10e6), undefined, 1786],
    ['the files finished per second bound it too', { remainingSize: 1010e6, waitingRead: 1000, waitingCounted: 1000, waitingLeft: 1000e6 }, stat(5, 17_847, 10e6), 5, 3571],
    ['all read', { remainingSize: 300, waitingRead: 2, waitingCounted: 2, waitingLeft: 200 }, stat(1, 2, 100), undefined, 3],
    ['no rate at all', { remainingSize: 300 }, stat(1, 2, 0), undefined, 0],
  ])('time left: %s', (_name, w, globalStat, filesPerSecond, seconds) => {
    expect(downloadRemainingSeconds({ active: [], paused: [], globalStat, ...w }, filesPerSecond)).toBe(seconds);
  });

  it('takes the rate of finished downloads from the completions of the last seconds', async () => {
    vi.useFakeTimers();
    let now = 0;
    const complete = new Subject<string>();
    const manager = {
      ...socketless(),
      downloadComplete$: complete,
      downloadError$: new Subject(),
      getSize: vi.fn(async (gids: string[]) => gids.map(() => 1)),
      // 200 small downloads left, bytes that the speed alone would finish at once.
      getDownloadStatusWatch: vi.fn(async () => ({ active: [], paused: [], remainingSize: 2000, waitingRead: 195, waitingCounted: 195, waitingLeft: 1950, globalStat: stat(5, 195, 1e6) })),
    };
    const app = create<DownloadSlice & { downloadingTaskNum: number }>()((...a) => ({ downloadingTaskNum: 0, ...createDownloadSlice(...a) }));
    const stop = watchDownloadEngineStatus(manager as unknown as Aria2DownloadManager, { app: () => app.getState(), addFinished: () => {}, notifyAllDone: () => {}, clock: () => now });
    for (let s = 1; s <= 4; s += 1) {
      for (let i = 0; i < 4; i += 1) complete.next(`g${s}-${i}`);
      now = s * 1000;
      await vi.advanceTimersByTimeAsync(1000);
    }
    // Four a second over the last three seconds: 200 left take 50 s.
    expect(app.getState().remainingTime).toBe('50s');
    stop();
  });
});
