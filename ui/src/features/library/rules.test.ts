import { describe, expect, it } from 'vitest';
import { firstPage, getFileCanDownload, isSelectable, selectionCanDownload, toAssetItem, type AssetItem } from './types';
import { assetQueryBody } from './utils/assetQuery';
import { followTab, gridViewShows, listViewShows, listsFiles, visibleTabs } from './utils/folderRules';
import { createLatest } from './utils/latest';
import { jumpTarget, pageButtons, resize, type PageButton } from './utils/paging';
import { placeholderFor } from '../../lib/placeholders';
import { commitSearch, isSearchShortcut } from './utils/search';

const label = (b: PageButton) => (b.kind === 'page' ? String(b.index + 1) : '•••');

describe('paging window', () => {
  it.each([
    [7, 0, '1 2 3 4 5 6 7'],
    [10, 0, '1 2 3 4 5 6 ••• 10'],
    [10, 9, '1 ••• 5 6 7 8 9 10'],
    [10, 4, '1 ••• 3 4 5 6 7 ••• 10'],
    [20, 10, '1 ••• 9 10 11 12 13 ••• 20'],
  ])('%i pages, current index %i: %s', (pages, current, shown) => {
    expect(pageButtons(pages, current).map(label).join(' ')).toBe(shown);
  });

  it('the right jump from the first of ten pages opens page 6, the left from page 10 page 5', () => {
    expect(pageButtons(10, 0).find((b) => b.kind === 'jump')?.index).toBe(5);
    expect(pageButtons(10, 9).find((b) => b.kind === 'jump')?.index).toBe(4);
  });

  it.each([
    ['0', 'grid', null],
    ['11', 'grid', null],
    ['abc', 'grid', null],
    ['2.5', 'grid', null],
    ['3', 'grid', 2],
    ['1', 'grid', null],
    ['0', 'list', 0],
    ['11', 'list', null],
    ['4', 'list', 3],
  ] as const)('jump text %s in the %s: %s', (text, variant, target) => {
    expect(jumpTarget(text, 10, 0 + (variant === 'list' && text === '0' ? 2 : 0), variant)).toBe(target);
  });

  it('a new page size: the grid goes to page 1, the list keeps the first row in view', () => {
    expect(resize({ pageIndex: 2, pageSize: 20 }, 30, 'grid')).toEqual({ pageIndex: 0, pageSize: 30 });
    expect(resize({ pageIndex: 2, pageSize: 10 }, 20, 'list')).toEqual({ pageIndex: 1, pageSize: 20 });
  });
});

describe('roles and permissions', () => {
  it.each([
    [undefined, true],
    [0, true],
    [1, true],
    [2, true],
    [3, true],
    [4, false],
    [5, false],
    [6, true],
    [7, true],
    [8, true],
    [9, false],
    [42, false],
  ])('role %s may download: %s', (role, allowed) => {
    expect(getFileCanDownload(role)).toBe(allowed);
  });

  const file = (folderRoleId?: number) => ({ type: 'file', folderRoleId });
  const folder = { type: 'folder', folderRoleId: 4 };
  it.each([
    { name: 'files of downloading roles', items: [file(), file(0), file(6), file(8)], permission: true, offered: true },
    { name: 'one view-only file among them', items: [file(0), file(4)], permission: true, offered: false },
    { name: 'an upload-and-view file', items: [file(5)], permission: true, offered: false },
    { name: 'a contributor file', items: [file(9)], permission: true, offered: false },
    { name: 'folders only (their role does not count)', items: [folder], permission: true, offered: true },
    { name: 'downloading files, folder without download permission', items: [file(1), folder], permission: false, offered: false },
  ])('selection bar download: $name → $offered', ({ items, permission, offered }) => {
    expect(selectionCanDownload(items, permission)).toBe(offered);
  });

  it('a file without a download URL cannot be ticked', () => {
    const a = toAssetItem({ id: 1, name: 'x', downloadUrl: '' });
    expect(isSelectable(a)).toBe(false);
    expect(isSelectable({ ...a, downloadUrl: 'http://h/x' } as AssetItem)).toBe(true);
  });
});

describe('show-subfolder rules', () => {
  const page = firstPage;
  it.each([
    ['0', 'files', false, { folderIds: [] }, false],
    ['0', 'files', true, { folderIds: [0], orgMaterialType: 1 }, true],
    ['0', 'folders', false, { folderIds: [0], orgMaterialType: 1 }, true],
    ['0', 'folders', true, { folderId: 0, orgMaterialType: 1 }, true],
    ['7', 'files', false, { folderIds: [7] }, true],
    ['7', 'folders', true, { folderId: 7 }, true],
  ] as const)('folder %s listing %s, switch %s', (folderId, listing, on, selection, files) => {
    const body = assetQueryBody({ folderId, listing, page, showSubfolderContents: on });
    expect(body).toEqual({ ...selection, filterMaterialFlag: listing === 'folders', filterFlag: listing === 'files', startPoint: 0, endPoint: 20 });
    expect(listsFiles(folderId, on)).toBe(folderId !== '0' || on);
    if (listing === 'files') expect(listsFiles(folderId, on)).toBe(files || folderId !== '0');
  });

  it('keywords and the enterprise tab go last, in order', () => {
    const body = assetQueryBody({
      folderId: '3',
      listing: 'files',
      page: { pageIndex: 2, pageSize: 10 },
      keywords: [' a '],
      showSubfolderContents: false,
      typesFolderToMe: '3',
    });
    expect(Object.keys(body)).toEqual(['folderIds', 'filterMaterialFlag', 'filterFlag', 'startPoint', 'endPoint', 'keywords', 'typesFolderToMe']);
    expect(body).toMatchObject({ startPoint: 20, endPoint: 30, keywords: [' a '] });
  });

  const base = { busy: false, folderId: '0', showSubfolderContents: false };
  it.each([
    [{ ...base, tab: 'file', totalFile: 5, totalFolder: 2 }, 'folder', ['folder'], 'tabs'],
    [{ ...base, tab: 'folder', totalFile: 5, totalFolder: 2, showSubfolderContents: true }, 'folder', ['folder', 'file'], 'tabs'],
    [{ ...base, tab: 'folder', totalFile: 5, totalFolder: 0, showSubfolderContents: true }, 'file', ['file'], 'empty'],
    [{ ...base, tab: 'folder', totalFile: 5, totalFolder: 0, folderId: '9' }, 'file', ['file'], 'tabs'],
    [{ ...base, tab: 'file', totalFile: 0, totalFolder: 3, folderId: '9' }, 'folder', ['folder'], 'tabs'],
    [{ ...base, tab: 'file', totalFile: 0, totalFolder: 0, folderId: '9' }, 'file', [], 'empty'],
    [{ ...base, tab: 'file', totalFile: 4, totalFolder: 3, folderId: '9', busy: true }, 'file', ['folder', 'file'], 'placeholder'],
  ] as const)('list view %o: tab %s, tabs %o, shows %s', (input, tab, tabs, shows) => {
    expect(followTab(input)).toBe(tab);
    expect(visibleTabs(input)).toEqual(tabs);
    expect(listViewShows(input)).toBe(shows);
  });

  const grid = {
    folderCount: 0,
    fileCount: 0,
    folderTotal: 0,
    fileTotal: 0,
    folderLoading: false,
    fileLoading: false,
    folderHasMore: false,
    fileHasMore: false,
    enterprise: false,
    folderId: '5',
    showSubfolderContents: false,
  };
  it.each([
    [{ ...grid, folderLoading: true, folderHasMore: true }, 'placeholder'],
    [grid, 'empty'],
    [{ ...grid, enterprise: true, folderLoading: true, fileCount: 3, fileTotal: 3 }, 'placeholder'],
    [{ ...grid, folderId: '0', fileCount: 3, fileTotal: 3 }, 'empty'],
    [{ ...grid, fileCount: 20, fileTotal: 45, fileHasMore: true }, 'sections'],
  ])('grid view %o shows %s', (input, shows) => {
    expect(gridViewShows(input)).toBe(shows);
  });
});

describe('extension → kind', () => {
  it.each([
    ['JPG', 'image'],
    ['.png', 'image'],
    ['Psd', 'psd'],
    ['xyz', 'unknown'],
    [undefined, 'unknown'],
    ['', 'unknown'],
    ['safetensors', '3d'],
    ['eaglepack', 'zip'],
    ['numbers', 'table'],
    ['woff2', 'font'],
    ['fig', 'figma'],
    ['mpga', 'audio'],
  ])('%s → %s', (ext, kind) => {
    expect(placeholderFor(ext)).toBe(`/placeholder/${kind}-outlined.svg`);
  });
});

describe('search commit rules', () => {
  it.each([
    [[], '', null],
    [[], 'cat', ['cat']],
    [[], ' cat ', [' cat ']],
    [['cat'], '', []],
    [['cat'], 'cat', null],
    [['cat'], 'cat ', ['cat ']],
    [['cat'], 'dog', ['dog']],
  ] as [string[], string, string[] | null][])('keywords %o, text %j → %o', (current, text, next) => {
    expect(commitSearch(current, text)).toEqual(next);
  });

  it.each([
    [{ ctrlKey: true, metaKey: false, shiftKey: true, key: 'F', code: 'KeyF' }, true],
    [{ ctrlKey: false, metaKey: true, shiftKey: true, key: 'f', code: 'KeyF' }, true],
    [{ ctrlKey: true, metaKey: false, shiftKey: false, key: 'f', code: 'KeyF' }, false],
    [{ ctrlKey: false, metaKey: false, shiftKey: true, key: 'F', code: 'KeyF' }, false],
  ])('shortcut %o: %s', (e, hit) => {
    expect(isSearchShortcut(e)).toBe(hit);
  });
});

describe('stale reply dropped', () => {
  it('only the newest request of a list may write; a reset makes running ones stale', () => {
    const list = createLatest();
    const first = list.begin();
    const second = list.begin();
    expect([first(), second()]).toEqual([false, true]);
    list.invalidate();
    expect(second()).toBe(false);
    const other = createLatest();
    const own = other.begin();
    list.begin();
    expect(own()).toBe(true);
  });
});
