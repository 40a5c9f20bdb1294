// The application frame: sidebar (space block with its menu, navigation, storage), header (title,
// search, account menu) and the page area; and its background work (permission checks of the current
// folder, account checks, the system status listener).
import { Box, ChevronDown, Copy, Crown, ExternalLink, Folder, Globe, Home, LogOut, Plug, RefreshCw, Settings } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { NavLink, Outlet, useLocation, useNavigate } from 'react-router';
import { useShallow } from 'zustand/react/shallow';
import { logout } from '../features/auth/signIn';
import { webSiteLinks } from '../features/auth/webSiteLinks';
import { hasCreateFolderPermission, hasDownloadPermission, hasUploadFilePermission } from '../features/library/api/library';
import { SearchField } from '../features/library/components/SearchField';
import { selectionStore } from '../features/library/stores/selectionStore';
import { ROLES } from '../features/library/types';
import { keywordsTextChanged } from '../features/library/utils/search';
import { SpaceCard } from '../features/spaces/components/SpaceCard';
import { SpaceSwitchAlert } from '../features/spaces/components/SpaceDialogs';
import { storageOf, toSpaceItems } from '../features/spaces/spaceModel';
import { initializeListener } from '../features/transfers/systemStatusListener';
import { UploadMenu } from '../features/uploads/components/UploadMenu';
import { useFileDrop } from '../features/uploads/fileDrop';
import { useUploadCompletionNotifier } from '../features/uploads/notifier';
import { TransferTitle } from '../routes/TransferPage';
import { taskNum as taskNumOf, uploadingTaskNum } from '../features/transfers/transfersSlice';
import { formatSizeShort } from '../lib/formats';
import { changeLanguage } from '../lib/i18n';
import { toast } from '../lib/toast';
import { window_ } from '../platform/shell';
import { PATHS } from '../routes/paths';
import { appStore, type AppState } from './appStore';
import { startEngineWatch } from './downloads';
import { switchSpace } from './switchSpace';

const useApp = <T,>(pick: (s: AppState) => T) => appStore(useShallow(pick));

const dragRegion = {
  onMouseDown: (e: React.MouseEvent) => {
    if (e.button === 0 && e.target === e.currentTarget) void window_.startDragging().catch(() => {});
  },
};

/** `orgItems` of the current state. */
export function useOrgItems() {
  const { t } = useTranslation();
  const { orgInfo, usedMemory, memory } = useApp((s) => ({ orgInfo: s.orgInfo, usedMemory: s.usedMemory, memory: s.memory }));
  return toSpaceItems(orgInfo, t('org:personal-space'), storageOf(usedMemory, memory));
}

function SpaceBlock() {
  const { t } = useTranslation();
  const items = useOrgItems();
  const { lastSpaceId, canSwitchTeam, isSwitchTeamOpen } = useApp((s) => ({
    lastSpaceId: s.lastSpaceId,
    canSwitchTeam: s.canSwitchTeam,
    isSwitchTeamOpen: s.isSwitchTeamOpen,
  }));
  const current = items.find((i) => i.id === lastSpaceId);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!isSwitchTeamOpen) return undefined;
    const close = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) appStore.getState().closeSwitchTeam();
    };
    document.addEventListener('mousedown', close);
    return () => document.removeEventListener('mousedown', close);
  }, [isSwitchTeamOpen]);

  const face =
    !current || current.type === 'personal' ? (
      <img src="/logo-banner.svg" alt="Tessora" height={32} className="space-logo" />
    ) : (
      <>
        <img src={current.icon} alt="" width={32} height={32} className="space-icon" />
        <span className="space-block-name">{current.name}</span>
      </>
    );
  if (!canSwitchTeam) return <div className="space-block">{face}</div>;

  const choose = (id: number) => {
    const s = appStore.getState();
    s.closeSwitchTeam();
    if (String(id) === String(s.lastSpaceId)) return;
    const run = () => void switchSpace(appStore, id, t);
    if (taskNumOf(s) > 0) {
      s.openGlobalDialog(<SpaceSwitchAlert onConfirm={run} onClose={() => appStore.getState().closeGlobalDialog()} />);
    } else run();
  };
  return (
    <div className="space-block-wrap" ref={ref}>
      <button
        type="button"
        className={`space-block trigger ${isSwitchTeamOpen ? 'open' : ''}`}
        title={t('org:switch-space.title')}
        data-testid="space-menu-trigger"
        onClick={() => appStore.getState().setIsSwitchTeamOpen(!isSwitchTeamOpen)}
      >
        {face}
        <ChevronDown size={14} className="space-arrow" />
      </button>
      {isSwitchTeamOpen && (
        <div className="space-menu" data-testid="space-menu">
          {items.map((item) => (
            <SpaceCard key={item.id} item={item} selected={item.id === lastSpaceId} onClick={() => choose(item.id)} />
          ))}
        </div>
      )}
    </div>
  );
}

function Sidebar() {
  const { t } = useTranslation();
  const { lastSpaceId, storage, tasks } = useApp((s) => ({
    lastSpaceId: s.lastSpaceId,
    storage: s.currentOrgStorage,
    tasks: taskNumOf(s),
  }));
  const percent = Math.min(Math.max(storage.usedPercent || 0, 0), 100);
  const entry = (to: string, icon: ReactNode, label: string, extra?: ReactNode) => (
    <NavLink to={to} className={({ isActive }) => `nav-entry ${isActive ? 'active' : ''}`}>
      {icon}
      <span>{label}</span>
      {extra}
    </NavLink>
  );
  return (
    <aside className="sidebar">
      <div className="sidebar-drag" {...dragRegion} />
      <button type="button" className="icon-button open-cloud" title={t('material:open-cloud')} onClick={() => void webSiteLinks.openHome()}>
        <ExternalLink size={14} />
      </button>
      <SpaceBlock />
      <nav className="nav">
        {entry(PATHS.material, <Box size={16} />, t('material:all-materials'))}
        {entry(PATHS.folder, <Folder size={16} />, lastSpaceId ? t('material:folder-tab.shared-folders') : t('material:folder'))}
        {entry(
          PATHS.transmission,
          <RefreshCw size={16} className={tasks > 0 ? 'spin' : ''} />,
          t('material:transmission-task'),
          tasks > 0 ? <span className="task-badge">{tasks}</span> : null,
        )}
      </nav>
      <div className="storage" data-testid="storage">
        <span>
          {storage.used} / {storage.total}
        </span>
        <div className="storage-bar">
          <div className={percent > 80 ? 'full' : ''} style={{ width: `${percent}%` }} />
        </div>
      </div>
    </aside>
  );
}

const DEFAULT_AVATAR =
  'data:image/svg+xml;utf8,' +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><circle cx="16" cy="16" r="16" fill="#D6E4FF"/><circle cx="16" cy="13" r="5" fill="#fff"/><path d="M7 26a9 9 0 0 1 18 0" fill="#fff"/></svg>',
  );

function Avatar({ src, size }: { src?: string; size: number }) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [src]);
  return (
    <img className="avatar" src={!src || failed ? DEFAULT_AVATAR : src} alt="" width={size} height={size} onError={() => setFailed(true)} />
  );
}

function AccountMenu() {
  const { t, i18n } = useTranslation();
  const navigate = useNavigate();
  const [open, setOpen] = useState(false);
  const [langOpen, setLangOpen] = useState(false);
  const u = useApp((s) => ({
    userId: s.userId,
    nickName: s.nickName,
    avatarUrl: s.avatarUrl,
    memberType: s.memberType,
    proInvalidDate: s.proInvalidDate,
    lastSpaceId: s.lastSpaceId,
    member: s.userInOrgDetail,
    canSwitchTeam: s.canSwitchTeam,
  }));
  const inTeam = (u.lastSpaceId ?? 0) > 0;
  const member = (u.member ?? {}) as Record<string, string | number | undefined>;
  const avatar = inTeam ? (member.avatarUrl as string | undefined) : u.avatarUrl;
  const teamName = `${member.orgRealName || member.phone || ''}${member.orgNickName ? ` (${member.orgNickName})` : ''}`;
  const role = ROLES[Number(member.roleId ?? 0)] ?? ROLES[0];
  const pro = u.memberType === 1 || u.memberType === 'PRO';
  const validTo = typeof u.proInvalidDate === 'number' ? new Date(u.proInvalidDate).toISOString().slice(0, 10) : '';
  const item = (key: string, icon: ReactNode, label: string, run: () => void, className = '') => (
    <li key={key}>
      <button
        type="button"
        className={`menu-entry ${className}`}
        onClick={() => {
          setOpen(false);
          run();
        }}
      >
        {icon}
        <span>{label}</span>
      </button>
    </li>
  );
  return (
    <div className="account">
      <button type="button" className="avatar-button" onClick={() => setOpen(!open)} data-testid="account-trigger">
        <Avatar src={avatar} size={32} />
      </button>
      {open && (
        <div className="account-panel" onMouseLeave={() => setOpen(false)}>
          <div className="account-head">
            <Avatar src={avatar} size={36} />
            <div>
              <div className="account-name">
                {inTeam ? teamName : u.nickName}
                {!inTeam && <span className={`member-badge ${pro ? 'pro' : 'free'}`}>{t(pro ? 'account:pro' : 'account:free')}</span>}
              </div>
              <div className="account-id">
                {t('account:user-id')}: {u.userId}
                <button
                  type="button"
                  className="icon-button"
                  aria-label={t('account:copy-user-id')}
                  disabled={!u.userId}
                  onClick={() =>
                    void navigator.clipboard
                      ?.writeText(u.userId ?? '')
                      .then(() => toast.success(t('common:copy-success')))
                      .catch(() => {})
                  }
                >
                  <Copy size={12} />
                </button>
              </div>
              {inTeam ? (
                <div className="account-role">{t(`account:permission.${role.word}`)}</div>
              ) : (
                validTo && (
                  <div className="account-role">
                    {t('account:valid-to')} {validTo}
                  </div>
                )
              )}
            </div>
          </div>
          <ul className="menu">
            {item('settings', <Settings size={14} />, t('account:account-settings'), () => void webSiteLinks.openAccountSettings())}
            {u.canSwitchTeam && item('price', <Crown size={14} />, t('account:package-price'), () => void webSiteLinks.openPricing())}
            {item('site', <Home size={14} />, t('account:official-website'), () => void webSiteLinks.openOfficialWebsite())}
            {item('ext', <Plug size={14} />, t('account:install-browser-extension'), () => void webSiteLinks.openInstallBrowserExtension())}
            <li className="separator" />
            <li>
              <button type="button" className="menu-entry" onClick={() => setLangOpen(!langOpen)}>
                <Globe size={14} />
                <span>{t('common:lng.language')}</span>
                <span className="menu-value">{t(i18n.language.startsWith('zh') ? 'common:lng.zh-CN' : 'common:lng.en-US')}</span>
              </button>
              {langOpen && (
                <ul className="submenu">
                  {(['zh', 'en'] as const).map((lng) => (
                    <li key={lng}>
                      <button type="button" className="menu-entry" onClick={() => void changeLanguage(lng)}>
                        {t(lng === 'zh' ? 'common:lng.zh-CN' : 'common:lng.en-US')}
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </li>
            <li className="separator" />
            {u.canSwitchTeam && (
              <>
                {item('switch', <img src="/logo.svg" alt="" width={14} height={14} />, t('account:switch-space'), () =>
                  appStore.getState().openSwitchTeam(),
                )}
                <li className="separator" />
              </>
            )}
            {item('logout', <LogOut size={14} />, t('account:logout'), () => logout(navigate, appStore.getState().storageInstance), 'danger')}
          </ul>
        </div>
      )}
    </div>
  );
}

function Header({ title }: { title: ReactNode }) {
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
        {canUploadFile && <UploadMenu folderId={pathname === PATHS.material ? undefined : folderId} canCreateFolder={canCreateFolder} />}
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
        <AccountMenu />
      </div>
    </header>
  );
}

function usePermissionChecks() {
  const folderId = appStore((s) => s.currentFolder.id);
  useEffect(() => {
    let live = true;
    const s = appStore.getState();
    void hasCreateFolderPermission(folderId).then((v) => live && s.setCanCreateFolder(v));
    void hasDownloadPermission(folderId).then((v) => live && s.setCanDownload(v));
    void hasUploadFilePermission(folderId).then((v) => live && s.setCanUploadFile(v));
    // An answer for a folder that is no longer current is dropped.
    return () => {
      live = false;
    };
  }, [folderId]);
}

function useAccountChecks() {
  const { t } = useTranslation();
  const a = useApp((s) => ({
    lastSpaceId: s.lastSpaceId,
    userId: s.userId,
    proInvalidDate: s.proInvalidDate,
    usedMemory: s.usedMemory,
    memory: s.memory,
    downloadMemory: s.downloadMemory,
    usedDownloadMemory: s.usedDownloadMemory,
    traffic: s.currentOrgTraffic,
    orgInfo: s.orgInfo,
  }));
  const items = useOrgItems();
  useEffect(() => {
    const s = appStore.getState();
    const id = a.lastSpaceId;
    if (id === undefined) return;
    const tip = (title: string, image: string, description: string) => {
      s.setTipsDialogProps({ title, image, description, btnText: t('org:expired.button'), onConfirm: () => void webSiteLinks.openPricing() });
      s.openTipsDialog();
    };
    if (id > 0 && a.userId) void s.fetchUserInOrg(a.userId);
    if (id === 0 && typeof a.proInvalidDate === 'number' && a.proInvalidDate < Date.now())
      tip(t('org:expired.personal.title'), '/illustration/pro.svg', t('org:expired.personal.description'));
    if (id > 0 && items.find((i) => i.id === id)?.status === 'expired')
      tip(t('org:expired.team.title'), '/illustration/team.svg', t('org:expired.team.description'));
    if (id === 0) s.setCurrentOrgStorage(storageOf(a.usedMemory, a.memory));
    else void s.fetchOrgStorage();
    const [used, limit] = id === 0 ? [a.usedDownloadMemory, a.downloadMemory] : [a.traffic?.usedDownloadMemory, a.traffic?.downloadMemory];
    if (used !== undefined && limit !== undefined && used !== 0 && used >= limit)
      tip(t('org:expired.storage.title'), '/illustration/pro.svg', t('org:expired.storage.description', { trafficFormated: formatSizeShort(limit) }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [a.lastSpaceId, a.userId, a.proInvalidDate, a.usedMemory, a.memory, a.downloadMemory, a.usedDownloadMemory, a.traffic, a.orgInfo]);
}

function useSystemStatus() {
  useEffect(() => {
    let stop: (() => void) | undefined;
    let live = true;
    const app = appStore.getState();
    void initializeListener(app.setSystemStatus, app.setUploadRemainingTime).then((s) => {
      if (live) stop = s;
      else s();
    });
    return () => {
      live = false;
      stop?.();
    };
  }, []);
}

function TipsDialog() {
  const { open, props } = useApp((s) => ({ open: s.isTipsDialogOpen, props: s.tipsDialogProps }));
  if (!open || !props) return null;
  const close = () => appStore.getState().closeTipsDialog();
  return (
    <div className="tips-backdrop">
      <div className="tips-dialog" role="dialog" data-testid="tips-dialog">
        <button type="button" className="icon-button tips-close" onClick={close}>
          <span className="sr-only">Close</span>×
        </button>
        <img src={props.image} alt="" draggable={false} />
        <h3>{props.title}</h3>
        <p>{props.description}</p>
        <button
          type="button"
          className="btn btn-primary"
          onClick={() => {
            props.onConfirm();
            close();
          }}
        >
          {props.btnText}
        </button>
      </div>
    </div>
  );
}

export function GlobalDialogHost() {
  const { open, content } = useApp((s) => ({ open: s.isGlobalDialogOpen, content: s.globalDialogComponent }));
  if (!open) return null;
  return (
    <div className="global-dialog" data-testid="global-dialog">
      {content}
    </div>
  );
}

export function ApplicationFrame() {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  usePermissionChecks();
  useAccountChecks();
  useSystemStatus();
  useEffect(() => startEngineWatch(), []);
  useUploadCompletionNotifier(appStore((s) => uploadingTaskNum(s)));
  const dropFolder = appStore((s) => s.currentFolder.id);
  const isDragging = useFileDrop(pathname, dropFolder);
  const [title, setTitle] = useState<ReactNode>(null);
  const pageTitle = pathname === PATHS.transmission ? t('material:transmission-task') : t('material:all-materials');
  return (
    <div className="app-frame">
      <Sidebar />
      <div className="frame-main">
        <Header
          title={pathname === PATHS.folder ? title : pathname === PATHS.transmission ? <TransferTitle /> : <h1 className="page-title">{pageTitle}</h1>}
        />
        <main className={`page-area ${isDragging ? 'drop-target' : ''}`}>
          <Outlet context={{ setTitle }} />
        </main>
      </div>
      <TipsDialog />
    </div>
  );
}
