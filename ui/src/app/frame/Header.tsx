// The frame's header: the page title, the search field, the upload button and the account menu.
import type { ReactNode } from 'react';
import { useLocation } from 'react-router';
import { SearchField } from '../../features/library/components/SearchField';
import { selectionStore } from '../../features/library/stores/selectionStore';
import { keywordsTextChanged } from '../../features/library/utils/search';
import { UploadMenu } from '../../features/uploads/components/UploadMenu';
import { PATHS } from '../../routes/paths';
import { appStore } from '../appStore';
import { AccountMenu } from './AccountMenu';
import { dragRegion, useApp } from './shared';

export function Header({ title }: { title: ReactNode }) {
  const { pathname } = useLocation();
  const { keywords, canUploadFile, canCreateFolder, folderId } = useApp((s) => ({
    keywords: s.searchKeywords,
    canUploadFile: s.canUploadFile,
    canCreateFolder: s.canCreateFolder,
    folderId: s.currentFolder.id,
  }));
  return (
    <header className="frame-header" {...dragRegion}>
      <div className="header-title">{title}</div>
      <div className="header-tools">
        <SearchField
          keywords={keywords}
          onCommit={(next) => {
            const s = appStore.getState();
            if (keywordsTextChanged(s.searchKeywords, next)) {
              const p = selectionStore.getState().pagination;
              selectionStore.getState().setPagination({ pageIndex: 0, pageSize: p.pageSize });
            }
            s.setSearchKeywords(next);
          }}
        />
        {canUploadFile && <UploadMenu square folderId={pathname === PATHS.material ? undefined : folderId} canCreateFolder={canCreateFolder} />}
        <AccountMenu />
      </div>
    </header>
  );
}

