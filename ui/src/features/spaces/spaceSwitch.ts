// The space switch: an ordered sequence that moves the interface, the transfer store and the download
// engine to another space. Every step waits for the one before; a failing step is logged and the
// sequence goes on, so the switching screen always comes down. One switch runs at a time: a switch asked
// for while another runs is refused.

export interface SpaceSwitchSteps {
  /** The id of the space shown now. */
  currentId: () => number | undefined;
  showLoading: (textKey: string) => void;
  hideLoading: () => void;
  clearSelection: () => void;
  /** Saves the engine's session; absent without a download manager. */
  saveEngineSession?: () => Promise<void>;
  pauseAllUploads: () => Promise<void>;
  refreshUser: () => Promise<void>;
  clearTransferViews: () => void;
  switchTransferStoreFile: (id: string) => Promise<void>;
  disconnectEngine?: () => void;
  switchEngineProfile: (orgId: string) => Promise<void>;
  resetEngineClient?: () => Promise<void>;
  setLastSpaceId: (id: number) => Promise<void>;
  /** Empties the library (folder, history, lists, paging) so nothing of the old space is asked anew. */
  resetLibrary: () => void;
  /** Loads the new space's library. */
  reloadLibrary: () => Promise<void>;
  toastSuccess: () => void;
  canSwitchTeamChecker: (id: number) => Promise<void>;
  wait: (ms: number) => Promise<void>;
}

const describe = (e: unknown) => (e instanceof Error ? e.message : String(e));

async function logged(label: string, step: () => unknown): Promise<boolean> {
  try {
    await step();
    return true;
  } catch (error) {
    console.error(label, describe(error));
    return false;
  }
}

let switching = false;

/** True while a switch runs. */
export const isSwitchingSpace = () => switching;

/**
 * `handleTeamChange`: nothing when `newId` is the current space or while another switch runs. Resolves
 * once the screen is down.
 */
export async function handleTeamChange(newId: number, s: SpaceSwitchSteps): Promise<boolean> {
  if (switching || String(newId) === String(s.currentId())) return false;
  switching = true;
  try {
    return await runSwitch(newId, s);
  } finally {
    switching = false;
  }
}

async function runSwitch(newId: number, s: SpaceSwitchSteps): Promise<boolean> {
  const id = String(newId);
  await logged('switch space: show loading failed', () => {
    s.showLoading('org:switch-space.in-progress');
    s.clearSelection();
  });
  if (s.saveEngineSession) await logged('save aria2 session error', s.saveEngineSession);
  s.showLoading('org:switch-space.save-progress');
  await logged('pause uploads error', s.pauseAllUploads);
  await logged('refresh user error', s.refreshUser);
  s.showLoading('org:switch-space.fetch-user-progress');
  await logged('clear transfer views error', s.clearTransferViews);
  await logged('switch transfer store error', () => s.switchTransferStoreFile(id));
  s.showLoading('org:switch-space.switch-db-progress');
  if (s.disconnectEngine) await logged('disconnect aria2 error', s.disconnectEngine);
  await logged('switch aria2 profile error', () => s.switchEngineProfile(id));
  s.showLoading('org:switch-space.start-necessary-service');
  if (s.resetEngineClient) await logged('reset aria2 client error', s.resetEngineClient);
  s.showLoading('org:switch-space.refresh-resource-data');
  // The old space's folder is gone before the new space becomes current, so the new space is never asked
  // about it (permissions, role, lists).
  const reset = await logged('switch space error when reset assets or folder', s.resetLibrary);
  await logged('set last space error', () => s.setLastSpaceId(newId));
  if (reset) await logged('switch space error when reset assets or folder', s.reloadLibrary);
  s.showLoading('org:switch-space.success');
  s.toastSuccess();
  await logged('checkCanSwitchTeam error', () => s.canSwitchTeamChecker(newId));
  await s.wait(500);
  s.hideLoading();
  return true;
}
