// The frame header's search field: typing changes only the field; blur or Enter commits; Ctrl/Meta+
// Shift+F focuses it from anywhere.
import { Search } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { commitSearch, isSearchShortcut } from '../utils/search';

export function SearchField({ keywords, onCommit }: { keywords: string[]; onCommit: (next: string[]) => void }) {
  const { t } = useTranslation();
  const [text, setText] = useState(keywords[0] ?? '');
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isSearchShortcut(e)) return;
      e.preventDefault();
      ref.current?.focus();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  const commit = () => {
    const next = commitSearch(keywords, text);
    if (next) onCommit(next);
  };
  return (
    <label className="search-field">
      <Search size={14} color="#8F9BB3" />
      <input
        ref={ref}
        data-testid="search-field"
        value={text}
        placeholder={t('material:search-name-or-remark')}
        onChange={(e) => setText(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === 'Enter') e.currentTarget.blur();
        }}
      />
    </label>
  );
}
