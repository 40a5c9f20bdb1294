// The folder page's incremental list (grid view): loads 20 items a page as its marker comes into view.
// Each reset starts a new generation; a load begun before it never adds its items to the new list.
// A failed load is asked again (an empty list by itself, otherwise when the marker is in view), after
// a pause that doubles with every failure in a row, so a service that refuses fast is not hammered.
import { useCallback, useEffect, useRef, useState } from 'react';

export const INCREMENTAL_PAGE_SIZE = 20;
/** Pause before the next attempt after the first failure in a row; it doubles up to the cap. */
export const RETRY_BASE_MS = 500;
export const RETRY_MAX_MS = 30_000;

/** The pause after `failures` failed loads in a row (0 after a success). */
export const retryDelay = (failures: number) => (failures <= 0 ? 0 : Math.min(RETRY_BASE_MS * 2 ** (failures - 1), RETRY_MAX_MS));

export interface IncrementalPage<T> {
  items: T[];
  total: number;
}

export interface IncrementalList<T> {
  items: T[];
  total: number;
  isLoading: boolean;
  hasMore: boolean;
  error: string;
  loadMore: () => void;
}

export function useIncrementalList<T extends { id?: string }>(
  load: (pageIndex: number, pageSize: number) => Promise<IncrementalPage<T>>,
  resetKey: string,
  label: 'files' | 'folders',
): IncrementalList<T> {
  const [state, setState] = useState({ items: [] as T[], total: 0, isLoading: false, hasMore: true, error: '', page: 0 });
  const generation = useRef(0);
  const running = useRef(false);
  const stateRef = useRef(state);
  stateRef.current = state;
  const loadRef = useRef(load);
  loadRef.current = load;
  const failures = useRef(0);
  const retryAt = useRef(0);
  const retryTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const loadMoreRef = useRef<() => void>(() => {});

  useEffect(() => {
    generation.current += 1;
    running.current = false;
    failures.current = 0;
    retryAt.current = 0;
    clearTimeout(retryTimer.current);
    retryTimer.current = undefined;
    setState({ items: [], total: 0, isLoading: false, hasMore: true, error: '', page: 0 });
  }, [resetKey]);
  useEffect(() => () => clearTimeout(retryTimer.current), []);

  const loadMore = useCallback(() => {
    const s = stateRef.current;
    if (running.current || !s.hasMore) return;
    const wait = retryAt.current - Date.now();
    if (wait > 0) {
      // Asked again during the pause: one attempt when it ends.
      retryTimer.current ??= setTimeout(() => {
        retryTimer.current = undefined;
        loadMoreRef.current();
      }, wait);
      return;
    }
    running.current = true;
    const mine = generation.current;
    setState((p) => ({ ...p, isLoading: true }));
    loadRef.current(s.page, INCREMENTAL_PAGE_SIZE).then(
      (reply) => {
        if (mine !== generation.current) return;
        running.current = false;
        failures.current = 0;
        retryAt.current = 0;
        setState((p) => {
          const known = new Set(p.items.map((i) => i.id));
          const page = p.page + 1;
          return {
            items: [...p.items, ...reply.items.filter((i) => !known.has(i.id))],
            total: reply.total,
            page,
            hasMore: page * INCREMENTAL_PAGE_SIZE < reply.total,
            isLoading: false,
            error: '',
          };
        });
      },
      (error: unknown) => {
        if (mine !== generation.current) return;
        running.current = false;
        failures.current += 1;
        retryAt.current = Date.now() + retryDelay(failures.current);
        console.error(label === 'files' ? 'Failed to load files:' : 'Failed to load folders:', error instanceof Error ? error.message : '');
        setState((p) => ({ ...p, isLoading: false, error: error instanceof Error && error.message ? error.message : '加载失败' }));
      },
    );
  }, [label]);
  loadMoreRef.current = loadMore;

  // An empty list that expects more loads its first page by itself, and asks again after a failure.
  useEffect(() => {
    if (state.items.length === 0 && !state.isLoading && state.hasMore) loadMore();
  }, [state.items.length, state.isLoading, state.hasMore, state.error, loadMore, resetKey]);

  return { items: state.items, total: state.total, isLoading: state.isLoading, hasMore: state.hasMore, error: state.error, loadMore };
}
