// The uploading list of the transfer page: unfinished rows of the current level, their live status
// (from the batched poll), row actions, the selection bar and the progress header.
import { FolderOpen, Pause, Play, RotateCw, X, XCircle } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { formatSize, formatSpeed } from '../../../lib/formats';
import { toast } from '../../../lib/toast';
import { opener } from '../../../platform/shell';
import { transferSelectionStore, useTransferSelection } from '../../../stores/transferSelectionStore';
import { uploadFilesOf, useTransferStore, type UploadTaskNode } from '../../../stores/transferStore';
import {
  FormatCell,
  matchesKeywords,
  NameCell,
  SelectBox,
  TransferEmpty,
  TransferProgressHeader,
  TransferTable,
  type Column,
} from '../../../components/transfers/TransferTable';
import { SelectionBar } from '../../../components/transfers/SelectionBar';
import { bulkActions, clearInvalidTasks, rowActions, selectionActions } from '../actions';
import { errorToText } from '../keys';
import { uploadPoller } from '../poll';
import type { UploadSlice } from '../uploadSlice';

export interface UploadListProps {
  upload: Pick<UploadSlice, 'uploadProgress' | 'uploadTasksView' | 'uploadBackwardStack' | 'uploadRemainingTime' | 'uploadNavigate' | 'setUploadVisibleRows'>;
  keywords: string[];
  uploadingTaskNum: number;
}

const logged = (work: Promise<unknown>) => void work.catch((e: unknown) => console.error('upload action failed:', errorToText(e)));

function PolledRow({ row, children }: { row: UploadTaskNode; children: ReactNode }) {
  useEffect(() => uploadPoller.watch(row), [row]);
  return <>{children}</>;
}

/** Progress header counts: items left and the batch total. */
export function uploadHeaderCounts(total: number, completed: number, uploading: number) {
  return { taskNum: Math.max(Math.max(0, total - completed), uploading), totalTasksNum: total };
}

export function UploadList({ upload, keywords, uploadingTaskNum }: UploadListProps) {
  const { t } = useTranslation();
  const uploadTasks = useTransferStore((s) => s.uploadTasks);
  const finishedInfos = useTransferStore((s) => s.uploadFinishedInfos);
  const errors = useTransferStore((s) => s.uploadError);
  const total = useTransferStore((s) => s.totalUploadTasks);
  const completed = useTransferStore((s) => s.completedUploadTaskNum);
  const selected = useTransferSelection((s) => s.uploadTaskSelectedIds);
  const [busy, setBusy] = useState<Set<string>>(new Set());

  const finished = new Set(finishedInfos.map((f) => f.id));
  const errorOf = new Map(errors.map((e) => [e.id, e.message]));
  const level = (upload.uploadBackwardStack.length === 0 ? uploadTasks : upload.uploadTasksView.task).filter((n) => !finished.has(n.id));
  const rows = level.filter((n) => matchesKeywords(n.name, keywords));
  const sel = transferSelectionStore.getState();

  const hasError = (row: UploadTaskNode) => {
    if (row.type === 'file') return errorOf.has(row.id);
    const files = uploadFilesOf(row);
    return files.length > 0 && files.every((f) => errorOf.has(f.id));
  };
  const statusOf = (row: UploadTaskNode) => upload.uploadProgress[row.id] ?? { status: 'pending' as const, progress: 0, speed: 0 };

  const allState = rows.length > 0 && rows.every((r) => selected.has(r.id)) ? 'on' : rows.some((r) => selected.has(r.id)) ? 'mixed' : 'off';
  const columns: Column<UploadTaskNode>[] = [
    {
      id: 'select',
      width: 32,
      header: <SelectBox state={allState} onChange={() => (allState === 'on' ? sel.clearUploadTaskSelectedIds() : rows.forEach((r) => sel.addUploadTaskSelectedId(r.id)))} />,
      cell: (row) => (
        <SelectBox
          state={selected.has(row.id) ? 'on' : 'off'}
          onChange={() => (selected.has(row.id) ? sel.removeUploadTaskSelectedId(row.id) : sel.addUploadTaskSelectedId(row.id))}
        />
      ),
    },
    {
      id: 'name',
      minWidth: 200,
      header: t('transmission:table.name'),
      cell: (row) => (
        <NameCell
          name={row.name}
          folder={row.type === 'folder'}
          onOpen={() => {
            upload.uploadNavigate({ title: row.name, task: row.children ?? [] });
            sel.clearUploadTaskSelectedIds();
          }}
        />
      ),
    },
    { id: 'extension', width: 90, header: t('transmission:table.extension'), cell: (row) => <FormatCell folder={row.type === 'folder'} extension={row.extension} /> },
    {
      id: 'size',
      minWidth: 170,
      header: t('transmission:table.size'),
      cell: (row) => {
        const done = finished.has(row.id) ? row.size : (statusOf(row).progress ?? 0) * row.size;
        return (
          <span data-testid="size-cell">
            {formatSize(done)}/{formatSize(row.size)}
          </span>
        );
      },
    },
    {
      id: 'status',
      minWidth: 200,
      header: t('transmission:table.status'),
      cell: (row) => {
        const p = statusOf(row);
        const failed = hasError(row) || p.status === 'error';
        const text = failed
          ? t('transmission:task-status.upload-error')
          : p.status === 'paused'
            ? t('transmission:task-status.paused')
            : p.status === 'uploading'
              ? t('transmission:task-status.uploading')
              : p.status === 'completed'
                ? t('transmission:task-status.completed')
                : t('transmission:task-status.waiting');
        const value = p.status === 'completed' ? 100 : Math.round((p.progress ?? 0) * 100);
        return (
          <span className={`status-cell ${failed ? 'red' : ''}`} data-testid="status-cell" data-status={failed ? 'error' : p.status}>
            <progress max={100} value={value} />
            <span title={row.type === 'file' && failed ? (errorOf.get(row.id) ?? p.error ?? undefined) : undefined}>
              {text}
              {p.status === 'uploading' && !failed && <span className="green"> · {formatSpeed(p.speed ?? 0)}</span>}
            </span>
          </span>
        );
      },
    },
    {
      id: 'actions',
      width: 120,
      header: t('transmission:table.actions'),
      cell: (row) => {
        const p = statusOf(row);
        const failed = hasError(row) || p.status === 'error';
        const icon = (label: string, node: ReactNode, run: () => void, testId: string, disabled = false) => (
          <button type="button" className={`icon-button ${failed ? 'red' : ''}`} title={label} aria-label={label} onClick={run} disabled={disabled} data-testid={testId}>
            {node}
          </button>
        );
        const retry = () => {
          setBusy((b) => new Set(b).add(row.id));
          logged(
            rowActions.retry(row).finally(() =>
              setBusy((b) => {
                const next = new Set(b);
                next.delete(row.id);
                return next;
              }),
            ),
          );
        };
        return (
          <span className="row-actions">
            {icon(t('transmission:action.cancel'), <X size={14} />, () => rowActions.cancel(row), 'row-cancel')}
            {failed
              ? row.type === 'file' &&
                icon(t('transmission:action.retry'), <RotateCw size={14} className={busy.has(row.id) ? 'spin' : ''} />, retry, 'row-retry', busy.has(row.id))
              : p.status === 'paused'
                ? icon(t('transmission:action.resume'), <Play size={14} />, () => logged(rowActions.resume(row)), 'row-resume')
                : icon(t('transmission:action.pause'), <Pause size={14} />, () => logged(rowActions.pause(row)), 'row-pause', p.status === 'pending')}
            {icon(t('transmission:action.open-local'), <FolderOpen size={14} />, () => logged(opener.revealItemInDir(row.path).catch(() => toast.error(t('material:path-not-found')))), 'row-open-local')}
          </span>
        );
      },
    },
  ];

  const { taskNum, totalTasksNum } = uploadHeaderCounts(total, completed, uploadingTaskNum);
  const withHeader = uploadingTaskNum > 0;
  const selectedRows = level.filter((r) => selected.has(r.id));
  return (
    <div className="transfer-list" data-testid="upload-list">
      {withHeader && (
        <TransferProgressHeader
          title={t('transmission:upload-progress')}
          taskNum={taskNum}
          totalTasksNum={totalTasksNum}
          remainingTime={upload.uploadRemainingTime}
          onPauseAll={() => logged(bulkActions.pauseAll())}
          onResumeAll={() => logged(bulkActions.resumeAll())}
          onCancelAll={() => logged(bulkActions.cancelAll())}
        />
      )}
      {rows.length === 0 ? (
        <TransferEmpty message={t('transmission:no-upload-task')}>
          {uploadingTaskNum > 0 && keywords.length === 0 && (
            <>
              <p>{t('transmission:invalid-download-task')}</p>
              <button
                type="button"
                className="btn btn-primary"
                data-testid="clear-invalid"
                onClick={() => logged(clearInvalidTasks().then(() => toast.success(t('transmission:clear-success'))))}
              >
                {t('transmission:clear-invalid-task')}
              </button>
            </>
          )}
        </TransferEmpty>
      ) : (
        <TransferTable
          rows={rows}
          columns={columns}
          withHeader={withHeader}
          testId="upload-table"
          wrapRow={(row, content) => <PolledRow row={row}>{content}</PolledRow>}
          onVisibleRows={upload.setUploadVisibleRows}
        />
      )}
      {selectedRows.length > 0 && (
        <SelectionBar
          count={selectedRows.length}
          onClose={() => sel.clearUploadTaskSelectedIds()}
          entries={[
            {
              label: t('transmission:action.cancel'),
              icon: <XCircle size={14} />,
              run: () => {
                selectionActions.cancel(selectedRows);
                toast.success(t('transmission:upload-task-cancelled'));
              },
            },
            {
              label: t('transmission:action.pause'),
              icon: <Pause size={14} />,
              run: () => logged(selectionActions.pause(selectedRows).then(() => toast.success(t('transmission:upload-task-paused')))),
            },
            {
              label: t('transmission:action.resume'),
              icon: <Play size={14} />,
              run: () => logged(selectionActions.resume(selectedRows).then(() => toast.success(t('transmission:upload-task-resumed')))),
            },
          ]}
        />
      )}
    </div>
  );
}
