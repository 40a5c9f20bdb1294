// `appStore` slice of the spaces: the team list, the current space's storage and traffic, the space
// menu and the switching screen's text, and the operations on them.
import type { StateCreator } from 'zustand';
import { sameRecord } from '../../lib/sameRecord';
import { SettingsStore } from '../../lib/settingsStore';
import { fetchOrgDetail, fetchOrgList, fetchOrgSwitchSetting, saveLastSpaceId } from './api/spaces';
import { OrgFeeType, storageOf, SwitchTeamSetting, type Storage, type TeamRecord } from './spaceModel';

export interface SpacesSlice {
  orgInfo: TeamRecord[];
  setOrgInfo: (list: TeamRecord[]) => void;
  currentOrgStorage: Storage;
  setCurrentOrgStorage: (s: Storage) => void;
  currentOrgTraffic?: { downloadMemory?: number; usedDownloadMemory?: number };
  setCurrentOrgTraffic: (t: { downloadMemory?: number; usedDownloadMemory?: number }) => void;
  isSwitchTeamOpen: boolean;
  setIsSwitchTeamOpen: (open: boolean) => void;
  openSwitchTeam: () => void;
  closeSwitchTeam: () => void;
  switchLoadingDescription: string;
  setSwitchLoadingDescription: (text: string) => void;
  /** Decides whether team features are offered for space `id`. */
  canSwitchTeamChecker: (id: number) => Promise<void>;
  initOrg: () => Promise<void>;
  refreshOrg: () => Promise<void>;
  fetchOrgStorage: () => Promise<void>;
  /** Settings store, then the service (failure only logged), then `appStore`. */
  setLastSpaceId: (id: number) => Promise<void>;
}

/** What this slice needs of the user and settings slices. */
interface Needs {
  lastSpaceId?: number;
  storageInstance: SettingsStore | null;
  updateLastSpaceId: (id: number) => void;
  setCanSwitchTeam: (flag: boolean) => void;
}

export const isEnterprise = (teams: TeamRecord[], id: number | undefined) =>
  teams.find((t) => t.id === id)?.orgFeeType === OrgFeeType.ENTERPRISE;

export const createSpacesSlice: StateCreator<SpacesSlice & Needs, [], [], SpacesSlice> = (set, get) => {
  const loadOrgs = async () => {
    const list = await fetchOrgList();
    if (list && !sameRecord(list, get().orgInfo)) set({ orgInfo: list });
  };
  return {
    orgInfo: [],
    setOrgInfo: (orgInfo) => set({ orgInfo }),
    currentOrgStorage: { used: '0', total: '0', usedPercent: 0 },
    setCurrentOrgStorage: (currentOrgStorage) => {
      if (!sameRecord(currentOrgStorage, get().currentOrgStorage)) set({ currentOrgStorage });
    },
    currentOrgTraffic: undefined,
    setCurrentOrgTraffic: (currentOrgTraffic) => {
      if (!sameRecord(currentOrgTraffic, get().currentOrgTraffic)) set({ currentOrgTraffic });
    },
    isSwitchTeamOpen: false,
    setIsSwitchTeamOpen: (isSwitchTeamOpen) => set({ isSwitchTeamOpen }),
    openSwitchTeam: () => set({ isSwitchTeamOpen: true }),
    closeSwitchTeam: () => set({ isSwitchTeamOpen: false }),
    switchLoadingDescription: '',
    setSwitchLoadingDescription: (switchLoadingDescription) => set({ switchLoadingDescription }),
    async canSwitchTeamChecker(id) {
      let setting: number = SwitchTeamSetting.Enabled;
      if (id !== 0) {
        try {
          setting = (await fetchOrgSwitchSetting(id))?.switchTeam ?? SwitchTeamSetting.Enabled;
        } catch (error) {
          console.error('checkCanSwitchTeam error', error instanceof Error ? error.message : '');
        }
      }
      get().setCanSwitchTeam(setting === SwitchTeamSetting.Enabled);
    },
    initOrg: loadOrgs,
    refreshOrg: loadOrgs,
    async fetchOrgStorage() {
      const id = get().lastSpaceId;
      if (id === undefined) return;
      try {
        const detail = await fetchOrgDetail(id);
        if (!detail) return;
        // An answer for a space that is no longer current is dropped; an equal record changes nothing.
        if (get().lastSpaceId !== id) return;
        get().setCurrentOrgStorage(storageOf(detail.usedMemory, detail.memory));
        get().setCurrentOrgTraffic({ downloadMemory: detail.downloadMemory, usedDownloadMemory: detail.usedDownloadMemory });
      } catch (error) {
        console.error('fetchOrgStorage failed', error instanceof Error ? error.message : '');
      }
    },
    async setLastSpaceId(id) {
      // In the first moments after start the slice's instance may not be set yet: the one instance is
      // asked for instead (it exists once the language is set up), so the choice is still stored.
      const settings = get().storageInstance ?? (await SettingsStore.getInstance());
      await settings.updatelastSpaceId(id);
      await saveLastSpaceId(id);
      get().updateLastSpaceId(id);
    },
  };
};
