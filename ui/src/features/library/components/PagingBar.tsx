// The paging bar: page-jump field, page buttons with their window, page-size chooser.
import { ChevronLeft, ChevronRight } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { PageState } from '../types';
import { jumpTarget, pageButtons, pageCount, PAGE_SIZES, resize } from '../utils/paging';

export function PagingBar({
  page,
  total,
  onChange,
  variant,
}: {
  page: PageState;
  total: number;
  onChange: (p: PageState) => void;
  variant: 'grid' | 'list';
}) {
  const { t } = useTranslation();
  const [jump, setJump] = useState('');
  const pages = pageCount(total, page.pageSize);
  if (pages < 1) return null;
  const go = (pageIndex: number) => onChange({ pageIndex, pageSize: page.pageSize });
  return (
    <nav className="paging-bar" data-testid="paging-bar">
      <input
        className="page-jump"
        value={jump}
        placeholder={t('material:input-page-number-and-enter')}
        onChange={(e) => setJump(e.target.value)}
        onKeyUp={(e) => {
          if (e.key !== 'Enter') return;
          e.currentTarget.blur();
          const target = jumpTarget(jump, pages, page.pageIndex, variant);
          if (target === null) return;
          go(target);
          if (variant === 'grid') setJump('');
        }}
      />
      <div className="page-buttons">
        <button type="button" disabled={page.pageIndex === 0} onClick={() => go(page.pageIndex - 1)}>
          <ChevronLeft size={14} />
          <span className="sr-only">Go to previous page</span>
        </button>
        {pageButtons(pages, page.pageIndex).map((b) =>
          b.kind === 'page' ? (
            <button
              type="button"
              key={`p${b.index}`}
              className={b.index === page.pageIndex ? 'current' : ''}
              aria-current={b.index === page.pageIndex ? 'page' : undefined}
              onClick={() => go(b.index)}
            >
              {b.index + 1}
            </button>
          ) : (
            <button type="button" key={b.side} onClick={() => go(b.index)}>
              •••
            </button>
          ),
        )}
        <button type="button" disabled={page.pageIndex >= pages - 1} onClick={() => go(page.pageIndex + 1)}>
          <ChevronRight size={14} />
          <span className="sr-only">Go to next page</span>
        </button>
      </div>
      <select
        className="page-size"
        value={page.pageSize}
        onChange={(e) => onChange(resize(page, Number(e.target.value), variant))}
        aria-label={t('material:items-per-page')}
      >
        {PAGE_SIZES.map((size) => (
          <option key={size} value={size}>
            {size} {t('material:items-per-page')}
          </option>
        ))}
      </select>
    </nav>
  );
}
