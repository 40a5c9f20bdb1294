// The switch confirmation and the switching screen, both shown in the global dialog host.
import { X } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { window_ } from '../../../platform/shell';

export function SpaceSwitchAlert({ onConfirm, onClose }: { onConfirm: () => void; onClose: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="dialog-card switch-alert" role="alertdialog" data-testid="switch-alert">
      <div className="dialog-title">
        <span>{t('org:switch-space.alert')}</span>
        <button type="button" className="icon-button" aria-label="Close" onClick={onClose}>
          <X size={16} />
        </button>
      </div>
      <p>{t('org:switch-space.alert-description')}</p>
      <div className="dialog-buttons">
        <button type="button" className="btn btn-secondary" onClick={onClose}>
          {t('common:cancel')}
        </button>
        <button
          type="button"
          className="btn btn-primary"
          onClick={() => {
            // Closed first, so the switching screen the action opens is not closed with it.
            onClose();
            onConfirm();
          }}
        >
          {t('common:confirm')}
        </button>
      </div>
    </div>
  );
}

export function SpaceSwitchingScreen({ description }: { description: string }) {
  const { t } = useTranslation();
  return (
    <div className="switching-screen" data-testid="switching-screen">
      <div
        className="drag-strip"
        data-testid="switching-drag-strip"
        onMouseDown={(e) => {
          if (e.button === 0) void window_.startDragging().catch(() => {});
        }}
      />
      <img src="/illustration/switching_space_loading.gif" alt="" width={250} height={218} draggable={false} />
      <p key={description} className="fade-in">
        {description ? t(description) : ''}
      </p>
    </div>
  );
}
