// Web-site pages opened in the system browser.
import { BROWSER_EXTENSION_URL, WEB_BASE_URL } from '../../lib/config';
import { opener } from '../../platform/shell';
import { buildSignInState } from './signInState';

const open = (url: string) => opener.openUrl(url);

/** The browser sign-in address: base + "/auth?state=" + a new state parameter. */
export const signInAddress = (base: string = WEB_BASE_URL) => `${base}/auth?state=${buildSignInState()}`;

export const webSiteLinks = {
  openPhoneLogin: () => open(signInAddress()),
  openScanLogin: () => open(signInAddress()),
  openRegister: () => open(`${WEB_BASE_URL}/auth/verify-email`),
  openHome: () => open(`${WEB_BASE_URL}/home/all`),
  openFileDetail: (id: string | number) => open(`${WEB_BASE_URL}/detail/${id}`),
  openGroup: (id: string | number) => open(`${WEB_BASE_URL}/group/${id}`),
  openFolder: (id: string | number) => open(`${WEB_BASE_URL}/home/folder/${id}`),
  openOnWebSite: (id: string | number, itemType: string) =>
    itemType === 'folder' ? open(`${WEB_BASE_URL}/home/folder/${id}`) : open(`${WEB_BASE_URL}/detail/${id}`),
  openPricing: () => open(`${WEB_BASE_URL}/pricing`),
  openAccountSettings: () => open(`${WEB_BASE_URL}/profile`),
  openOfficialWebsite: () => open(WEB_BASE_URL),
  openInstallBrowserExtension: () => open(BROWSER_EXTENSION_URL),
  openInLocal: (localPath: string) => opener.revealItemInDir(localPath),
};
