// The space switch's transfer steps: each space keeps its own batch counters in its lists.
import { beforeEach, expect, it, vi } from 'vitest';
import { FakeShell } from '../platform/fakeTransport';
import { setTransport } from '../platform/transport';
import { initialTransferData, persistedTransferStore, switchTransferStoreFile, transferStore } from '../stores/transferStore';
import type { AppStore } from './appStore';
import { clearTransferViews } from './switchSpace';

const views = { clearUploadTask: vi.fn(), clearDownloadTask: vi.fn(), clearCompleteStack: vi.fn() };
const store = { getState: () => views } as unknown as AppStore;
const s = () => transferStore.getState();
const counters = () => ({ total: s().totalUploadTasks, completed: s().completedUploadTaskNum });

beforeEach(() => {
  setTransport(new FakeShell());
  transferStore.setState(initialTransferData());
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

it('each space keeps its own batch counters across switches there and back', async () => {
  await persistedTransferStore.start('persist-0.json');
  s().setTotalUploadTasks(3);
  s().completedUploadTaskNumPlus(1);
  const switchTo = async (id: string) => {
    clearTransferViews(store);
    await switchTransferStoreFile(id);
  };
  await switchTo('7');
  expect(counters()).toEqual({ total: 0, completed: 0 });
  s().setTotalUploadTasks(2);
  await switchTo('0');
  expect(counters()).toEqual({ total: 3, completed: 1 });
  await switchTo('7');
  expect(counters()).toEqual({ total: 2, completed: 0 });
  expect(views.clearUploadTask).toHaveBeenCalledTimes(3);
});
