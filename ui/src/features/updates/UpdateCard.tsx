// The update card at the bottom right: offer, download progress, restart. Presentational: the state and the
// actions come from the caller. Every text from the manifest is rendered as text, never as markup.
import { X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { UpdaterState } from './updaterSlice';

export const CARD_TRANSITION_MS = 300;

export interface UpdateCardProps {
  show: boolean;
  state?: UpdaterState;
  /** Called 300 ms after the close button started the card's exit. */
  onClosed: () => void;
  onUpgrade: () => Promise<void>;
  onRestart: () => Promise<void>;
}

export function UpdateCard({ show, state, onClosed, onUpgrade, onRestart }: UpdateCardProps) {
  const { t } = useTranslation();
  const [entered, setEntered] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const [upgrading, setUpgrading] = useState(false);

  useEffect(() => {
    if (!show) {
      setEntered(false);
      setLeaving(false);
      return undefined;
    }
    // One frame at the start position, so the entry slides in.
    const frame = requestAnimationFrame(() => setEntered(true));
    return () => cancelAnimationFrame(frame);
  }, [show]);

  useEffect(() => {
    if (!leaving) return undefined;
    const timer = setTimeout(onClosed, CARD_TRANSITION_MS);
    return () => clearTimeout(timer);
  }, [leaving, onClosed]);

  if (!show) return null;
  const stage = state?.updaterStage ?? 'notification';
  const length = state?.updaterContentLength ?? 0;
  const progress = Math.max(0, Math.min(100, state?.updaterProgress ?? 0));
  const visible = entered && !leaving;
  // A failed download keeps its stage; the reason takes the place of the progress.
  const error = state?.updaterError;

  const upgrade = () => {
    setUpgrading(true);
    void onUpgrade().finally(() => setUpgrading(false));
  };

  return (
    <section
      className={`update-card${visible ? ' visible' : ''}`}
      data-testid="update-card"
      data-stage={stage}
      aria-label={t('common:update.new-version-found', { newVersion: state?.updaterVersion ?? '' })}
    >
      <header className="update-card-header">
        <span className="update-card-title">
          {t('common:update.new-version-found', { newVersion: state?.updaterVersion ?? '' })}
        </span>
        <button type="button" className="update-card-close" aria-label="close" onClick={() => setLeaving(true)}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      <div className="update-card-body">
        {error && (
          <p className="update-card-error" role="alert" data-testid="update-error">
            {t('common:update.download-failed', { reason: error })}
          </p>
        )}
        {stage === 'notification' && <p>{t('common:update.new-version-found-description')}</p>}
        {stage === 'downloading' && !error && (
          <>
            <p>{t('common:update.downloading')}</p>
            {length > 0 ? (
              <>
                <div
                  className="update-progress"
                  role="progressbar"
                  aria-valuemin={0}
                  aria-valuemax={100}
                  aria-valuenow={progress}
                  data-testid="update-progress"
                >
                  <div className="update-progress-fill" style={{ width: `${progress}%` }} />
                </div>
                <div className="update-progress-text">{progress}%</div>
              </>
            ) : (
              <div className="update-progress indeterminate" role="progressbar" data-testid="update-progress">
                <div className="update-progress-fill" />
              </div>
            )}
          </>
        )}
        {stage === 'completed' && <p>{t('common:update.restart-app-description')}</p>}
        {stage === 'managed' && <p>{t('common:update.package-manager')}</p>}

      </div>
      <footer className="update-card-footer">
        {stage === 'notification' && (
          <button type="button" className="btn btn-primary btn-small" disabled={upgrading} onClick={upgrade}>
            {t('common:update.upgrade')}
          </button>
        )}
        {stage === 'completed' && (
          <button type="button" className="btn btn-primary btn-small" onClick={() => void onRestart()}>
            {t('common:update.restart')}
          </button>
        )}
      </footer>
    </section>
  );
}
