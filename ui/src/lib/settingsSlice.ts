// `appStore` slice that holds the settings instance once it is ready.
import type { StateCreator } from 'zustand';
import { SettingsStore } from './settingsStore';

export interface SettingsSlice {
  storageInstance: SettingsStore | null;
  initStorageInstance: () => Promise<void>;
  /** Current interface language, copied from the translation lookup. */
  language: string;
  setLanguage: (language: string) => void;
}

export const createSettingsSlice: StateCreator<SettingsSlice, [], [], SettingsSlice> = (set) => ({
  storageInstance: null,
  language: '',
  async initStorageInstance() {
    const instance = await SettingsStore.getInstance();
    set({ storageInstance: instance });
  },
  setLanguage(language) {
    set({ language });
  },
});
