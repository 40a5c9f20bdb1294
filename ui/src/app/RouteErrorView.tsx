// What the window shows when a page fails to render: the error is logged and the user gets a way back
// to the library. A path outside the route table still renders nothing at all.
import { useTranslation } from 'react-i18next';
import { isRouteErrorResponse, useNavigate, useRouteError } from 'react-router';
import { describeError } from '../lib/safeError';
import { PATHS } from '../routes/paths';

export function RouteErrorView() {
  const error = useRouteError();
  const navigate = useNavigate();
  const { t } = useTranslation();
  if (isRouteErrorResponse(error) && error.status === 404) return null;
  console.error('render error:', describeError(error));
  return (
    <div className="route-error" role="alert" data-testid="route-error">
      <h2>{t('common:route-error.title')}</h2>
      <p>{describeError(error)}</p>
      <button type="button" className="btn btn-primary" onClick={() => navigate(PATHS.material, { replace: true })}>
        {t('common:route-error.back')}
      </button>
    </div>
  );
}
