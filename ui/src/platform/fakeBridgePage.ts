// Browser-suite build only: installs the fake shell in the page. Store files persist in the tab's
// session so whole-page loads keep them; the suite reads and drives the fake via `window.__tessoraFake`.
import { FakeShell } from './fakeTransport';
import { setTransport } from './transport';

const OPTIONS_KEY = 'tessora-fake-bridge-options';

declare global {
  interface Window {
    __tessoraFake?: FakeShell;
  }
}

export function installFakeBridge(httpAllow: string[]): FakeShell {
  const options = JSON.parse(sessionStorage.getItem(OPTIONS_KEY) ?? '{}') as { locale?: string | null; version?: string };
  const shell = new FakeShell({ persist: sessionStorage, httpAllow, ...options });
  setTransport(shell);
  window.__tessoraFake = shell;
  return shell;
}
