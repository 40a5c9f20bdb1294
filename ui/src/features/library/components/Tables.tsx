// The list views: the asset table (material page, folder page's file tab) and the folder table.
import { Download, ExternalLink, FileCheck, Folder } from 'lucide-react';
import type { DragEvent } from 'react';
import { useTranslation } from 'react-i18next';
import type { AssetItem, FolderItem } from '../types';
import { Checkbox } from './Checkbox';
import { PreviewImage } from '../../../components/PreviewImage';

interface RowActions<T> {
  ticked: (item: T) => boolean;
  onTick: (item: T, on: boolean) => void;
  onTickAll: (on: boolean) => void;
  anySelected: boolean;
  onOpenOnWeb: (item: T) => void;
  onDownload?: (item: T) => void;
}

/** Rows with a local copy show its mark and can be dragged out of the window. */
export interface LocalCopyRows {
  hasCopy?: (item: AssetItem) => boolean;
  onDragOut?: (item: AssetItem, event: DragEvent) => void;
}

export function AssetTable({ items, ...a }: { items: AssetItem[] } & RowActions<AssetItem> & LocalCopyRows & { canDownload: (i: AssetItem) => boolean }) {
  const { t } = useTranslation();
  const all = items.length > 0 && items.every(a.ticked);
  return (
    <table className="item-table" data-testid="asset-table">
      <thead>
        <tr>
          <th className="col-tick">
            <Checkbox checked={all} indeterminate={a.anySelected} onChange={a.onTickAll} />
          </th>
          <th>{t('material:table.name')}</th>
          <th className="col-ext">{t('material:table.extension')}</th>
          <th className="col-dim">{t('material:table.dimension')}</th>
          <th className="col-time">{t('material:table.create-time')}</th>
          <th className="col-actions">{t('material:table.actions')}</th>
        </tr>
      </thead>
      <tbody>
        {items.map((item) => (
          <tr
            key={item.id}
            data-testid="asset-row"
            draggable={a.hasCopy?.(item) && a.onDragOut ? true : undefined}
            onDragStart={a.hasCopy?.(item) && a.onDragOut ? (event) => a.onDragOut?.(item, event) : undefined}
          >
            <td className="col-tick">
              <Checkbox checked={a.ticked(item)} onChange={(on) => a.onTick(item, on)} />
            </td>
            <td>
              <div className="name-cell">
                <PreviewImage src={item.previewUrl} alt={item.name ?? ''} extension={item.extension} className="row-picture" />
                {a.hasCopy?.(item) && (
                  <span className="local-copy-mark row-mark" data-testid="local-copy-mark">
                    <FileCheck size={10} />
                  </span>
                )}
                <span className="ellipsis" title={item.name}>
                  {item.name}
                </span>
              </div>
            </td>
            <td className="col-ext">{item.isGroup ? t('material:group.extension') : (item.extension ?? '').toUpperCase()}</td>
            <td className="col-dim">{item.width && item.height ? `${item.width} x ${item.height}` : ''}</td>
            <td className="col-time">{item.createdAt}</td>
            <td className="col-actions">
              {a.onDownload && a.canDownload(item) && (
                <button type="button" aria-label={t('material:download')} onClick={() => a.onDownload?.(item)}>
                  <Download size={14} />
                </button>
              )}
              <button type="button" aria-label={t('transmission:action.open-in-browser')} onClick={() => a.onOpenOnWeb(item)}>
                <ExternalLink size={14} />
              </button>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function FolderTable({ items, onOpen, ...a }: { items: FolderItem[]; onOpen: (f: FolderItem) => void } & RowActions<FolderItem>) {
  const { t } = useTranslation();
  const all = items.length > 0 && items.every(a.ticked);
  return (
    <table className="item-table" data-testid="folder-table">
      <thead>
        <tr>
          <th className="col-tick">
            <Checkbox checked={all} indeterminate={a.anySelected} onChange={a.onTickAll} />
          </th>
          <th>{t('material:table.name')}</th>
          <th className="col-time">{t('material:table.create-time')}</th>
          <th className="col-actions">{t('material:table.actions')}</th>
        </tr>
      </thead>
      <tbody>
        {items.map((item) => (
          <tr key={item.id} data-testid="folder-row">
            <td className="col-tick">
              <Checkbox checked={a.ticked(item)} onChange={(on) => a.onTick(item, on)} />
            </td>
            <td>
              <button type="button" className="name-cell link" onClick={() => onOpen(item)}>
                <Folder size={40} color="#FFB020" />
                <span className="ellipsis" title={item.name}>
                  {item.name}
                </span>
              </button>
            </td>
            <td className="col-time">{item.createTime}</td>
            <td className="col-actions">
              {a.onDownload && (
                <button type="button" aria-label={t('material:download')} onClick={() => a.onDownload?.(item)}>
                  <Download size={14} />
                </button>
              )}
              <button type="button" aria-label={t('transmission:action.open-in-browser')} onClick={() => a.onOpenOnWeb(item)}>
                <ExternalLink size={14} />
              </button>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
