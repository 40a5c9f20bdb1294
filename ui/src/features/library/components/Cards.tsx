// Asset and folder cards of the grid views, and the folder's thumbnail collage.
import { FileCheck, FolderOpen, Layers, MoreHorizontal } from 'lucide-react';
import { useState, type DragEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { formatSizeShort } from '../../../lib/formats';
import type { AssetItem, FolderItem } from '../types';
import { PreviewImage } from '../../../components/PreviewImage';

export interface MenuEntry {
  key: string;
  label: string;
  run: () => void;
}

export function CardMenu({ entries, className = '' }: { entries: MenuEntry[]; className?: string }) {
  const [open, setOpen] = useState(false);
  return (
    <div className={`card-menu ${className} ${open ? 'open' : ''}`} onClick={(e) => e.stopPropagation()} onDoubleClick={(e) => e.stopPropagation()}>
      <button type="button" className="card-menu-button" aria-label="more" onClick={() => setOpen(!open)}>
        <MoreHorizontal size={16} />
      </button>
      {open && (
        <ul className="card-menu-list" role="menu" onMouseLeave={() => setOpen(false)}>
          {entries.map((e) => (
            <li key={e.key} role="menuitem">
              <button
                type="button"
                onClick={() => {
                  setOpen(false);
                  e.run();
                }}
              >
                {e.label}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function assetDetails(a: AssetItem): string {
  const parts: string[] = [];
  if (a.extension) parts.push(a.extension.toUpperCase());
  if (typeof a.size === 'number') parts.push(formatSizeShort(a.size));
  if (a.width && a.height) parts.push(`${a.width}×${a.height}`);
  return parts.join(' · ');
}

export interface AssetCardProps {
  asset: AssetItem;
  ticked: boolean;
  onTick: () => void;
  /** Download of the card, when allowed and a download flow exists. */
  onDownload?: () => void;
  onOpen: () => void;
  index: number;
  /** The asset has a local copy: the card shows the mark and drags it out of the window. */
  hasCopy?: boolean;
  onDragOut?: (event: DragEvent) => void;
}

export function AssetCard({ asset, ticked, onTick, onDownload, onOpen, index, hasCopy = false, onDragOut }: AssetCardProps) {
  const { t } = useTranslation();
  const entries: MenuEntry[] = [];
  if (onDownload) entries.push({ key: 'download', label: t('material:download'), run: onDownload });
  entries.push({ key: 'open', label: t('transmission:action.open-in-browser'), run: onOpen });
  return (
    <div
      className={`asset-card ${ticked ? 'ticked' : ''}`}
      style={{ animationDelay: `${index * 10}ms` }}
      onClick={onTick}
      data-testid="asset-card"
      aria-selected={ticked}
      draggable={hasCopy && onDragOut ? true : undefined}
      onDragStart={hasCopy && onDragOut ? onDragOut : undefined}
    >
      <div className="asset-card-picture">
        <PreviewImage src={asset.previewUrl} alt={asset.name ?? ''} extension={asset.extension} />
        <div className="card-shade" />
        {asset.isGroup && (
          <span className="group-label">
            <Layers size={12} />×{asset.groupMaterialTotal ?? 0}
          </span>
        )}
        <CardMenu entries={entries} />
        {hasCopy && (
          <span className="local-copy-mark" data-testid="local-copy-mark">
            <FileCheck size={14} />
          </span>
        )}
      </div>
      <div className="card-name" title={asset.name}>
        {asset.name}
      </div>
      <div className="card-details">{assetDetails(asset)}</div>
    </div>
  );
}

function Cell({ url, extension, icon, className }: { url?: string; extension?: string; icon: number; className: string }) {
  return (
    <div className={`collage-cell ${className}`}>
      {url ? <PreviewImage src={url} alt="" extension={extension} /> : <FolderOpen size={icon} color="#8F9BB3" />}
    </div>
  );
}

/** None: empty large and two small cells; one: one cell; two: side by side; three (or more): large and two small. */
export function Collage({ thumbs }: { thumbs: FolderItem['thumbnailAssets'] }) {
  if (thumbs.length === 1) {
    return (
      <div className="collage one">
        <Cell {...thumbs[0]} icon={20} className="full" />
      </div>
    );
  }
  if (thumbs.length === 2) {
    return (
      <div className="collage two">
        <Cell {...thumbs[0]} icon={20} className="half" />
        <Cell {...thumbs[1]} icon={20} className="half" />
      </div>
    );
  }
  const [a, b, c] = [thumbs[0] ?? {}, thumbs[1] ?? {}, thumbs[2] ?? {}];
  return (
    <div className="collage three">
      <Cell {...a} icon={36} className="large" />
      <div className="collage-side">
        <Cell {...b} icon={18} className="small" />
        <Cell {...c} icon={18} className="small" />
      </div>
    </div>
  );
}

export interface FolderCardProps {
  folder: FolderItem;
  ticked: boolean;
  onTick: () => void;
  onOpen: () => void;
  onDownload?: () => void;
  onOpenOnWeb: () => void;
  index: number;
}

export function FolderCard({ folder, ticked, onTick, onOpen, onDownload, onOpenOnWeb, index }: FolderCardProps) {
  const { t } = useTranslation();
  const entries: MenuEntry[] = [];
  if (onDownload) entries.push({ key: 'download', label: t('material:download'), run: onDownload });
  entries.push({ key: 'open', label: t('transmission:action.open-in-browser'), run: onOpenOnWeb });
  const count = (folder.assetCount ?? 0) + (folder.folderCount ?? 0);
  return (
    <div
      className={`folder-card ${ticked ? 'ticked' : ''}`}
      style={{ animationDelay: `${index * 10}ms` }}
      onClick={onTick}
      onDoubleClick={onOpen}
      data-testid="folder-card"
      aria-selected={ticked}
    >
      <div className="folder-card-picture">
        <Collage thumbs={folder.thumbnailAssets} />
        <div className="card-shade" />
        <CardMenu entries={entries} />
      </div>
      <div className="card-name" title={folder.name}>
        {folder.name}
      </div>
      <div className="card-details">{t('material:item-with-count', { count })}</div>
    </div>
  );
}
