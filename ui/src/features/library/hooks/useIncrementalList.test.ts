import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { retryDelay, useIncrementalList, type IncrementalPage } from './useIncrementalList';

type Item = { id: string };
const page = (from: number, n: number, total: number): IncrementalPage<Item> => ({ items: Array.from({ length: n }, (_, i) => ({ id: String(from + i) })), total });

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** Lets the hook's promises and effects run without moving the clock. */
const settle = () => act(async () => {});

describe('incremental list retries', () => {
  it.each([
    [0, 0],
    [1, 500],
    [2, 1000],
    [5, 8000],
    [7, 30000],
    [20, 30000],
  ])('pause after %d failures in a row: %d ms', (n, ms) => {
    expect(retryDelay(n)).toBe(ms);
  });

  it('an empty list asks again after a failed first load, pausing longer after each failure, then shows the items', async () => {
    let fails = 3;
    const load = vi.fn(async (pageIndex: number) => {
      if (fails > 0) {
        fails -= 1;
        throw new Error('refused');
      }
      return page(pageIndex * 20, 20, 45);
    });
    const { result } = renderHook(() => useIncrementalList<Item>(load, 'k', 'files'));
    await settle();
    expect(load).toHaveBeenCalledTimes(1);
    expect(result.current.error).toBe('refused');
    // No attempt inside a pause, however often the list asks; one at its end.
    for (const pause of [500, 1000, 2000]) {
      const before = load.mock.calls.length;
      act(() => result.current.loadMore());
      await act(async () => vi.advanceTimersByTime(pause - 1));
      expect(load).toHaveBeenCalledTimes(before);
      await act(async () => vi.advanceTimersByTime(1));
      await settle();
      expect(load).toHaveBeenCalledTimes(before + 1);
    }
    expect(result.current.items).toHaveLength(20);
    expect(result.current.error).toBe('');
    // After a success the next page loads at once.
    act(() => result.current.loadMore());
    await settle();
    expect(load).toHaveBeenCalledTimes(5);
    expect(result.current.items).toHaveLength(40);
  });

  it('a reset forgets the pause and loads the new list at once', async () => {
    const load = vi.fn(async () => {
      throw new Error('refused');
    });
    const { rerender } = renderHook(({ key }) => useIncrementalList<Item>(load, key, 'folders'), { initialProps: { key: 'a' } });
    await settle();
    await act(async () => vi.advanceTimersByTime(500));
    await settle();
    expect(load).toHaveBeenCalledTimes(2);
    rerender({ key: 'b' });
    await settle();
    expect(load).toHaveBeenCalledTimes(3);
  });
});
