// Pages that later work fills in; each names its route so the road can be followed.
import { useTranslation } from 'react-i18next';

export function SpaceChooserPage() {
  const { t } = useTranslation();
  return <h1 className="page-title" data-testid="org-page">{t('org:org-selector')}</h1>;
}

export function MaterialPage() {
  const { t } = useTranslation();
  return <h1 className="page-title" data-testid="material-page">{t('material:all-materials')}</h1>;
}

export function FolderPage() {
  const { t } = useTranslation();
  return <h1 className="page-title" data-testid="folder-page">{t('material:folder')}</h1>;
}

export function TransferPage() {
  const { t } = useTranslation();
  return <h1 className="page-title" data-testid="transmission-page">{t('material:transmission-task')}</h1>;
}
