// Pieces the unfinished-transfer lists share: the select column, the size and status cells, the row
// action buttons with the set of rows busy retrying, and the empty state offering to clear invalid tasks.
import { Pause, Play, RotateCw, XCircle } from 'lucide-react';
import { useState, type ComponentProps, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { formatSize, formatSpeed } from '../../lib/formats';
import { toast } from '../../lib/toast';
import { useRowTip } from './RowTip';
import { SelectionBar } from './SelectionBar';
import { SelectBox, TransferEmpty, TransferProgressHeader, type Column } from './TransferTable';

export interface RowSelection<R> {
  isSelected: (row: R) => boolean;
  select: (row: R) => void;
  /** Selects every row given, as one change. */
  selectAll: (rows: R[]) => void;
  unselect: (row: R) => void;
  clear: () => void;
}

/** The checkbox column; the header box selects every shown row or, when all are selected, clears. */
export function selectColumn<R extends { id: string }>(rows: R[], s: RowSelection<R>): Column<R> {
  const all = rows.length > 0 && rows.every(s.isSelected) ? 'on' : rows.some(s.isSelected) ? 'mixed' : 'off';
  return {
    id: 'select',
    width: 16,
    header: <SelectBox state={all} onChange={() => (all === 'on' ? s.clear() : s.selectAll(rows))} />,
    cell: (row) => <SelectBox state={s.isSelected(row) ? 'on' : 'off'} onChange={() => (s.isSelected(row) ? s.unselect(row) : s.select(row))} />,
  };
}

export function SizeCell({ done, total }: { done: number; total: number }) {
  return (
    <span data-testid="size-cell">
      {formatSize(done)}/{formatSize(total)}
    </span>
  );
}

/** Progress bar and status text; the speed shows when given. */
export function StatusCell(p: { status: string; failed: boolean; progress: number; text: string; title?: string; speed?: number }) {
  return (
    <span className={`status-cell ${p.failed ? 'red' : ''}`} data-testid="status-cell" data-status={p.status}>
      <progress max={100} value={p.progress} />
      <span title={p.title}>
        {p.text}
        {p.speed !== undefined && <span className="green"> · {formatSpeed(p.speed)}</span>}
      </span>
    </span>
  );
}

/** A row's icon button; its label is the button's name and its tip. */
export function IconAction(p: { label: string; icon: ReactNode; run: () => void; testId?: string; disabled?: boolean; red?: boolean }) {
  const tip = useRowTip<HTMLButtonElement>(p.label);
  return (
    <button
      type="button"
      {...tip}
      className={p.red ? 'icon-button red' : 'icon-button'}
      aria-label={p.label}
      onClick={p.run}
      disabled={p.disabled ?? false}
      data-testid={p.testId}
    >
      {p.icon}
    </button>
  );
}

/** Rows whose retry is in flight, and a way to run one. */
export function useRetrying() {
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const track = (id: string, work: () => Promise<unknown>) => {
    setBusy((b) => new Set(b).add(id));
    return work().finally(() =>
      setBusy((b) => {
        const next = new Set(b);
        next.delete(id);
        return next;
      }),
    );
  };
  return { busy, track };
}

/** The retry button of a row: spins and stays disabled while that row's retry runs. */
export function RetryAction({ busy, run, red }: { busy: boolean; run: () => void; red?: boolean }) {
  const { t } = useTranslation();
  return <IconAction label={t('transmission:action.retry')} icon={<RotateCw size={14} className={busy ? 'spin' : ''} />} run={run} testId="row-retry" disabled={busy} red={red} />;
}

/** The empty list; while tasks are counted but none shows (and no search narrows), offers to clear them. */
export function EmptyWithClear({ message, offer, clear, logged }: { message: string; offer: boolean; clear: () => Promise<unknown>; logged: (work: Promise<unknown>) => void }) {
  const { t } = useTranslation();
  return (
    <TransferEmpty message={message}>
      {offer && (
        <>
          <p>{t('transmission:invalid-download-task')}</p>
          <button type="button" className="btn btn-primary" data-testid="clear-invalid" onClick={() => logged(clear().then(() => toast.success(t('transmission:clear-success'))))}>
            {t('transmission:clear-invalid-task')}
          </button>
        </>
      )}
    </TransferEmpty>
  );
}

/** What the selection bar of an unfinished list offers for the selected rows. */
export interface SelectedRowActions {
  count: number;
  close: () => void;
  cancel: () => void;
  pause: () => void;
  resume: () => void;
}

/** An unfinished list: the progress header while transfers run, the list itself, and the selection bar. */
export function UnfinishedFrame({ testId, progress, selection, children }: { testId: string; progress?: ComponentProps<typeof TransferProgressHeader>; selection: SelectedRowActions; children: ReactNode }) {
  const { t } = useTranslation();
  return (
    <div className="transfer-list" data-testid={testId}>
      {progress && <TransferProgressHeader {...progress} />}
      {children}
      {selection.count > 0 && (
        <SelectionBar
          count={selection.count}
          onClose={selection.close}
          entries={[
            { label: t('transmission:action.cancel'), icon: <XCircle size={14} />, run: selection.cancel },
            { label: t('transmission:action.pause'), icon: <Pause size={14} />, run: selection.pause },
            { label: t('transmission:action.resume'), icon: <Play size={14} />, run: selection.resume },
          ]}
        />
      )}
    </div>
  );
}
