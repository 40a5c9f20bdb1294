// One space in the chooser and in the space menu.
import { Check } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { SpaceItem } from '../spaceModel';

export function SpaceCard({ item, selected = false, onClick }: { item: SpaceItem; selected?: boolean; onClick: () => void }) {
  const { t } = useTranslation();
  const second =
    item.type === 'personal'
      ? `${t('org:org-personal')} ${item.storage?.used ?? '0'} / ${item.storage?.total ?? '0'}`
      : `${item.plan ? `${t(item.plan)} · ` : ''}${t('org:org-member')} ${item.progress?.current ?? 0}/${item.progress?.total ?? 0}`;
  return (
    <button type="button" className={`space-card ${selected ? 'selected' : ''}`} onClick={onClick} data-testid="space-card">
      <img className="space-icon" src={item.icon} alt="" width={32} height={32} />
      <span className="space-text">
        <span className="space-name-line">
          <span className="space-name">{item.name}</span>
          {item.type === 'team' && <span className={`space-badge ${item.status}`}>{t(`org:org-${item.status}`)}</span>}
        </span>
        <span className="space-second">{second}</span>
      </span>
      {selected && <Check size={16} color="#3366FF" className="space-check" />}
    </button>
  );
}
