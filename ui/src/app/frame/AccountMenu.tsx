// The account menu behind the header's avatar.
import { ChevronRight, Copy, Crown, Globe, Home, LogOut, Plug, Settings } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useLocation, useNavigate } from 'react-router';
import { logout } from '../../features/auth/signIn';
import { webSiteLinks } from '../../features/auth/webSiteLinks';
import { ROLES } from '../../features/library/types';
import { formatDate } from '../../lib/formats';
import { changeLanguage } from '../../lib/i18n';
import { toast } from '../../lib/toast';
import { appStore } from '../appStore';
import { useApp } from './shared';

const DEFAULT_AVATAR =
  'data:image/svg+xml;utf8,' +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><circle cx="16" cy="16" r="16" fill="#D6E4FF"/><circle cx="16" cy="13" r="5" fill="#fff"/><path d="M7 26a9 9 0 0 1 18 0" fill="#fff"/></svg>',
  );

function Avatar({ src, size }: { src?: string; size: number }) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [src]);
  return (
    <img className="avatar" src={!src || failed ? DEFAULT_AVATAR : src} alt="" width={size} height={size} onError={() => setFailed(true)} />
  );
}

export function AccountMenu() {
  const { t, i18n } = useTranslation();
  const navigate = useNavigate();
  const [open, setOpen] = useState(false);
  const [langOpen, setLangOpen] = useState(false);
  const u = useApp((s) => ({
    userId: s.userId,
    nickName: s.nickName,
    avatarUrl: s.avatarUrl,
    memberType: s.memberType,
    proInvalidDate: s.proInvalidDate,
    lastSpaceId: s.lastSpaceId,
    member: s.userInOrgDetail,
    canSwitchTeam: s.canSwitchTeam,
  }));
  const ref = useRef<HTMLDivElement>(null);
  const { pathname } = useLocation();
  const dialogOpen = useApp((s) => s.isGlobalDialogOpen);
  // A click elsewhere, Escape, another page, a dialog over the window (a space switch) or another space.
  useEffect(() => {
    if (!open) return undefined;
    const outside = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    const escape = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    document.addEventListener('keydown', escape);
    return () => {
      document.removeEventListener('mousedown', outside);
      document.removeEventListener('keydown', escape);
    };
  }, [open]);
  useEffect(() => setOpen(false), [pathname, u.lastSpaceId]);
  useEffect(() => {
    if (dialogOpen) setOpen(false);
  }, [dialogOpen]);
  useEffect(() => {
    if (!open) setLangOpen(false);
  }, [open]);
  const inTeam = (u.lastSpaceId ?? 0) > 0;
  const member = (u.member ?? {}) as Record<string, string | number | undefined>;
  const avatar = inTeam ? (member.avatarUrl as string | undefined) : u.avatarUrl;
  const teamName = `${member.orgRealName || member.phone || ''}${member.orgNickName ? ` (${member.orgNickName})` : ''}`;
  const role = ROLES[Number(member.roleId ?? 0)] ?? ROLES[0];
  const pro = u.memberType === 1 || u.memberType === 'PRO';
  const validTo = typeof u.proInvalidDate === 'number' ? formatDate(u.proInvalidDate) : '';
  const item = (key: string, icon: ReactNode, label: string, run: () => void, className = '') => (
    <li key={key}>
      <button
        type="button"
        className={`menu-entry ${className}`}
        onClick={() => {
          setOpen(false);
          run();
        }}
      >
        {icon}
        <span>{label}</span>
      </button>
    </li>
  );
  return (
    <div className="account" ref={ref}>
      <button type="button" className="avatar-button" onClick={() => setOpen(!open)} data-testid="account-trigger">
        <Avatar src={avatar} size={32} />
      </button>
      {open && (
        <div className="account-panel" onMouseLeave={() => setOpen(false)}>
          <div className="account-head">
            <Avatar src={avatar} size={36} />
            <div>
              <div className="account-name">
                {inTeam ? teamName : u.nickName}
                {!inTeam && <span className={`member-badge ${pro ? 'pro' : 'free'}`}>{t(pro ? 'account:pro' : 'account:free')}</span>}
              </div>
              <div className="account-id">
                {t('account:user-id')}: {u.userId}
                <button
                  type="button"
                  className="icon-button"
                  aria-label={t('account:copy-user-id')}
                  disabled={!u.userId}
                  onClick={() =>
                    void navigator.clipboard
                      ?.writeText(u.userId ?? '')
                      .then(() => toast.success(t('common:copy-success')))
                      .catch(() => {})
                  }
                >
                  <Copy size={12} />
                </button>
              </div>
              {inTeam ? (
                <div className="account-role">{t(`account:permission.${role.word}`)}</div>
              ) : (
                validTo && (
                  <div className="account-role">
                    {t('account:valid-to')} {validTo}
                    <button
                      type="button"
                      className="icon-button pricing-arrow"
                      aria-label={t('account:route-to-pricing')}
                      title={t('account:route-to-pricing')}
                      onClick={() => void webSiteLinks.openPricing()}
                    >
                      <ChevronRight size={12} />
                    </button>
                  </div>
                )
              )}
            </div>
          </div>
          <ul className="menu">
            {item('settings', <Settings size={14} />, t('account:account-settings'), () => void webSiteLinks.openAccountSettings())}
            {u.canSwitchTeam && item('price', <Crown size={14} />, t('account:package-price'), () => void webSiteLinks.openPricing())}
            {item('site', <Home size={14} />, t('account:official-website'), () => void webSiteLinks.openOfficialWebsite())}
            {item('ext', <Plug size={14} />, t('account:install-browser-extension'), () => void webSiteLinks.openInstallBrowserExtension())}
            <li className="separator" />
            <li>
              <button type="button" className="menu-entry" onClick={() => setLangOpen(!langOpen)}>
                <Globe size={14} />
                <span>{t('common:lng.language')}</span>
                <span className="menu-value">{t(i18n.language.startsWith('zh') ? 'common:lng.zh-CN' : 'common:lng.en-US')}</span>
              </button>
              {langOpen && (
                <ul className="submenu">
                  {(['zh', 'en'] as const).map((lng) => (
                    <li key={lng}>
                      <button type="button" className="menu-entry" onClick={() => void changeLanguage(lng)}>
                        {t(lng === 'zh' ? 'common:lng.zh-CN' : 'common:lng.en-US')}
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </li>
            <li className="separator" />
            {u.canSwitchTeam && (
              <>
                {item('switch', <img src="/logo.svg" alt="" width={14} height={14} />, t('account:switch-space'), () =>
                  appStore.getState().openSwitchTeam(),
                )}
                <li className="separator" />
              </>
            )}
            {item('logout', <LogOut size={14} />, t('account:logout'), () => logout(navigate, appStore.getState().storageInstance), 'danger')}
          </ul>
        </div>
      )}
    </div>
  );
}

