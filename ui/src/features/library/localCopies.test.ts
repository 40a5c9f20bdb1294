import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { API_BASE_URL } from '../../lib/config';
import { SETTINGS_FILE, SettingsStore } from '../../lib/settingsStore';
import { FakeShell } from '../../platform/fakeTransport';
import { setTransport } from '../../platform/transport';
import { startFakeService, type RunningService } from '../../test/fakeService';
import { fetchGroupMemberIds } from './api/library';
import { getAssetDragPaths, itemLocalPaths, localCopyMap, type DownloadEntryLike } from './localCopies';
import type { AssetItem } from './types';

const file = (id: string, gid: string, path: string): DownloadEntryLike => ({ type: 'file', _id: id, gid, path });
const folder = (assets: DownloadEntryLike[], subfolders: DownloadEntryLike[] = []): DownloadEntryLike => ({ type: 'folder', assets, subfolders });

describe('local copy map', () => {
  it.each([
    { name: 'a finished file', finished: [{ gid: 'g1', finishedTime: 1 }], tasks: [file('7', 'g1', '/d/a.jpg')], map: { '7': '/d/a.jpg' } },
    { name: 'an unfinished file', finished: [], tasks: [file('7', 'g1', '/d/a.jpg')], map: {} },
    { name: 'a failed download', finished: [{ gid: 'g1', finishedTime: 1, isError: true }], tasks: [file('7', 'g1', '/d/a.jpg')], map: {} },
    {
      name: 'assets deep in folders',
      finished: [{ gid: 'g1', finishedTime: 1 }, { gid: 'g2', finishedTime: 2 }],
      tasks: [folder([file('7', 'g1', '/d/F/a.jpg')], [folder([file('8', 'g2', '/d/F/G/b.png')])])],
      map: { '7': '/d/F/a.jpg', '8': '/d/F/G/b.png' },
    },
    {
      name: 'the latest finish wins, whatever the list order',
      finished: [{ gid: 'new', finishedTime: 9 }, { gid: 'old', finishedTime: 3 }],
      tasks: [file('7', 'new', '/d/new.jpg'), file('7', 'old', '/d/old.jpg')],
      map: { '7': '/d/new.jpg' },
    },
    {
      name: 'entries without gid, id or path',
      finished: [{ gid: 'g1', finishedTime: 1 }],
      tasks: [file('', 'g1', '/d/a'), file('7', '', '/d/b'), file('8', 'g1', '')],
      map: {},
    },
    { name: 'a numeric asset id', finished: [{ gid: 'g1', finishedTime: 1 }], tasks: [{ type: 'file', _id: 7, gid: 'g1', path: '/d/a' }], map: { '7': '/d/a' } },
  ])('$name', ({ finished, tasks, map }) => {
    expect(Object.fromEntries(localCopyMap(finished, tasks))).toEqual(map);
  });
});

const asset = (id: string, extra: Partial<AssetItem> = {}): AssetItem => ({ id, name: id, type: 'file', previewUrl: `/p/${id}.png`, ...extra }) as AssetItem;

describe('local paths of shown items', () => {
  const copies = new Map([
    ['1', '/d/1'],
    ['2', '/d/2'],
    ['3', '/d/3'],
  ]);
  it.each([
    { name: 'every member copied: the members in their order', members: ['3', '1'], paths: ['/d/3', '/d/1'] },
    { name: 'one member missing: none', members: ['1', '9'], paths: undefined },
    { name: 'group request failed: none', members: undefined, paths: undefined },
    { name: 'empty group: none', members: [], paths: undefined },
  ])('group: $name', async ({ members, paths }) => {
    const ask = vi.fn(async () => members);
    const group = asset('g', { isGroup: true, groupId: 55, groupMaterialTotal: 2 });
    const out = await itemLocalPaths([group, asset('2'), asset('4')], copies, ask);
    expect(out.get('g')).toEqual(paths);
    expect(out.get('2')).toEqual(['/d/2']);
    expect(out.has('4')).toBe(false);
    expect(ask).toHaveBeenCalledWith(55, 2);
  });

  it('asks nothing without any copy, and 100 members when the count is unknown', async () => {
    const ask = vi.fn(async () => ['1']);
    expect((await itemLocalPaths([asset('g', { isGroup: true, groupId: 5 })], new Map(), ask)).size).toBe(0);
    expect(ask).not.toHaveBeenCalled();
    await itemLocalPaths([asset('g', { isGroup: true, groupId: 5 })], copies, ask);
    expect(ask).toHaveBeenCalledWith(5, 100);
  });
});

describe('drag paths', () => {
  const shown = [asset('1'), asset('2'), asset('3'), asset('4')];
  const paths = new Map([
    ['1', ['/d/1']],
    ['2', ['/d/2a', '/d/2b']],
    ['3', ['/d/3']],
  ]);
  it.each([
    { name: 'not ticked: its own, with its preview', item: '1', selected: ['2', '3'], out: { paths: ['/d/1'], previewUrl: '/p/1.png' } },
    { name: 'ticked alone: its own', item: '1', selected: ['1'], out: { paths: ['/d/1'], previewUrl: '/p/1.png' } },
    { name: 'ticked among others: every shown selected copy', item: '1', selected: ['1', '2', '4', 'elsewhere'], out: { paths: ['/d/1', '/d/2a', '/d/2b'] } },
    { name: 'selected ones give nothing: its own', item: '4', selected: ['4', 'elsewhere'], out: { paths: [], previewUrl: '/p/4.png' } },
  ])('$name', ({ item, selected, out }) => {
    expect(getAssetDragPaths(shown.find((a) => a.id === item)!, shown, new Set(selected), paths)).toEqual(out);
  });
});

describe('group members from the service', () => {
  let service: RunningService;
  beforeAll(async () => {
    service = await startFakeService();
  });
  afterAll(() => service.close());
  beforeEach(() => {
    setTransport(
      new FakeShell({
        stores: { [SETTINGS_FILE]: { requestToken: { userId: '10001', orgId: '0', token: 'token-10001-0' } } },
        fetch: (url, init) => fetch(String(url).replace(API_BASE_URL, service.base), init),
      }),
    );
    SettingsStore.resetForTests();
  });

  it('asks the group list with page 1 and the group size, in the service order', async () => {
    expect(await fetchGroupMemberIds(901, 3)).toEqual(['15000', '15001', '15002']);
    const call = (await service.log()).find((e) => e.path === '/velkor-material/materialGroup/list');
    expect(call?.body).toEqual({ groupIds: [901], page: 1, pageSize: 3 });
  });

  it('a failed request gives nothing', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await service.control('faults', { path: '/velkor-material/materialGroup/list', refuse: { code: '500', message: 'no' } });
    expect(await fetchGroupMemberIds(901, 3)).toBeUndefined();
  });
});
