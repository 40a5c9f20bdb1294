// The frame's engine watch: completion batches, the all-done notice, errors and the one-second poll.
import { Subject } from 'rxjs';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { create } from 'zustand';
import type { Aria2DownloadManager } from '../engine/aria2DownloadManager';
import { createDownloadSlice, type DownloadSlice } from './downloadSlice';
import { watchDownloadEngineStatus } from './watchEngineStatus';

function setUp(stat: { numActive: string; numWaiting: string; downloadSpeed: string }) {
  const complete = new Subject<string>();
  const errors = new Subject<{ gid: string; error?: string }>();
  const manager = {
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
});
