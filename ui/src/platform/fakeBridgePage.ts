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
  const { answers, ...options } = JSON.parse(sessionStorage.getItem(OPTIONS_KEY) ?? '{}') as {
    locale?: string | null;
    version?: string;
    /** Fixed answers by operation name (the engine's secret, a chosen folder, ...). */
    answers?: Record<string, unknown>;
  };
  const shell = new FakeShell({ persist: sessionStorage, httpAllow, ...options });
  for (const [name, value] of Object.entries(answers ?? {})) shell.on(name, () => structuredClone(value));
  setTransport(shell);
  window.__tessoraFake = shell;
  return shell;
}
