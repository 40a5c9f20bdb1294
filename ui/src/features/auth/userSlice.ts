// `appStore` slice of the signed-in user and its refresh from the service.
import type { StateCreator } from 'zustand';
import type { SettingsSlice } from '../../lib/settingsSlice';
import { sameRecord } from '../../lib/sameRecord';
import { fetchCurrentUser, fetchUserInOrgDetail, type CurrentUser } from './api';

export interface UserFields {
  userId?: string;
  nickName?: string;
  avatarUrl?: string;
  lastSpaceId?: number;
  memory?: number;
  usedMemory?: number;
  memberType?: unknown;
  proInvalidDate?: unknown;
  downloadMemory?: number;
  usedDownloadMemory?: number;
  userInOrgDetail?: Record<string, unknown>;
  canSwitchTeam?: boolean;
}

export interface UserSlice extends UserFields {
  setUser: (fields: Partial<UserFields>) => void;
  updateLastSpaceId: (id: number) => void;
  fetchUser: () => Promise<CurrentUser | undefined>;
  setUserInOrgDetail: (record: Record<string, unknown>) => void;
  fetchUserInOrg: (userId: string) => Promise<void>;
  setCanSwitchTeam: (flag: boolean) => void;
}

const USER_FIELDS = [
  'userId',
  'nickName',
  'avatarUrl',
  'lastSpaceId',
  'memory',
  'usedMemory',
  'memberType',
  'proInvalidDate',
  'usedDownloadMemory',
  'downloadMemory',
] as const;

export const createUserSlice: StateCreator<UserSlice & SettingsSlice, [], [], UserSlice> = (set, get) => ({
  setUser(fields) {
    const defined = Object.fromEntries(Object.entries(fields).filter(([, v]) => v !== undefined));
    set(defined as Partial<UserSlice>);
  },
  updateLastSpaceId(id) {
    set({ lastSpaceId: id });
  },
  async fetchUser() {
    const user = await fetchCurrentUser();
    if (user) {
      const fields: Partial<UserFields> = {};
      for (const key of USER_FIELDS) (fields as Record<string, unknown>)[key] = user[key];
      get().setUser(fields);
      if (user.lastSpaceId !== undefined) await get().storageInstance?.updatelastSpaceId(user.lastSpaceId);
    }
    return user;
  },
  setUserInOrgDetail(record) {
    if (!sameRecord(record, get().userInOrgDetail)) set({ userInOrgDetail: record });
  },
  async fetchUserInOrg(userId) {
    const record = await fetchUserInOrgDetail(userId);
    if (record) get().setUserInOrgDetail(record);
  },
  setCanSwitchTeam(flag) {
    set({ canSwitchTeam: flag });
  },
});
