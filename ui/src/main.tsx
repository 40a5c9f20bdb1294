// Start-up of the interface: language, store, settings instance, then the root render.
import { createRoot } from 'react-dom/client';
import { RouterProvider } from 'react-router';
import { appStore } from './app/appStore';
import { startUploads } from './app/uploads';
import { createRouter } from './app/router';
import { nameRootFolder } from './features/library/stores/librarySlice';
import { API_BASE_URL, WEB_BASE_URL } from './lib/config';
import { changeLanguage, initLanguage } from './lib/i18n';
import { describeError } from './lib/safeError';
import { SettingsStore } from './lib/settingsStore';
import { ToastHosts } from './lib/toast';
import { installEventEntry } from './platform/events';
import { dataOf, initTransferStore, persistedTransferStore, transferStore, type TransferData } from './stores/transferStore';
import './styles.css';

async function start(): Promise<void> {
  if (__FAKE_BRIDGE__) {
    const { installFakeBridge } = await import('./platform/fakeBridgePage');
    installFakeBridge([API_BASE_URL, WEB_BASE_URL]);
  }
  if (__TEST_BRIDGE__) {
    const { installTestBridge } = await import('./platform/testBridgePage');
    installTestBridge();
  }
  installEventEntry();

  const settings = await SettingsStore.getInstance();
  const i18n = await initLanguage(settings);
  nameRootFolder(i18n.t('material:folder'));

  appStore.getState().initStorageInstance().catch((error: unknown) => {
    console.error('initStorageInstance failed:', describeError(error));
  });

  const record = await settings.get<{ orgId?: unknown }>('requestToken');
  // The lists are loaded before the first render, so no write can precede the load.
  await initTransferStore(record?.orgId);
  persistedTransferStore.installExitFlush();
  if (__TEST_BRIDGE__ || __FAKE_BRIDGE__) {
    // Suites and benchmarks read and seed the lists in memory and switch the language.
    (window as unknown as { __tessoraDev: unknown }).__tessoraDev = {
      lists: () => structuredClone(dataOf(transferStore.getState())),
      setLists: (lists: Partial<TransferData>) => transferStore.setState(lists),
      // As the engine watch records completions.
      addDownloadFinished: (infos: TransferData['downloadFinishedTaskInfos']) => transferStore.getState().mergeDownloadFinishedTaskInfos(infos),
      changeLanguage: (lng: 'en' | 'zh') => changeLanguage(lng),
    };
  }
  startUploads(appStore);

  const root = document.getElementById('root');
  if (!root) return;
  createRoot(root).render(
    <>
      {/* Page changes render at once: as a transition they restart at every store change while uploads run. */}
      <RouterProvider router={createRouter()} useTransitions={false} />
      <ToastHosts />
    </>,
  );
}

start().catch((error: unknown) => {
  console.error('Start-up failed:', describeError(error));
  const root = document.getElementById('root');
  if (root) root.textContent = 'Tessora could not open its settings. Please restart the program.';
});
