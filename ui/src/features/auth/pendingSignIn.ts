// Which sign-in links are accepted: only while a browser sign-in started in this run is pending.
// Any program can open a "tessora-sync://login" link, so a link nobody asked for is ignored.
// The mark lives in the page session (kept across reloads of the window, gone when the program
// ends), survives "Cancel" so a late browser sign-in still works, and expires after 15 minutes.

export const SIGN_IN_PENDING_MS = 15 * 60 * 1000;
const KEY = 'tessora.sign-in-started-at';

let memory: number | null = null;

function storage(): Storage | null {
  try {
    return typeof sessionStorage === 'undefined' ? null : sessionStorage;
  } catch {
    return null;
  }
}

/** Marks a sign-in as started now (each click on a sign-in button restarts the 15 minutes). */
export function markSignInStarted(now: number = Date.now()): void {
  memory = now;
  storage()?.setItem(KEY, String(now));
}

/** True while a sign-in started less than 15 minutes ago has not completed. */
export function isSignInPending(now: number = Date.now()): boolean {
  const stored = storage()?.getItem(KEY);
  const started = stored != null ? Number(stored) : memory;
  if (started == null || !Number.isFinite(started)) return false;
  return now >= started && now - started < SIGN_IN_PENDING_MS;
}

/** Ends the pending sign-in (after a successful sign-in a replayed link does nothing). */
export function clearSignInPending(): void {
  memory = null;
  storage()?.removeItem(KEY);
}
