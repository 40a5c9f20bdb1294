// `appStore`: the interface's in-memory state, one slice per feature.
import { create } from 'zustand';
import { createUserSlice, type UserSlice } from '../features/auth/userSlice';
import { createEngineSlice, type EngineSlice } from '../features/downloads/engine/engineSlice';
import { createDownloadSlice, type DownloadSlice } from '../features/downloads/progress/downloadSlice';
import { createLibrarySlice, type LibrarySlice } from '../features/library/stores/librarySlice';
import { createSpacesSlice, type SpacesSlice } from '../features/spaces/spacesSlice';
import { createTransferPageSlice, type TransferPageSlice } from '../features/transfers/transferPageSlice';
import { createTransfersSlice, type TransfersSlice } from '../features/transfers/transfersSlice';
import { createUpdaterSlice, type UpdaterSlice } from '../features/updates/updaterSlice';
import { createUploadSlice, type UploadSlice } from '../features/uploads/uploadSlice';
import { createSettingsSlice, type SettingsSlice } from '../lib/settingsSlice';
import { createFrameSlice, type FrameSlice } from './frameSlice';

export type AppState = SettingsSlice &
  UserSlice &
  SpacesSlice &
  LibrarySlice &
  TransfersSlice &
  UploadSlice &
  TransferPageSlice &
  FrameSlice &
  EngineSlice &
  DownloadSlice &
  UpdaterSlice;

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
    ...createEngineSlice(...a),
    ...createDownloadSlice(...a),
    ...createUpdaterSlice(...a),
  }));

export type AppStore = ReturnType<typeof createAppStore>;

export const appStore: AppStore = createAppStore();
