// Pieces shared by the transfer lists: the virtual table (only rows in view are rendered), the
// progress header, the empty state and the name and format cells.
import { Folder, Pause, Play, X } from 'lucide-react';
import { useEffect, useRef, useState, type HTMLAttributes, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { PreviewImage } from '../PreviewImage';
import { RowTipHost, useRowTip } from './RowTip';

export const ROW_HEIGHT = 56;

export interface Column<R> {
  id: string;
  header: ReactNode;
  cell: (row: R) => ReactNode;
  /** A fixed width; otherwise the column is `minWidth` wide (120 when absent). */
  width?: number;
  minWidth?: number;
  /** The column takes the width the others leave (never below `minWidth`): the name. */
  fill?: boolean;
}

/**
 * The grid of a row: every row is its own grid, so only fixed tracks keep the columns aligned; the
 * filling column gets the free width.
 */
export function columnTemplate(columns: Pick<Column<never>, 'width' | 'minWidth' | 'fill'>[]): string {
  return columns.map((c) => (c.fill ? `minmax(${c.minWidth ?? 120}px, 1fr)` : `${c.width ?? c.minWidth ?? 120}px`)).join(' ');
}

export function TransferTable<R extends { id: string }>({
  rows,
  columns,
  withHeader,
  wrapRow,
  rowProps,
  onVisibleRows,
  rowKey = (r) => r.id,
  testId,
}: {
  rows: R[];
  columns: Column<R>[];
  withHeader: boolean;
  wrapRow?: (row: R, content: ReactNode) => ReactNode;
  /** Extra properties of a row's element (the finished list makes rows draggable). */
  rowProps?: (row: R) => HTMLAttributes<HTMLDivElement>;
  onVisibleRows?: (rows: R[]) => void;
  /** What identifies a row for `onVisibleRows` (the id unless given). */
  rowKey?: (row: R) => string;
  testId?: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [range, setRange] = useState({ top: 0, height: 800 });
  useEffect(() => {
    const el = box.current;
    if (!el) return undefined;
    const update = () => setRange({ top: el.scrollTop, height: el.clientHeight || 800 });
    update();
    el.addEventListener('scroll', update);
    window.addEventListener('resize', update);
    return () => {
      el.removeEventListener('scroll', update);
      window.removeEventListener('resize', update);
    };
  }, []);
  const first = Math.max(0, Math.floor(range.top / ROW_HEIGHT) - 4);
  const last = Math.min(rows.length, Math.ceil((range.top + range.height) / ROW_HEIGHT) + 4);
  const shown = rows.slice(first, last);
  const key = shown.map(rowKey).join(',');
  useEffect(() => {
    onVisibleRows?.(shown);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  const template = columnTemplate(columns);
  const height = withHeader ? 'calc(100vh - 60px - 38px - 12px - 48px)' : 'calc(100vh - 60px - 38px - 12px)';
  return (
    <div className="transfer-table" style={{ height }} ref={box} data-testid={testId}>
      <div className="transfer-row transfer-head" style={{ gridTemplateColumns: template }}>
        {columns.map((c) => (
          <div key={c.id} className="transfer-cell">
            {c.header}
          </div>
        ))}
      </div>
      <div style={{ height: rows.length * ROW_HEIGHT, position: 'relative' }}>
        {shown.map((row, i) => {
          const content = (
            <div
              {...rowProps?.(row)}
              className="transfer-row"
              data-testid="transfer-row"
              data-row-id={row.id}
              style={{ gridTemplateColumns: template, position: 'absolute', top: (first + i) * ROW_HEIGHT, left: 0, right: 0, height: ROW_HEIGHT }}
            >
              {columns.map((c) => (
                <div key={c.id} className="transfer-cell">
                  {c.cell(row)}
                </div>
              ))}
            </div>
          );
          return <div key={row.id}>{wrapRow ? wrapRow(row, content) : content}</div>;
        })}
      </div>
      <RowTipHost />
    </div>
  );
}

/** The line above a list while transfers run. */
export function TransferProgressHeader(props: {
  title: string;
  taskNum: number;
  totalTasksNum: number;
  remainingTime?: string;
  onPauseAll: () => void;
  onResumeAll: () => void;
  onCancelAll: () => void;
}) {
  const { t, i18n } = useTranslation();
  const box = useRef<HTMLDivElement>(null);
  const [narrow, setNarrow] = useState(false);
  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === 'undefined') return undefined;
    const o = new ResizeObserver(() => setNarrow(el.clientWidth < 950));
    o.observe(el);
    return () => o.disconnect();
  }, []);
  const total = props.totalTasksNum || props.taskNum;
  const value = props.taskNum === 0 ? 100 : Math.floor((100 * (total - props.taskNum)) / total);
  const iconOnly = narrow && !i18n.language.startsWith('zh');
  const button = (label: string, icon: ReactNode, run: () => void, testId: string) => (
    <button type="button" className={`btn header-action ${iconOnly ? 'icon-only' : ''}`} title={iconOnly ? label : undefined} onClick={run} data-testid={testId}>
      {icon}
      {!iconOnly && <span>{label}</span>}
    </button>
  );
  return (
    <div className="transfer-progress" ref={box} data-testid="transfer-progress">
      <img src="/Loading.png" alt="" width={24} height={24} className="spin" />
      <span className="transfer-progress-title">{props.title}</span>
      <progress max={100} value={value} data-testid="transfer-progress-bar" />
      <span className="transfer-progress-count" data-testid="transfer-progress-count">
        {t('transmission:remaining')} <b className="blue">{props.taskNum}</b>/{total} {t('transmission:items')}
        {props.remainingTime && props.remainingTime !== '0s' && (
          <>
            {'\uFF5C'}
            {t('transmission:estimated')} <b className="blue">{props.remainingTime}</b> {t('transmission:to-complete')}
          </>
        )}
      </span>
      <span className="transfer-progress-actions">
        {button(t('transmission:action.pause-all'), <Pause size={14} />, props.onPauseAll, 'pause-all')}
        {button(t('transmission:action.resume-all'), <Play size={14} />, props.onResumeAll, 'resume-all')}
        {button(t('transmission:action.cancel-all'), <X size={14} />, props.onCancelAll, 'cancel-all')}
      </span>
    </div>
  );
}

export function TransferEmpty({ message, children }: { message: string; children?: ReactNode }) {
  return (
    <div className="transfer-empty" data-testid="transfer-empty">
      <img src="/illustration/empty-folder.svg" alt="" width={165} height={130} />
      <p>{message}</p>
      {children}
    </div>
  );
}

const FOLDER_ICON = <Folder size={40} strokeWidth={1.2} className="folder-icon" />;

/** A folder: its icon (40 px), a click drills in; a file: its preview (40 px) over its type's placeholder. */
/**
 * A row's name; its tip is drawn by the page and goes with the row (a window tooltip stayed on screen over
 * the rows of the folder a click on it opened).
 */
export function NameCell({ name, folder, onOpen, preview, extension }: { name: string; folder: boolean; onOpen?: () => void; preview?: string; extension?: string }) {
  const tip = useRowTip<HTMLSpanElement>(name);
  return (
    <span {...tip} className={`name-cell ${folder ? 'folder' : ''}`} onClick={folder ? onOpen : undefined} data-name={name}>
      {folder ? (
        FOLDER_ICON
      ) : (
        <span className="file-thumb" data-testid="file-thumb">
          <PreviewImage src={preview || undefined} alt="" extension={extension} />
        </span>
      )}
      <span className="name-text">{name}</span>
    </span>
  );
}

export function FormatCell({ folder, extension }: { folder: boolean; extension?: string }) {
  const { t } = useTranslation();
  return <span>{folder ? t('common:folder') : (extension ?? '').toUpperCase()}</span>;
}

/** Header and row checkboxes. */
export function SelectBox({ state, onChange }: { state: 'on' | 'off' | 'mixed'; onChange: () => void }) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = state === 'mixed';
  }, [state]);
  return <input ref={ref} type="checkbox" className="row-check" checked={state === 'on'} onChange={onChange} />;
}

/** Names containing at least one keyword (plain, case-sensitive). */
export const matchesKeywords = (name: string, keywords: string[]) => keywords.length === 0 || keywords.some((k) => name.includes(k));
