import { describe, expect, it } from 'vitest';
import { RateMeter, remainingSeconds } from '../../lib/rateMeter';
import { initialTransferData, type TransferData, type UploadTaskNode } from '../../stores/transferStore';
import { batchCounts, UploadFiguresTracker } from './figures';
import { folderStatusOf, noCounts, type StatusCounts } from './folderStatus';
import type { RowProgress } from './uploadSlice';

const mix = (over: Partial<StatusCounts>): [StatusCounts, number] => {
  const c = { ...noCounts(), ...over };
  return [c, Object.values(c).reduce((a, b) => a + b, 0)];
};

describe('folder status from the mix of its files', () => {
  it.each([
    ['no files', {}, 'completed'],
    ['all done', { completed: 3 }, 'completed'],
    ['all waiting', { pending: 3 }, 'pending'],
    ['one uploading among failures', { uploading: 1, error: 2 }, 'uploading'],
    ['done and waiting, none seen uploading', { completed: 250, pending: 1750 }, 'uploading'],
    ['done, waiting and paused', { completed: 2, pending: 1, paused: 1 }, 'uploading'],
    ['done and paused', { completed: 2, paused: 3 }, 'paused'],
    ['all paused', { paused: 3 }, 'paused'],
    ['waiting and paused, none done', { pending: 2, paused: 1 }, 'pending'],
    ['done, waiting and one failed', { completed: 2, pending: 2, error: 1 }, 'pending'],
    ['done and failed, nothing left to run', { completed: 2, error: 1 }, 'error'],
    ['done, cancelled and failed', { completed: 2, canceled: 1, error: 1 }, 'error'],
    ['all failed', { error: 2 }, 'error'],
  ] as const)('%s', (_name, over, status) => {
    const [counts, entries] = mix(over);
    expect(folderStatusOf(counts, entries)).toBe(status);
  });
});

describe('rates from a scripted clock', () => {
  it('gives the growth per second over the window, and nothing before two samples half a second apart', () => {
    let now = 0;
    const meter = new RateMeter(5000, () => now);
    meter.add(0);
    expect(meter.rate()).toBeUndefined();
    now = 400;
    meter.add(100);
    expect(meter.rate()).toBeUndefined();
    for (now = 1000; now <= 10_000; now += 1000) meter.add(now * 2);
    // Samples older than the window are dropped: 10 s at 2,000 per second, measured over the last 5 s.
    expect(meter.rate()).toBe(2000);
    now = 11_000;
    meter.add(20_000);
    expect(meter.rate()).toBeCloseTo(((20_000 - 12_000) * 1000) / 5000);
  });

  it('starts again when the total goes down', () => {
    let now = 0;
    const meter = new RateMeter(5000, () => now);
    meter.add(1000);
    now = 1000;
    meter.add(5000);
    expect(meter.rate()).toBe(4000);
    now = 2000;
    meter.add(10);
    expect(meter.rate()).toBeUndefined();
  });

  it.each([
    ['nothing left', { bytes: 0, files: 0 }, {}, 0],
    ['no rate yet', { bytes: 10, files: 1 }, {}, undefined],
    ['bytes bound: one large file', { bytes: 300e6, files: 1 }, { bytes: 10e6, files: 0 }, 30],
    ['files bound: 1,750 small files at 25 a second beside a fast large one', { bytes: 20e6, files: 1750 }, { bytes: 20e6, files: 25 }, 70],
    ['rounded up', { bytes: 1000, files: 0 }, { bytes: 300 }, 4],
  ] as const)('time left: %s', (_name, left, rates, seconds) => expect(remainingSeconds(left, rates)).toBe(seconds));
});

describe('files left of the batch', () => {
  it.each([
    ['folder files only', { folderFiles: 10, folderFilesEnded: 4, singlesToGo: 0, singlesEnded: 0, uploading: 3 }, { left: 6, total: 10 }],
    ['single files beside a folder count in the total', { folderFiles: 4, folderFilesEnded: 3, singlesToGo: 4, singlesEnded: 1, uploading: 5 }, { left: 5, total: 9 }],
    ['single files only', { folderFiles: 0, folderFilesEnded: 0, singlesToGo: 2, singlesEnded: 1, uploading: 2 }, { left: 2, total: 3 }],
    ['the lists count nothing: the core counts', { folderFiles: 0, folderFilesEnded: 0, singlesToGo: 0, singlesEnded: 0, uploading: 3 }, { left: 3, total: 0 }],
    ['all ended but a retry runs', { folderFiles: 5, folderFilesEnded: 5, singlesToGo: 0, singlesEnded: 0, uploading: 1 }, { left: 1, total: 5 }],
    ['counters past the total', { folderFiles: 2, folderFilesEnded: 5, singlesToGo: 0, singlesEnded: 0, uploading: 0 }, { left: 0, total: 2 }],
  ] as const)('%s', (_name, input, expected) => {
    const counts = batchCounts(input);
    expect(counts).toEqual(expected);
    if (counts.total > 0) expect(counts.left).toBeLessThanOrEqual(counts.total);
  });
});

const file = (id: string, size: number): UploadTaskNode => ({ id, name: id, type: 'file', path: `/u/${id}`, size });
const folder = (id: string, files: number, size: number): UploadTaskNode => ({
  id,
  name: id,
  type: 'folder',
  path: `/u/${id}`,
  size: files * size,
  children: Array.from({ length: files }, (_, i) => file(`${id}-${i}`, size)),
});

describe('the batch followed across looks', () => {
  // A folder of 2,000 files of 10 kB beside a file of 300 MB: per second 25 small files end and the large
  // one moves 10 MB.
  it('counts every queued file, and the time left follows the bytes and files finished per second', () => {
    let now = 0;
    const tracker = new UploadFiguresTracker(() => now, 10_000);
    const big = file('big', 300e6);
    const small = folder('small', 2000, 10e3);
    const lists: TransferData = { ...initialTransferData(), uploadTasks: [small, big], totalUploadTasks: 2000 };
    const progress: Record<string, RowProgress> = {};
    let f = tracker.look(lists, progress, 5, true);
    expect(f).toEqual({ left: 2001, total: 2001, remainingSeconds: undefined });
    for (let s = 1; s <= 10; s += 1) {
      now = s * 1000;
      lists.completedUploadTaskNum = 25 * s;
      progress.small = { status: 'uploading', progress: (25 * s) / 2000 };
      progress.big = { status: 'uploading', progress: (10e6 * s) / 300e6 };
      f = tracker.look(lists, progress, 6, true);
    }
    // 1,750 small files at 25 a second outlast the large file's 200 MB at about 10 MB a second.
    expect(f.left).toBe(1751);
    expect(f.total).toBe(2001);
    expect(f.remainingSeconds).toBe(71);

    // The large file ends: its row is finished, and it counts as ended in the batch.
    lists.uploadFinishedInfos = [{ id: 'big', finishedTime: now, totalLength: 300e6 }];
    delete progress.big;
    f = tracker.look(lists, progress, 5, false);
    expect(f).toMatchObject({ left: 1750, total: 2001 });
  });

  it('a single file that ended stays in the total until the batch ends, and the next batch counts from nothing', () => {
    const tracker = new UploadFiguresTracker(() => 0);
    const lists: TransferData = { ...initialTransferData(), uploadTasks: [file('a', 1), file('b', 1)] };
    expect(tracker.look(lists, {}, 2, false)).toMatchObject({ left: 2, total: 2 });
    lists.uploadFinishedInfos = [{ id: 'a', finishedTime: 1, totalLength: 1 }];
    expect(tracker.look(lists, {}, 1, false)).toMatchObject({ left: 1, total: 2 });
    lists.uploadError = [{ id: 'b', message: 'Task failed' }];
    expect(tracker.look(lists, {}, 0, false)).toMatchObject({ left: 0, total: 2 });
    lists.uploadTasks = [...lists.uploadTasks, file('c', 1)];
    expect(tracker.look(lists, {}, 0, false)).toMatchObject({ left: 1, total: 1 });
  });
});
