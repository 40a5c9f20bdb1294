// Pages that later work fills in; each names its route so the road can be followed.
import { useTranslation } from 'react-i18next';

export function TransferPage() {
  const { t } = useTranslation();
  return <h1 className="page-title" data-testid="transmission-page">{t('material:transmission-task')}</h1>;
}
