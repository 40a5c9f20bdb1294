// `appStore`: the interface's in-memory state, one slice per feature.
import { create } from 'zustand';
import { createUserSlice, type UserSlice } from '../features/auth/userSlice';
import { createLibrarySlice, type LibrarySlice } from '../features/library/stores/librarySlice';
import { createSpacesSlice, type SpacesSlice } from '../features/spaces/spacesSlice';
import { createTransferPageSlice, type TransferPageSlice } from '../features/transfers/transferPageSlice';
import { createTransfersSlice, type TransfersSlice } from '../features/transfers/transfersSlice';
import { createUploadSlice, type UploadSlice } from '../features/uploads/uploadSlice';
import { createSettingsSlice, type SettingsSlice } from '../lib/settingsSlice';
import { createFrameSlice, type FrameSlice } from './frameSlice';

export type AppState = SettingsSlice & UserSlice & SpacesSlice & LibrarySlice & TransfersSlice & UploadSlice & TransferPageSlice & FrameSlice;

export const createAppStore = () =>
  create<AppState>()((...a) => ({
    ...createSettingsSlice(...a),
    ...createUserSlice(...a),
    ...createSpacesSlice(...a),
    ...createLibrarySlice(...a),
    ...createTransfersSlice(...a),
    ...createUploadSlice(...a),
    ...createTransferPageSlice(...a),
    ...createFrameSlice(...a),
  }));

export type AppStore = ReturnType<typeof createAppStore>;

export const appStore: AppStore = createAppStore();
