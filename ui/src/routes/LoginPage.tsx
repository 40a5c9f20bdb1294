// "/login": banner with the program's version, the two sign-in buttons, registration and the language toggle.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { handlePhoneLogin, handleRegister, handleScanLogin } from '../features/auth/signIn';
import { app } from '../platform/shell';
import { LanguageToggle } from './LanguageToggle';

export function LoginPage() {
  const { t } = useTranslation('login');
  const navigate = useNavigate();
  const [version, setVersion] = useState('');

  useEffect(() => {
    app.version().then(setVersion, () => setVersion(''));
  }, []);

  return (
    <div className="login-page">
      <div className="login-banner">
        <img src="/login-banner.svg" alt="" draggable={false} />
        {version && (
          <span className="version-badge" data-testid="version">
            v{version}
          </span>
        )}
      </div>
      <div className="login-actions">
        <button type="button" className="btn btn-primary" onClick={() => handlePhoneLogin(navigate)}>
          {t('phoneEmailLogin')}
        </button>
        <button type="button" className="btn btn-secondary" onClick={() => handleScanLogin(navigate)}>
          {t('qrCodeLogin')}
        </button>
        <p className="register-line">
          {t('register-tips')}
          <a
            href="#register"
            onClick={(e) => {
              e.preventDefault();
              handleRegister(navigate);
            }}
          >
            {t('register')}
          </a>
        </p>
      </div>
      <LanguageToggle />
    </div>
  );
}
