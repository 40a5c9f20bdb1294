// The root layout and the two branch layouts of the route tree.
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { Outlet, useLocation, useNavigate } from 'react-router';
import { handleDeepLinkEvent } from '../features/auth/signIn';
import { checkForUpdates, UpdateCard } from './updates';
import { describeError } from '../lib/safeError';
import { deepLink, window_ } from '../platform/shell';
import { appStore } from './appStore';
import { GlobalDialogHost } from './frame';
import { initApp } from './initApp';


export function RootLayout() {
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const firstPath = useRef(pathname);
  const { t, i18n } = useTranslation();
  const navigateRef = useRef(navigate);
  navigateRef.current = navigate;
  const tRef = useRef(t);
  tRef.current = t;

  useEffect(() => {
    const go = (path: string) => navigateRef.current(path);
    const start = () => initApp(appStore, go, tRef.current);
    try {
      return deepLink.onOpenUrl((urls) => void handleDeepLinkEvent(urls, { navigate: go, initApp: start }));
    } catch (error) {
      console.error('deep link error:', describeError(error));
      return undefined;
    }
  }, []);

  useEffect(() => {
    appStore.getState().setLanguage(i18n.language);
  }, [i18n.language]);

  useEffect(() => {
    const path = firstPath.current;
    if (path !== '/login' && path !== '/loading') {
      void initApp(appStore, (p) => navigateRef.current(p), tRef.current).catch((error: unknown) =>
        console.error('initApp failed:', describeError(error)),
      );
    }
    void checkForUpdates().catch((error: unknown) => console.error('update check failed:', describeError(error)));
  }, []);

  return (
    <>
      <Outlet />
      <UpdateCard />
      <GlobalDialogHost />
    </>
  );
}

export function SignInLayout() {
  const { i18n } = useTranslation();
  const illustration = i18n.language === 'zh' ? '/login-bg-zh.svg' : '/login-bg-en.svg';
  return (
    <div className="sign-in-layout">
      <div
        className="drag-strip"
        onMouseDown={(e) => {
          if (e.button === 0) void window_.startDragging().catch(() => {});
        }}
      />
      <div className="sign-in-illustration">
        <img src={illustration} alt="" data-testid="sign-in-illustration" />
      </div>
      <div className="sign-in-panel">
        <div className="sign-in-card">
          <Outlet />
        </div>
      </div>
    </div>
  );
}

export { ApplicationFrame } from './frame';
