// The floating bar shown while rows of a transfer list are selected.
import { X } from 'lucide-react';
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

export function SelectionBar({ count, entries, onClose }: { count: number; entries: { label: string; icon: ReactNode; run: () => void }[]; onClose: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="selection-bar transfer-selection" data-testid="transfer-selection-bar">
      <span>{t('material:selected-count', { count })}</span>
      {entries.map((e) => (
        <button key={e.label} type="button" className="btn" onClick={e.run}>
          {e.icon}
          <span>{e.label}</span>
        </button>
      ))}
      <button type="button" className="icon-button" aria-label={t('material:close')} onClick={onClose}>
        <X size={14} />
      </button>
    </div>
  );
}
