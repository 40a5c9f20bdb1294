// "/org": the spaces after sign-in; a click records the space and opens "/material".
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { appStore } from '../app/appStore';
import { useOrgItems } from '../app/frame';
import { SpaceCard } from '../features/spaces/components/SpaceCard';
import { toast } from '../lib/toast';
import { PATHS } from './paths';

export function SpaceChooserPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const items = useOrgItems();
  return (
    <div className="org-page" data-testid="org-page">
      <h1 className="org-heading">{t('org:org-selector')}</h1>
      <div className="org-list">
        {items.map((item) => (
          <div key={item.id} className="org-entry">
            <SpaceCard
              item={item}
              onClick={() => {
                appStore
                  .getState()
                  .setLastSpaceId(item.id)
                  .then(
                    () => navigate(PATHS.material),
                    (error: unknown) => {
                      console.error('setLastSpaceId failed', error instanceof Error ? error.message : '');
                      toast.error(t('org:org-switch-failed'));
                    },
                  );
              }}
            />
          </div>
        ))}
      </div>
    </div>
  );
}
