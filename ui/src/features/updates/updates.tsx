// Update check entry points used by the root layout; the updater work fills them in.

/** Runs once per page load. */
export async function checkForUpdates(): Promise<void> {}

/** The update card; shows nothing until an update is found. */
export function UpdateCard() {
  return null;
}
