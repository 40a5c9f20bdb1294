// The view switch, the selection bar, the empty state and the count line of the library pages.
import { Download, LayoutGrid, List, X } from 'lucide-react';
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { ResourceView } from '../types';

export function ViewSwitch({ view, onChange }: { view: ResourceView; onChange: (v: ResourceView) => void }) {
  const { t } = useTranslation();
  return (
    <div className="view-switch">
      <button
        type="button"
        title={t('material:grid-view')}
        aria-label={t('material:grid-view')}
        className={view === ResourceView.Grid ? 'active' : ''}
        onClick={() => onChange(ResourceView.Grid)}
      >
        <LayoutGrid size={16} />
      </button>
      <button
        type="button"
        title={t('material:list-view')}
        aria-label={t('material:list-view')}
        className={view === ResourceView.List ? 'active' : ''}
        onClick={() => onChange(ResourceView.List)}
      >
        <List size={16} />
      </button>
    </div>
  );
}

export function SelectionActionBar({ count, onDownload, onClose }: { count: number; onDownload?: () => void; onClose: () => void }) {
  const { t } = useTranslation();
  if (count === 0) return null;
  return (
    <div className="selection-bar" data-testid="selection-bar">
      <span>{t('material:selected-count', { count })}</span>
      <span className="divider" />
      {onDownload && (
        <button type="button" onClick={onDownload}>
          <Download size={16} />
          {t('material:download')}
        </button>
      )}
      <button type="button" aria-label="close" onClick={onClose}>
        <X size={16} />
      </button>
    </div>
  );
}

/** The empty library; `upload` is the upload button the page gives, shown while uploads are allowed. */
export function EmptyState({ canUpload, upload }: { canUpload: boolean; upload?: ReactNode }) {
  const { t } = useTranslation();
  return (
    <div className="empty-state" data-testid="empty-state">
      <img src="/illustration/empty-status.svg" alt="" draggable={false} />
      <h3>{t('material:drag-file-here')}</h3>
      <p>{t('material:drag-file-here-description')}</p>
      {canUpload && upload && <div className="empty-upload">{upload}</div>}
    </div>
  );
}

/** In place of the empty state when the list could not be loaded: says so, with a retry. */
export function LoadFailed({ onRetry }: { onRetry: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="empty-state load-failed" role="alert" data-testid="load-failed">
      <img src="/illustration/empty-status.svg" alt="" draggable={false} />
      <h3>{t('material:list-load-failed')}</h3>
      <button type="button" className="btn btn-secondary" onClick={onRetry}>
        {t('material:retry')}
      </button>
    </div>
  );
}

/** "Assets (n)", or while anything is selected: "Select" n "/" total "items". */
export function CountLine({ total, selected, countKey = 'material:file-with-count' }: { total: number; selected: number; countKey?: string }) {
  const { t } = useTranslation();
  if (selected > 0) {
    return (
      <span className="count-line" data-testid="count-line">
        {t('material:select')} <b>{selected}</b> / {total} {t('material:items')}
      </span>
    );
  }
  return (
    <span className="count-line" data-testid="count-line">
      {t(countKey, { count: total })}
    </span>
  );
}

export function TilePlaceholder({ count, className }: { count: number; className: string }) {
  return (
    <div className={`${className} placeholder-grid`} aria-busy="true" data-testid="placeholder">
      {Array.from({ length: count }, (_, i) => (
        <div key={i} className="tile-placeholder">
          <div className="tile-image" />
          <div className="tile-bar" />
          <div className="tile-bar short" />
        </div>
      ))}
    </div>
  );
}

export function RowPlaceholder({ rows }: { rows: number }) {
  return (
    <div className="row-placeholder" aria-busy="true" data-testid="placeholder">
      <div className="tile-bar toolbar" />
      {Array.from({ length: rows }, (_, i) => (
        <div key={i} className="tile-bar row" />
      ))}
    </div>
  );
}
