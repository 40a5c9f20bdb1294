// The sign-in road: buttons that start a browser sign-in, the deep-link handler, the code
// exchange, the user refresh with its messages, and logout.
import type { TFunction } from 'i18next';
import { describeError } from '../../lib/safeError';
import { serviceErrorKind } from '../../lib/serviceApi';
import { SettingsStore } from '../../lib/settingsStore';
import { DEVELOPER_BUILD } from '../../lib/config';
import { toast } from '../../lib/toast';
import { commands } from '../../platform/commands';
import { app } from '../../platform/shell';
import type { CurrentUser } from './api';
import { isPlausibleSignInCode, parseDeepLink } from './deepLink';
import { checkSignInRecord, exchangeSignInCode } from './exchangeSignInCode';
import { clearSignInPending, isSignInPending, markSignInStarted } from './pendingSignIn';
import { webSiteLinks } from './webSiteLinks';

export type Navigate = (path: string) => void;

export const LOGIN_REDIRECT_DELAY_MS = 2000;

const opened = (what: Promise<unknown>) =>
  what.catch((error: unknown) => console.error('Failed to open the browser:', describeError(error)));

export function handlePhoneLogin(navigate: Navigate): void {
  markSignInStarted();
  void opened(webSiteLinks.openPhoneLogin());
  navigate('/loading');
}

export function handleScanLogin(navigate: Navigate): void {
  markSignInStarted();
  void opened(webSiteLinks.openScanLogin());
  navigate('/loading');
}

/** Registration ends in a sign-in at the web site too, so it counts as a pending sign-in. */
export function handleRegister(navigate: Navigate): void {
  markSignInStarted();
  void opened(webSiteLinks.openRegister());
  navigate('/loading');
}

/** Back to "/login"; the pending sign-in stays, so a late browser sign-in still completes. */
export function cancelLogin(navigate: Navigate): void {
  navigate('/login');
}

export interface SignInDeps {
  navigate: Navigate;
  initApp: () => Promise<void>;
}

let exchanging = false;

/** Exchanges the code, checks and stores the record, initialises and shows the space chooser. */
export async function handleDeeplinkLogin(code: string, deps: SignInDeps): Promise<void> {
  // One exchange at a time: a second link arriving meanwhile must not overwrite the first record.
  if (exchanging) {
    console.warn('Ignored a login link: a sign-in is being completed');
    return;
  }
  exchanging = true;
  try {
    const record = checkSignInRecord(await exchangeSignInCode(code));
    const settings = await SettingsStore.getInstance();
    await settings.setRequestToken(record);
    clearSignInPending();
    await deps.initApp();
    deps.navigate('/org');
  } catch (error) {
    console.error('Failed to process login:', describeError(error));
  } finally {
    exchanging = false;
  }
}

/** One "deep-link://new-url" event: only its first address counts. */
export async function handleDeepLinkEvent(urls: string[], deps: SignInDeps): Promise<void> {
  if (!urls || urls.length === 0) return;
  const link = parseDeepLink(urls[0]);
  switch (link.type) {
    case 'login':
      if (!link.code) {
        console.log('Missing code parameter for login');
        return;
      }
      if (!isSignInPending()) {
        console.warn('Ignored a login link: no sign-in was started in this run');
        return;
      }
      if (!isPlausibleSignInCode(link.code)) {
        console.warn('Ignored a login link: malformed code');
        return;
      }
      // The browser has handed the sign-in back: the window comes to the front.
      void app.show().catch((error: unknown) => console.error('show failed:', describeError(error)));
      await handleDeeplinkLogin(link.code, deps);
      return;
    case 'show':
      await app.show().catch((error: unknown) => console.error('show failed:', describeError(error)));
      return;
    case 'devtools':
      if (!DEVELOPER_BUILD) {
        console.warn('Ignored a devtools link outside developer builds');
        return;
      }
      await commands.openDevtools().catch(() => {});
      return;
  }
}

export interface InitUserDeps {
  fetchUser: () => Promise<CurrentUser | undefined>;
  navigate: Navigate;
  t: TFunction;
}

/** The user refresh with messages: network trouble shows "network-error"; anything else "login-failed" and "/login" 2 s later. */
export async function initUser(deps: InitUserDeps): Promise<CurrentUser | undefined> {
  try {
    return await deps.fetchUser();
  } catch (error) {
    console.error('Failed to fetch user:', describeError(error));
    const kind = serviceErrorKind(error);
    if (kind === 'network' || kind === 'timeout') {
      toast.error(deps.t('login:network-error'));
    } else {
      toast.error(deps.t('login:login-failed'));
      setTimeout(() => deps.navigate('/login'), LOGIN_REDIRECT_DELAY_MS);
    }
    return undefined;
  }
}

/** Shows "/login" and clears the settings file (not waited for; skipped while it is not ready). */
export function logout(navigate: Navigate, storage: SettingsStore | null): void {
  navigate('/login');
  storage?.clear().catch((error: unknown) => console.error('Failed to clear settings:', describeError(error)));
}
