// The count line over the assets: a selection that holds folders counts only its assets.
import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, expect, it, vi } from 'vitest';
import { initLanguage } from '../lib/i18n';
import { SETTINGS_FILE, SettingsStore } from '../lib/settingsStore';
import { FakeShell } from '../platform/fakeTransport';
import { setTransport } from '../platform/transport';
import { diskTables } from '../test/i18nSetup';
import { selectionStore } from '../features/library/stores/selectionStore';
import { ItemType, ResourceView, toDownloadFile, type AssetItem } from '../features/library/types';
import { AssetGridHeader } from './libraryViews';

beforeAll(async () => {
  setTransport(new FakeShell({ stores: { [SETTINGS_FILE]: { appLanguage: 'en' } } }));
  SettingsStore.resetForTests();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  await initLanguage(await SettingsStore.getInstance(), diskTables);
});
afterEach(() => {
  cleanup();
  selectionStore.getState().clearSelectedItems();
});

it('a folder and one asset selected read "1 / 1", not "2 / 1"', () => {
  const asset: AssetItem = { id: 'a1', name: 'photo', extension: 'png', downloadUrl: 'http://x/a1.png', type: ItemType.File, createdAt: '' } as AssetItem;
  selectionStore.getState().addSelectedItem({ id: 'f7', _id: 'f7', type: ItemType.Folder, name: 'Folder', path: '/', size: 0, assets: [], subfolders: [] });
  selectionStore.getState().addSelectedItem(toDownloadFile(asset));
  render(<AssetGridHeader items={[asset]} total={1} view={ResourceView.Grid} />);
  expect(screen.getByTestId('count-line').textContent?.replace(/\s+/g, ' ').trim()).toBe('Select 1 / 1 items');
});
