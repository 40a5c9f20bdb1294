// `appStore`: the interface's in-memory state, one slice per feature.
import { create } from 'zustand';
import { createUserSlice, type UserSlice } from '../features/auth/userSlice';
import { createSpacesSlice, type SpacesSlice } from '../features/spaces/spacesSlice';
import { createSettingsSlice, type SettingsSlice } from '../lib/settingsSlice';

export type AppState = SettingsSlice & UserSlice & SpacesSlice;

export const createAppStore = () =>
  create<AppState>()((...a) => ({
    ...createSettingsSlice(...a),
    ...createUserSlice(...a),
    ...createSpacesSlice(...a),
  }));

export type AppStore = ReturnType<typeof createAppStore>;

export const appStore: AppStore = createAppStore();
