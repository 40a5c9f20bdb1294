// `appStore` slice of the spaces. Only the two steps the start-up needs are declared here; the
// space chooser fills them in (team list, switch setting).
import type { StateCreator } from 'zustand';

export interface SpacesSlice {
  orgList: unknown[];
  /** Decides whether team features are offered for space `id`. */
  canSwitchTeamChecker: (id: number) => Promise<void>;
  /** Loads the list of spaces. */
  initOrg: () => Promise<void>;
}

export const createSpacesSlice: StateCreator<SpacesSlice, [], [], SpacesSlice> = () => ({
  orgList: [],
  async canSwitchTeamChecker() {},
  async initOrg() {},
});
