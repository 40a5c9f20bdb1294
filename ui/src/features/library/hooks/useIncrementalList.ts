// The folder page's incremental list (grid view): loads 20 items a page as its marker comes into view.
// Each reset starts a new generation; a load begun before it never adds its items to the new list.
import { useCallback, useEffect, useRef, useState } from 'react';

export const INCREMENTAL_PAGE_SIZE = 20;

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

  useEffect(() => {
    generation.current += 1;
    running.current = false;
    setState({ items: [], total: 0, isLoading: false, hasMore: true, error: '', page: 0 });
  }, [resetKey]);

  const loadMore = useCallback(() => {
    const s = stateRef.current;
    if (running.current || !s.hasMore) return;
    running.current = true;
    const mine = generation.current;
    setState((p) => ({ ...p, isLoading: true }));
    loadRef.current(s.page, INCREMENTAL_PAGE_SIZE).then(
      (reply) => {
        if (mine !== generation.current) return;
        running.current = false;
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
        console.error(label === 'files' ? 'Failed to load files:' : 'Failed to load folders:', error instanceof Error ? error.message : '');
        setState((p) => ({ ...p, isLoading: false, error: error instanceof Error && error.message ? error.message : '加载失败' }));
      },
    );
  }, [label]);

  // An empty list that expects more loads its first page by itself.
  useEffect(() => {
    if (state.items.length === 0 && !state.isLoading && state.hasMore && state.error === '') loadMore();
  }, [state.items.length, state.isLoading, state.hasMore, state.error, loadMore, resetKey]);

  return { items: state.items, total: state.total, isLoading: state.isLoading, hasMore: state.hasMore, error: state.error, loadMore };
}
