// The frame's sidebar: the space block with its menu, the navigation and the storage use.
import { Box, ChevronDown, ExternalLink, Folder, RefreshCw } from 'lucide-react';
import { useEffect, useRef, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { NavLink, useNavigate } from 'react-router';
import { useStore } from 'zustand';
import { webSiteLinks } from '../../features/auth/webSiteLinks';
import { SpaceCard } from '../../features/spaces/components/SpaceCard';
import { SpaceSwitchAlert } from '../../features/spaces/components/SpaceDialogs';
import { taskNum as taskNumOf } from '../../features/transfers/transfersSlice';
import { uploadFiguresStore } from '../../features/uploads/figures';
import { PATHS } from '../../routes/paths';
import { appStore } from '../appStore';
import { switchSpace } from '../switchSpace';
import { dragRegion, useApp, useOrgItems } from './shared';

function SpaceBlock() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const items = useOrgItems();
  const { lastSpaceId, canSwitchTeam, isSwitchTeamOpen } = useApp((s) => ({
    lastSpaceId: s.lastSpaceId,
    canSwitchTeam: s.canSwitchTeam,
    isSwitchTeamOpen: s.isSwitchTeamOpen,
  }));
  const current = items.find((i) => i.id === lastSpaceId);
  const teamLogo = useApp((s) => s.orgInfo.find((o) => o.id === s.lastSpaceId)?.logo);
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
        {teamLogo ? (
          <img src={teamLogo} alt="" width={32} height={32} className="space-icon" />
        ) : (
          <img src="/logo-banner.svg" alt="" height={32} className="space-logo" data-testid="space-wide-logo" />
        )}
        <span className="space-block-name">{current.name}</span>
      </>
    );
  if (!canSwitchTeam) return <div className="space-block">{face}</div>;

  const choose = (id: number) => {
    const s = appStore.getState();
    s.closeSwitchTeam();
    if (String(id) === String(s.lastSpaceId)) return;
    const run = () => void switchSpace(appStore, id, t, navigate);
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

export function Sidebar() {
  const { t } = useTranslation();
  const { lastSpaceId, storage, downloads } = useApp((s) => ({
    lastSpaceId: s.lastSpaceId,
    storage: s.currentOrgStorage,
    downloads: s.downloadingTaskNum,
  }));
  // Files still to go: the uploads left of the batch (as the upload header counts them) and the downloads.
  const tasks = useStore(uploadFiguresStore, (f) => f.left) + downloads;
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

