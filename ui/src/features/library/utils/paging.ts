// The paging bar's rules: which page buttons show, the page-jump field, the page-size change.
import type { PageState } from '../types';

export type PageButton = { kind: 'page'; index: number } | { kind: 'jump'; side: 'left' | 'right'; index: number };

export const pageCount = (total: number, pageSize: number) => (pageSize > 0 ? Math.ceil(Math.max(total, 0) / pageSize) : 0);

/** Buttons for `pages` pages with the 0-based `current` one: all up to seven, else first, a window of five, last. */
export function pageButtons(pages: number, current: number): PageButton[] {
  const page = (index: number): PageButton => ({ kind: 'page', index });
  if (pages <= 7) return Array.from({ length: pages }, (_, i) => page(i));
  let start = Math.max(1, current - 2);
  let end = Math.min(start + 4, pages - 2);
  if (end - start < 4) start = Math.max(1, end - 4);
  if (start > pages - 6) {
    start = pages - 6;
    end = pages - 2;
  }
  const out: PageButton[] = [page(0)];
  if (start > 1) out.push({ kind: 'jump', side: 'left', index: Math.max(1, current - 5) });
  for (let i = start; i <= end; i += 1) out.push(page(i));
  if (end < pages - 2) out.push({ kind: 'jump', side: 'right', index: Math.min(pages - 2, current + 5) });
  out.push(page(pages - 1));
  return out;
}

/**
 * The page a jump text opens (0-based), or null when it is ignored. Grid: only whole numbers 1..pages
 * other than the current page. List: below 1 opens the first page, above the count is ignored.
 */
export function jumpTarget(text: string, pages: number, current: number, variant: 'grid' | 'list'): number | null {
  const trimmed = text.trim();
  if (!/^[+-]?\d+$/.test(trimmed)) return null;
  const n = Number(trimmed);
  if (variant === 'list') {
    if (n < 1) return current === 0 ? null : 0;
    if (n > pages || n - 1 === current) return null;
    return n - 1;
  }
  if (n < 1 || n > pages || n - 1 === current) return null;
  return n - 1;
}

/** A new page size: the grid goes to its first page; the list keeps the first shown row in view. */
export function resize(p: PageState, pageSize: number, variant: 'grid' | 'list'): PageState {
  if (variant === 'grid') return { pageIndex: 0, pageSize };
  return { pageIndex: Math.floor((p.pageSize * p.pageIndex) / pageSize), pageSize };
}

export const PAGE_SIZES = [10, 20, 30, 40, 50];
