// "Select all" in the three transfer lists at 10,000 rows: the header box selects every shown row in
// one change of the selection, however many rows there are.
import { fireEvent, render } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { create } from 'zustand';
import { DownloadList } from '../downloads/components/DownloadList';
import { createDownloadSlice, type DownloadSlice } from '../downloads/progress/downloadSlice';
import { UploadList } from '../uploads/components/UploadList';
import { createUploadSlice, type UploadSlice } from '../uploads/uploadSlice';
import { initialTransferData, transferStore, type DownloadFileEntry, type UploadTaskNode } from '../../stores/transferStore';
import { createTransferSelectionStore, transferSelectionStore, type TransferSelectionState } from '../../stores/transferSelectionStore';
import { initLanguage } from '../../lib/i18n';
import { SettingsStore } from '../../lib/settingsStore';
import { diskTables } from '../../test/i18nSetup';
import { FakeShell } from '../../platform/fakeTransport';
import { setTransport } from '../../platform/transport';
import { FinishedList } from './FinishedList';
import { createTransferPageSlice, type TransferPageSlice } from './transferPageSlice';

const ROWS = 10_000;
const fresh = createTransferSelectionStore().getState();

beforeAll(async () => {
  setTransport(new FakeShell());
  SettingsStore.resetForTests();
  await initLanguage(await SettingsStore.getInstance(), diskTables);
});

beforeEach(() => {
  transferStore.setState(initialTransferData());
  transferSelectionStore.setState({
    uploadTaskSelectedIds: new Set(),
    downloadTaskSelectedIds: new Set(),
    completedTaskSelectedIds: new Set(),
    downloadTaskSelected: [],
  });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

const uploadRow = (i: number): UploadTaskNode => ({ id: `u${i}`, name: `f${i}.bin`, type: 'file', path: `/s/f${i}.bin`, size: 1 });
const downloadRow = (i: number): DownloadFileEntry => ({ id: `d${i}`, _id: `${i}`, name: `f${i}`, type: 'file', gid: `g${i}`, path: `/dl/f${i}` });

function renderUploads() {
  transferStore.setState({ uploadTasks: Array.from({ length: ROWS }, (_, i) => uploadRow(i)) });
  const upload = create<UploadSlice>()(createUploadSlice).getState();
  return render(<UploadList upload={upload} keywords={[]} uploadingTaskNum={0} />);
}

function renderDownloads() {
  transferStore.setState({ downloadTasks: Array.from({ length: ROWS }, (_, i) => downloadRow(i)) });
  const download = create<DownloadSlice & { downloadingTaskNum: number }>()((...a) => ({ downloadingTaskNum: 0, ...createDownloadSlice(...a) })).getState();
  const actions = new Proxy({}, { get: () => () => undefined }) as never;
  return render(<DownloadList download={download} downloadingTaskNum={0} keywords={[]} actions={actions} watchVisible={() => () => {}} openOnWebSite={() => {}} />);
}

function renderFinished() {
  const rows = Array.from({ length: ROWS }, (_, i) => uploadRow(i));
  transferStore.setState({ uploadTasks: rows, uploadFinishedInfos: rows.map((r) => ({ id: r.id, finishedTime: 1, totalLength: 1 })) });
  const page = create<TransferPageSlice>()(createTransferPageSlice).getState();
  return render(<FinishedList page={page} keywords={[]} uploadingTaskNum={0} downloadingTaskNum={0} openOnWebSite={() => {}} />);
}

describe('select all', () => {
  it.each<[string, () => ReturnType<typeof render>, (s: TransferSelectionState) => number]>([
    ['the upload list', renderUploads, (s) => s.uploadTaskSelectedIds.size],
    ['the download list', renderDownloads, (s) => s.downloadTaskSelected.length],
    ['the finished list', renderFinished, (s) => s.completedTaskSelectedIds.size],
  ])('in %s selects 10,000 rows in one change of the selection', (_name, show, selectedOf) => {
    const view = show();
    let writes = 0;
    const stop = transferSelectionStore.subscribe(() => void (writes += 1));
    const header = view.container.querySelector<HTMLInputElement>('input.row-check')!;
    fireEvent.click(header);
    stop();
    expect(selectedOf(transferSelectionStore.getState())).toBe(ROWS);
    expect(writes).toBe(1);
    view.unmount();
  });

  it('selecting rows already selected changes nothing; the rest are added in one change', () => {
    const store = createTransferSelectionStore();
    let writes = 0;
    store.subscribe(() => void (writes += 1));
    store.getState().addUploadTaskSelectedIds(['a', 'b']);
    const before = store.getState().uploadTaskSelectedIds;
    store.getState().addUploadTaskSelectedIds(['a', 'b']);
    expect(store.getState().uploadTaskSelectedIds).toBe(before);
    store.getState().addDownloadTaskSelectedRows([{ id: 'x', n: 1 }]);
    store.getState().addDownloadTaskSelectedRows([{ id: 'x', n: 2 }, { id: 'y' }, { id: 'y' }]);
    expect(store.getState().downloadTaskSelected).toEqual([{ id: 'x', n: 1 }, { id: 'y' }]);
    expect(writes).toBe(3);
    expect(fresh.uploadTaskSelectedIds.size).toBe(0);
  });
});
