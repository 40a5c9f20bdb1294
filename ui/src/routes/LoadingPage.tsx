// "/loading": shown while the browser sign-in is pending; waits without a time limit until a code or "Cancel".
import { LoaderCircle } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { cancelLogin } from '../features/auth/signIn';

export function LoadingPage() {
  const { t } = useTranslation('login');
  const navigate = useNavigate();
  return (
    <div className="loading-page">
      <p className="loading-line">
        <LoaderCircle className="spin" size={18} aria-hidden="true" />
        <span>{t('login-loading')}</span>
      </p>
      <button type="button" className="btn btn-plain" onClick={() => cancelLogin(navigate)}>
        {t('cancel-login')}
      </button>
    </div>
  );
}
