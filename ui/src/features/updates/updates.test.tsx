import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import i18next, { type i18n as I18n } from 'i18next';
import { I18nextProvider, initReactI18next } from 'react-i18next';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { create } from 'zustand';
import { FakeShell } from '../../platform/fakeTransport';
import { updater, type Update, type UpdateDownloadEvent } from '../../platform/shell';
import { IpcError, setTransport } from '../../platform/transport';
import { localesDir } from '../../test/i18nSetup';
import { UpdateCard, type UpdateCardProps } from './UpdateCard';
import { createUpdateFlow, UPDATE_FAILED_TEXT, type UpdateDeps } from './updateFlow';
import { createUpdaterSlice, type UpdaterSlice } from './updaterSlice';

const newStore = () => create<UpdaterSlice>()((...a) => createUpdaterSlice(...a));

/** An update whose download is driven by the test. */
function scriptedUpdate(version = '0.3.10', installable = true) {
  let emit: (e: UpdateDownloadEvent) => void = () => {};
  let finish: (ok: boolean) => void = () => {};
  const update: Update = {
    version,
    date: '2026-12-01',
    body: 'notes',
    installable,
    download: vi.fn((onEvent?: (e: UpdateDownloadEvent) => void) => {
      emit = onEvent ?? (() => {});
      return new Promise<void>((resolve, reject) => {
        finish = (ok) => (ok ? resolve() : reject(new Error('download failed')));
      });
    }),
    install: vi.fn(async () => {}),
    downloadAndInstall: vi.fn(async () => {}),
  };
  return { update, emit: (e: UpdateDownloadEvent) => emit(e), finish: (ok = true) => finish(ok) };
}

function deps(overrides: Partial<UpdateDeps> = {}): UpdateDeps & { order: string[] } {
  const order: string[] = [];
  return {
    order,
    check: vi.fn(async () => null),
    stopEngine: vi.fn(async () => void order.push('stopEngine')),
    restart: vi.fn(async () => void order.push('restart')),
    toastError: vi.fn((text: string) => void order.push('toast ' + text)),
    ...overrides,
  };
}

describe('update flow', () => {
  beforeEach(() => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(() => vi.useRealTimers());

  it('checks once per flow and offers what the updater found', async () => {
    const store = newStore();
    const { update } = scriptedUpdate();
    const d = deps({ check: vi.fn(async () => update) });
    const flow = createUpdateFlow(store, d);
    await flow.checkForUpdates();
    await flow.checkForUpdates();
    expect(d.check).toHaveBeenCalledTimes(1);
    expect(console.log).toHaveBeenCalledWith('found update 0.3.10 from 2026-12-01 with notes notes');
    expect(store.getState().isShowUpdateNotification).toBe(true);
    expect(store.getState().updaterState).toMatchObject({ update, updaterVersion: '0.3.10', updaterStage: 'notification' });
  });

  it.each([
    ['nothing newer', async () => null],
    ['a failing check', async () => Promise.reject(new Error('offline'))],
  ])('%s changes nothing', async (_name, check) => {
    const store = newStore();
    const flow = createUpdateFlow(store, deps({ check }));
    await flow.checkForUpdates().catch(() => {});
    expect(store.getState().isShowUpdateNotification).toBe(false);
    expect(store.getState().updaterState).toBeUndefined();
  });

  it('writes the progress 10 ms after the last value, and only the last of a burst', async () => {
    vi.useFakeTimers();
    const store = newStore();
    const s = scriptedUpdate();
    store.getState().updateUpdaterState({ update: s.update, updaterStage: 'notification' });
    const flow = createUpdateFlow(store, deps());
    const done = flow.downloadUpdate();
    s.emit({ event: 'Started', data: { contentLength: 20 } });
    expect(store.getState().updaterState).toMatchObject({ updaterStage: 'downloading', updaterProgress: 0, updaterContentLength: 20 });
    s.emit({ event: 'Progress', data: { chunkLength: 5 } });
    await vi.advanceTimersByTimeAsync(11);
    expect(store.getState().updaterState?.updaterProgress).toBe(25);
    s.emit({ event: 'Progress', data: { chunkLength: 10 } });
    await vi.advanceTimersByTimeAsync(11);
    expect(store.getState().updaterState?.updaterProgress).toBe(75);

    const written: number[] = [];
    const unsubscribe = store.subscribe((now, before) => {
      if (now.updaterState?.updaterProgress !== before.updaterState?.updaterProgress) written.push(now.updaterState!.updaterProgress!);
    });
    s.emit({ event: 'Progress', data: { chunkLength: 2 } });
    await vi.advanceTimersByTimeAsync(5);
    s.emit({ event: 'Progress', data: { chunkLength: 3 } });
    await vi.advanceTimersByTimeAsync(11);
    unsubscribe();
    expect(written).toEqual([100]);

    s.emit({ event: 'Finished' });
    s.finish();
    await done;
    expect(store.getState().updaterState?.updaterStage).toBe('completed');
    expect(console.log).toHaveBeenCalledWith('started downloading 20 bytes');
    expect(console.log).toHaveBeenCalledWith('download finished');
  });

  it.each([
    ['no length', {}],
    ['a zero length', { contentLength: 0 }],
  ])('a download with %s writes no percentage', async (_name, data) => {
    vi.useFakeTimers();
    const store = newStore();
    const s = scriptedUpdate();
    store.getState().updateUpdaterState({ update: s.update });
    const done = createUpdateFlow(store, deps()).downloadUpdate();
    s.emit({ event: 'Started', data });
    s.emit({ event: 'Progress', data: { chunkLength: 100 } });
    await vi.advanceTimersByTimeAsync(20);
    expect(store.getState().updaterState).toMatchObject({ updaterStage: 'downloading', updaterProgress: 0, updaterContentLength: 0 });
    s.finish(false);
    await done;
    // A failed download is not reported; the stage stays.
    expect(store.getState().updaterState?.updaterStage).toBe('downloading');
  });

  it.each([
    ['the updater refuses', new IpcError('shell.updater.download', 'update download stalled: no data for 30 s'), 'update download stalled: no data for 30 s'],
    ['the call breaks', new Error('no reply'), 'no reply'],
  ])('a failed download keeps its stage and says why when %s', async (_name, failure, reason) => {
    vi.useFakeTimers();
    const store = newStore();
    const s = scriptedUpdate();
    s.update.download = vi.fn(async (onEvent?: (e: UpdateDownloadEvent) => void) => {
      onEvent?.({ event: 'Started', data: { contentLength: 20 } });
      onEvent?.({ event: 'Progress', data: { chunkLength: 5 } });
      throw failure;
    });
    store.getState().updateUpdaterState({ update: s.update, updaterStage: 'notification' });
    await createUpdateFlow(store, deps()).downloadUpdate();
    await vi.advanceTimersByTimeAsync(20);
    expect(store.getState().updaterState).toMatchObject({ updaterStage: 'downloading', updaterError: reason });
    // A later download clears the reason once it has started.
    s.update.download = vi.fn(async (onEvent?: (e: UpdateDownloadEvent) => void) => {
      onEvent?.({ event: 'Started', data: { contentLength: 20 } });
    });
    await createUpdateFlow(store, deps()).downloadUpdate();
    expect(store.getState().updaterState?.updaterError).toBeUndefined();
  });

  it('an update this installation cannot take is only announced: no download, nothing stopped', async () => {
    const store = newStore();
    const { update } = scriptedUpdate('0.3.10', false);
    const d = deps({ check: vi.fn(async () => update) });
    const flow = createUpdateFlow(store, d);
    await flow.checkForUpdates();
    expect(store.getState().isShowUpdateNotification).toBe(true);
    expect(store.getState().updaterState).toMatchObject({ updaterVersion: '0.3.10', updaterStage: 'managed' });
    await flow.downloadUpdate();
    expect(update.download).not.toHaveBeenCalled();
    store.getState().updateUpdaterState({ updaterStage: 'completed' });
    await flow.restartApp();
    expect(d.order).toEqual([]);
    expect(update.install).not.toHaveBeenCalled();
  });

  it('does nothing without a held update', async () => {
    const store = newStore();
    await createUpdateFlow(store, deps()).downloadUpdate();
    expect(store.getState().updaterState).toBeUndefined();
  });

  it.each([
    { name: 'all steps succeed', fail: '', held: true, steps: ['stopEngine', 'install', 'restart'] },
    { name: 'no update held', fail: '', held: false, steps: ['stopEngine', `toast ${UPDATE_FAILED_TEXT}`, 'restart'] },
    { name: 'the engine stop fails', fail: 'stopEngine', held: true, steps: [] },
    { name: 'the install fails', fail: 'install', held: true, steps: ['stopEngine'] },
  ])('restart: $name', async ({ fail, held, steps }) => {
    const store = newStore();
    const s = scriptedUpdate();
    const order: string[] = [];
    const step = (name: string) => async () => {
      if (name === fail) throw new Error(name + ' failed');
      order.push(name);
    };
    s.update.install = vi.fn(step('install'));
    if (held) store.getState().updateUpdaterState({ update: s.update, updaterStage: 'completed' });
    const flow = createUpdateFlow(store, {
      check: async () => null,
      stopEngine: step('stopEngine'),
      restart: step('restart'),
      toastError: (text) => order.push('toast ' + text),
    });
    await flow.restartApp();
    expect(order).toEqual(steps);
    expect(flow.isRestarting()).toBe(false);
    if (held) expect(store.getState().updaterState?.updaterStage).toBe('completed');
  });

  it('ignores a second restart press while one runs, and takes one after a failure', async () => {
    const store = newStore();
    const s = scriptedUpdate();
    store.getState().updateUpdaterState({ update: s.update, updaterStage: 'completed' });
    let release: () => void = () => {};
    let failNext = true;
    const d = deps({
      stopEngine: vi.fn(
        () =>
          new Promise<void>((resolve, reject) => {
            release = () => (failNext ? reject(new Error('engine busy')) : resolve());
          }),
      ),
    });
    const flow = createUpdateFlow(store, d);
    const first = flow.restartApp();
    expect(flow.isRestarting()).toBe(true);
    await flow.restartApp();
    expect(d.stopEngine).toHaveBeenCalledTimes(1);
    release();
    await first;
    expect(s.update.install).not.toHaveBeenCalled();
    failNext = false;
    const again = flow.restartApp();
    release();
    await again;
    expect(d.stopEngine).toHaveBeenCalledTimes(2);
    expect(s.update.install).toHaveBeenCalledTimes(1);
    expect(d.restart).toHaveBeenCalledTimes(1);
  });
});

describe('update card', () => {
  let i18n: I18n;
  beforeAll(async () => {
    i18n = i18next.createInstance();
    const table = (lng: string) => JSON.parse(readFileSync(resolve(localesDir, lng, 'common.json'), 'utf8'));
    await i18n.use(initReactI18next).init({
      lng: 'en',
      ns: ['common'],
      defaultNS: 'common',
      resources: { en: { common: table('en') }, zh: { common: table('zh') } },
      interpolation: { escapeValue: false },
    });
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  const show = (props: Partial<UpdateCardProps>) => {
    const all: UpdateCardProps = {
      show: true,
      state: { updaterVersion: '0.3.10', updaterStage: 'notification' },
      onClosed: vi.fn(),
      onUpgrade: vi.fn(async () => {}),
      onRestart: vi.fn(async () => {}),
      ...props,
    };
    const view = render(
      <I18nextProvider i18n={i18n}>
        <UpdateCard {...all} />
      </I18nextProvider>,
    );
    return { ...all, view };
  };
  const card = () => screen.getByTestId('update-card');

  it.each([
    { stage: 'notification' as const, text: 'New version available! Upgrade now for smoother experience?', button: 'Upgrade now' },
    { stage: 'downloading' as const, text: 'Updating. Please wait...', button: null },
    { stage: 'completed' as const, text: 'Update complete! Restart the app to enjoy new features.', button: 'Restart now' },
  ])('stage $stage shows its text and button', ({ stage, text, button }) => {
    show({ state: { updaterVersion: '0.3.10', updaterStage: stage, updaterContentLength: 20, updaterProgress: 40 } });
    expect(screen.getByText('New version 0.3.10 found')).toBeTruthy();
    expect(screen.getByText(text)).toBeTruthy();
    const buttons = screen.queryAllByRole('button').filter((b) => b.getAttribute('aria-label') !== 'close');
    expect(buttons.map((b) => b.textContent)).toEqual(button ? [button] : []);
  });

  it('stage managed says the package manager updates this installation and offers no button', () => {
    show({ state: { updaterVersion: '0.3.10', updaterStage: 'managed' } });
    expect(screen.getByText('This installation is updated by its package manager (for example: sudo apt upgrade).')).toBeTruthy();
    const buttons = screen.queryAllByRole('button').filter((b) => b.getAttribute('aria-label') !== 'close');
    expect(buttons).toEqual([]);
  });

  it('shows why a download failed in place of its progress', () => {
    show({
      state: { updaterVersion: '0.3.10', updaterStage: 'downloading', updaterContentLength: 20, updaterProgress: 25, updaterError: 'update download stalled: no data for 30 s' },
    });
    expect(screen.getByRole('alert').textContent).toBe('Download failed: update download stalled: no data for 30 s');
    expect(screen.queryByRole('progressbar')).toBeNull();
  });

  it('shows the percentage with a known length and an indeterminate bar without one', () => {
    const { view } = show({ state: { updaterVersion: '0.3.10', updaterStage: 'downloading', updaterContentLength: 20, updaterProgress: 75 } });
    expect(screen.getByText('75%')).toBeTruthy();
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('75');
    view.unmount();
    show({ state: { updaterVersion: '0.3.10', updaterStage: 'downloading', updaterContentLength: 0, updaterProgress: 0 } });
    expect(screen.getByRole('progressbar').className).toContain('indeterminate');
    expect(screen.getByRole('progressbar').hasAttribute('aria-valuenow')).toBe(false);
    expect(screen.queryByText(/%$/)).toBeNull();
  });

  it('keeps the upgrade button disabled until the download has returned', async () => {
    let finish: () => void = () => {};
    const onUpgrade = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    show({ onUpgrade });
    const button = screen.getByRole('button', { name: 'Upgrade now' }) as HTMLButtonElement;
    fireEvent.click(button);
    fireEvent.click(button);
    expect(onUpgrade).toHaveBeenCalledTimes(1);
    expect(button.disabled).toBe(true);
    await act(async () => finish());
    expect(button.disabled).toBe(false);
  });

  it('closes 300 ms after the close button', async () => {
    vi.useFakeTimers();
    const { onClosed } = show({});
    fireEvent.click(screen.getByRole('button', { name: 'close' }));
    expect(card().className).not.toContain('visible');
    await act(() => vi.advanceTimersByTimeAsync(299));
    expect(onClosed).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(onClosed).toHaveBeenCalledTimes(1);
  });

  it('shows the offered version as text, never as markup', () => {
    show({ state: { updaterVersion: '<img src=x onerror=alert(1)>', updaterStage: 'notification' } });
    expect(card().querySelector('img')).toBeNull();
    expect(screen.getByText('New version <img src=x onerror=alert(1)> found')).toBeTruthy();
  });

  it('shows nothing while not shown', () => {
    show({ show: false });
    expect(screen.queryByTestId('update-card')).toBeNull();
  });

  it('speaks Chinese', async () => {
    await i18n.changeLanguage('zh');
    show({ state: { updaterVersion: '0.3.10', updaterStage: 'completed' } });
    expect(screen.getByText('发现新版本 0.3.10')).toBeTruthy();
    expect(screen.getByRole('button', { name: '立即重启' })).toBeTruthy();
    await i18n.changeLanguage('en');
  });
});

describe('updater bindings', () => {
  it('turn the shell progress totals into Started, Progress and Finished', async () => {
    const shell = new FakeShell({ update: { version: '0.3.10', date: 'd', body: 'b', size: 20 } });
    setTransport(shell);
    const update = await updater.check();
    expect(update).toMatchObject({ version: '0.3.10', date: 'd', body: 'b', installable: true });
    const events: UpdateDownloadEvent[] = [];
    await update!.download((e) => events.push(e));
    expect(events).toEqual([
      { event: 'Started', data: { contentLength: 20 } },
      { event: 'Progress', data: { chunkLength: 5 } },
      { event: 'Progress', data: { chunkLength: 5 } },
      { event: 'Progress', data: { chunkLength: 10 } },
      { event: 'Finished' },
    ]);
    await update!.install();
    expect(shell.calls.map((c) => c.name)).toEqual(['shell.updater.check', 'shell.updater.download', 'shell.updater.install']);

    shell.on('shell.updater.download', () => {
      shell.emit('updater://progress', { downloaded: 0, total: null });
      shell.emit('updater://progress', { downloaded: 7, total: null });
      return null;
    });
    events.length = 0;
    await update!.download((e) => events.push(e));
    expect(events).toEqual([
      { event: 'Started', data: { contentLength: undefined } },
      { event: 'Progress', data: { chunkLength: 7 } },
      { event: 'Finished' },
    ]);
    setTransport(new FakeShell({ update: { version: '0.3.10', date: 'd', body: 'b', installable: false } }));
    expect(await updater.check()).toMatchObject({ installable: false });
    setTransport(new FakeShell());
    expect(await updater.check()).toBeNull();
  });
});
