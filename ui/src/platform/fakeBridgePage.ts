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
  const { answers, persistCore, ...options } = JSON.parse(sessionStorage.getItem(OPTIONS_KEY) ?? '{}') as {
    locale?: string | null;
    version?: string;
    update?: { version: string; date: string; body: string; size?: number } | null;
    /** Fixed answers by operation name (the engine's secret, a chosen folder, ...). */
    answers?: Record<string, unknown>;
    /** False: the fake core's tasks and the store files stay in memory only (large benchmarks). */
    persistCore?: boolean;
  };
  const shell = new FakeShell({ persist: persistCore === false ? undefined : sessionStorage, httpAllow, ...options });
  // Upload commands and the file system of the in-page core; its tasks survive page loads.
  window.__tessoraFakeCore = new FakeCore(shell, persistCore === false ? undefined : sessionStorage);
  // Fixed answers come last so they win over the fake core's own handlers.
  for (const [name, value] of Object.entries(answers ?? {})) shell.on(name, () => structuredClone(value));
  setTransport(shell);
  window.__tessoraFake = shell;
  return shell;
}
