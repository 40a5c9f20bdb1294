// Browser-suite build only: installs the fake shell in the page. Store files persist in the tab's
// session so whole-page loads keep them (so do the fake core's tasks); the suite reads and drives the fake via `window.__tessoraFake`.
import { FakeCore } from './fakeCore';
import { FakeShell } from './fakeTransport';
import { setTransport } from './transport';

const OPTIONS_KEY = 'tessora-fake-bridge-options';

declare global {
  interface Window {
    __tessoraFake?: FakeShell;
    __tessoraFakeCore?: FakeCore;
  }
}

export function installFakeBridge(httpAllow: string[]): FakeShell {
  const options = JSON.parse(sessionStorage.getItem(OPTIONS_KEY) ?? '{}') as { locale?: string | null; version?: string };
  const shell = new FakeShell({ persist: sessionStorage, httpAllow, ...options });
  setTransport(shell);
  window.__tessoraFake = shell;
  // Upload commands and the file system of the in-page core; its tasks survive page loads.
  window.__tessoraFakeCore = new FakeCore(shell, sessionStorage);
  return shell;
}
