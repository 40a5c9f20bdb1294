// The signed-in frame against the fake service: what the folder page shows after coming back to it, and
// when the account menu closes.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { appStore } from '../app/appStore';
import { routes } from '../app/router';
import { selectionStore } from '../features/library/stores/selectionStore';
import { ResourceView } from '../features/library/types';
import { API_BASE_URL, WEB_BASE_URL } from '../lib/config';
import { i18next, initLanguage } from '../lib/i18n';
import { SETTINGS_FILE, SettingsStore } from '../lib/settingsStore';
import { ToastHosts } from '../lib/toast';
import { FakeShell } from '../platform/fakeTransport';
import { setTransport } from '../platform/transport';
import { startFakeService, type RunningService } from '../test/fakeService';
import { diskTables } from '../test/i18nSetup';

let service: RunningService;
const record = { userId: '10001', orgId: '0', token: 'token-10001-0' };

function newShell() {
  const shell = new FakeShell({
    stores: { [SETTINGS_FILE]: { requestToken: record } },
    fetch: (url, init) => fetch(String(url).replace(API_BASE_URL, service.base).replace(WEB_BASE_URL, service.base), init),
  });
  setTransport(shell);
  SettingsStore.resetForTests();
  return shell;
}

function show(path: string) {
  const router = createMemoryRouter(routes, { initialEntries: [path] });
  render(
    <>
      <RouterProvider router={router} />
      <ToastHosts />
    </>,
  );
  return router;
}

const assetQueries = async () => (await service.log()).filter((e) => e.path === '/velkor-material/assets');
const rowNames = () => screen.getAllByTestId('asset-row').map((r) => r.querySelector('.ellipsis')?.textContent);

beforeAll(async () => {
  service = await startFakeService();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  newShell();
  await initLanguage(await SettingsStore.getInstance(), diskTables);
  await act(() => i18next.changeLanguage('en'));
});
afterAll(async () => {
  await service.close();
});
beforeEach(async () => {
  await service.control('reset');
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  appStore.getState().resetFolder();
  selectionStore.getState().resetAllPagination();
});

describe('folder page', () => {
  it('coming back after paging the files to page 3 shows the first page, as its paging bar says', async () => {
    newShell();
    appStore.getState().setResourceView(ResourceView.List);
    appStore.getState().visitFolder({ id: '2', name: 'Big folder', parentId: '0' });
    const router = show('/folder');
    await waitFor(() => expect(rowNames()[0]).toBe('asset-2-0000'));
    const bar = () => within(screen.getAllByTestId('paging-bar').at(-1)!);
    fireEvent.click(bar().getByRole('button', { name: '3' }));
    await waitFor(() => expect(rowNames()[0]).toBe('asset-2-0040'));

    await act(() => router.navigate('/material'));
    await screen.findByTestId('material-page');
    await service.control('log', undefined, 'DELETE');
    await act(() => router.navigate('/folder'));
    await waitFor(() => expect(rowNames()[0]).toBe('asset-2-0000'));
    expect(bar().getByRole('button', { name: '1' }).getAttribute('aria-current')).toBe('page');
    // Every query of the visit has been answered: none asked for the old page, and the rows stay.
    await waitFor(() => expect(appStore.getState().isFileLoading || appStore.getState().isFolderLoading).toBe(false));
    const fileQueries = (await assetQueries()).filter((e) => (e.body as { filterFlag?: boolean }).filterFlag);
    expect(fileQueries.map((e) => (e.body as { startPoint: number }).startPoint)).toEqual([0]);
    expect(rowNames()[0]).toBe('asset-2-0000');
  });
});

describe('library offline', () => {
  it.each([ResourceView.Grid, ResourceView.List])('view %s: a list that could not be loaded says so, and its retry loads it', async (view) => {
    newShell();
    appStore.getState().setResourceView(view);
    appStore.getState().resetAssets();
    await service.control('faults', { path: '/velkor-material/assets', drop: true, times: -1 });
    show('/material');
    const failed = await screen.findByTestId('load-failed', {}, { timeout: 30_000 });
    expect(failed.textContent).toContain('The list could not be loaded');
    expect(screen.queryByTestId('empty-state')).toBeNull();
    await service.control('faults', undefined, 'DELETE');
    fireEvent.click(within(failed).getByRole('button', { name: 'Retry' }));
    await waitFor(() => expect(appStore.getState().assets.length).toBe(20), { timeout: 30_000 });
    expect(screen.queryByTestId('load-failed')).toBeNull();
  }, 60_000);

  it('the folder list view says so too', async () => {
    newShell();
    appStore.getState().setResourceView(ResourceView.List);
    await service.control('faults', { path: '/velkor-material/assets', drop: true, times: -1 });
    show('/folder');
    expect((await screen.findByTestId('load-failed', {}, { timeout: 30_000 })).textContent).toContain('Retry');
  }, 60_000);
});

describe('space switch', () => {
  it('the switching screen is up from the confirm on, in place of the confirmation, until the switch ends', async () => {
    newShell();
    show('/material');
    await screen.findByTestId('material-page');
    await waitFor(() => expect(appStore.getState().canSwitchTeam && appStore.getState().orgInfo.length > 0).toBe(true));
    act(() => appStore.setState({ downloadingTaskNum: 1 }));
    act(() => appStore.getState().visitFolder({ id: '2', name: 'Big folder', parentId: '0' }));
    fireEvent.click(screen.getByTestId('space-menu-trigger'));
    fireEvent.click(within(screen.getByTestId('space-menu')).getByText('Design Team'));
    fireEvent.click(within(await screen.findByTestId('switch-alert')).getByRole('button', { name: 'Confirm' }));
    expect(screen.queryByTestId('switch-alert')).toBeNull();
    expect(screen.getByTestId('switching-screen')).toBeTruthy();
    // It stays while every step runs, and comes down after the last.
    const seen = new Set<string>();
    const unsubscribe = appStore.subscribe((x) => {
      if (x.switchLoadingDescription) seen.add(document.querySelector('[data-testid="switching-screen"]') ? 'up' : 'down');
    });
    await waitFor(() => expect(screen.queryByTestId('switching-screen')).toBeNull(), { timeout: 30_000 });
    unsubscribe();
    expect([...seen]).toEqual(['up']);
    expect(appStore.getState().lastSpaceId).toBe(101);
    // The new space is never asked about the old space's folder.
    const asked = (await service.log()).filter((e) => e.headers['x-org-id'] === '101');
    expect(asked.length).toBeGreaterThan(0);
    const aboutOld = asked.filter((e) => e.path === '/velkor-material/folders/2' || (e.body as { folderId?: number } | null)?.folderId === 2);
    expect(aboutOld).toEqual([]);
    act(() => appStore.setState({ downloadingTaskNum: 0 }));
  }, 60_000);
});

describe('space chooser', () => {
  it('a choice made before the settings instance is in the store is stored, with no failure', async () => {
    const shell = newShell();
    appStore.setState({ storageInstance: null });
    const router = show('/org');
    fireEvent.click(await screen.findByText('Design Team'));
    await waitFor(() => expect(router.state.location.pathname).toBe('/material'));
    expect(screen.queryByText('Switch space failed')).toBeNull();
    expect(shell.file(SETTINGS_FILE).lastSpaceId).toBe(101);
    expect((shell.file(SETTINGS_FILE).requestToken as { orgId: string }).orgId).toBe('101');
  });
});

describe('account menu', () => {
  const panel = () => document.querySelector('.account-panel');
  const open = async () => {
    fireEvent.click(await screen.findByTestId('account-trigger'));
    expect(panel()).not.toBeNull();
  };

  it('closes on a click elsewhere, on Escape, on a route change and when a space switch begins', async () => {
    newShell();
    const router = show('/material');
    await screen.findByTestId('material-page');
    await waitFor(() => expect(appStore.getState().userId).toBe('10001'));

    await open();
    fireEvent.mouseDown(panel()!);
    expect(panel()).not.toBeNull();  // a click inside keeps it
    fireEvent.mouseDown(screen.getByTestId('material-page'));
    expect(panel()).toBeNull();

    await open();
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(panel()).toBeNull();

    await open();
    await act(() => router.navigate('/transmission'));
    await waitFor(() => expect(panel()).toBeNull());

    await open();
    act(() => appStore.getState().openGlobalDialog(<p>switching</p>));
    expect(panel()).toBeNull();
    act(() => appStore.getState().closeGlobalDialog());

    await open();
    act(() => appStore.getState().updateLastSpaceId(101));
    expect(panel()).toBeNull();
  });

  it("a team member without a picture gets the default figure, not the user's own", async () => {
    newShell();
    appStore.setState({ avatarUrl: undefined, lastSpaceId: undefined, userInOrgDetail: undefined, orgInfo: [] });
    show('/material');
    await waitFor(() => expect(appStore.getState().avatarUrl).toContain('/thumbs/avatar.svg'));
    await waitFor(() => expect(appStore.getState().lastSpaceId === 0 && appStore.getState().orgInfo.length > 0).toBe(true));
    await service.control('faults', {
      path: '/velkor-user/org/members/10001',
      times: -1,
      status: 200,
      headers: { 'content-type': 'application/json' },
      body: { code: '0', result: { userId: '10001', orgRealName: 'No Picture', roleId: 3 } },
    });
    act(() => appStore.getState().updateLastSpaceId(103));
    await waitFor(() => expect((appStore.getState().userInOrgDetail as { orgRealName?: string } | undefined)?.orgRealName).toBe('No Picture'));
    const picture = () => screen.getByTestId('account-trigger').querySelector('img')!.getAttribute('src')!;
    await waitFor(() => expect(picture().startsWith('data:image/svg+xml')).toBe(true));
    expect(picture()).not.toContain('/thumbs/avatar.svg');
  });
});
