// The downloading list of the transfer page: unfinished rows of the shown level, their polled status,
// row actions, the drill-in into folders, the selection bar and the progress header.
import { Globe, Pause, Play, RotateCw, X, XCircle } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { formatSize, formatSpeed } from '../../../lib/formats';
import { toast } from '../../../lib/toast';
import { transferSelectionStore, useTransferSelection } from '../../../stores/transferSelectionStore';
import { isDownloadEntryFinished, transferStore, useTransferStore } from '../../../stores/transferStore';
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
import { gidsOfEntry } from '../flow/types';
import type { DownloadRow, DownloadSlice } from '../progress/downloadSlice';
import type { DownloadListActions } from '../progress/listActions';
import { downloadRowStatus, newlyFinishedFolders } from '../progress/rowProgress';

const STATUS_KEY: Record<string, string> = {
  active: 'transmission:task-status.downloading',
  waiting: 'transmission:task-status.waiting',
  paused: 'transmission:task-status.paused',
  error: 'transmission:task-status.error',
  complete: 'transmission:task-status.completed',
  removed: 'transmission:task-status.removed',
};

export interface DownloadListProps {
  download: Pick<
    DownloadSlice,
    | 'downloadTasksView'
    | 'downloadBackwardStack'
    | 'downloadPausedGids'
    | 'downloadTaskViewProgressMap'
    | 'totalDownloadingTaskNum'
    | 'remainingTime'
    | 'downloadNavigate'
    | 'setDownloadTitle'
    | 'setDownloadVisibleRows'
  >;
  downloadingTaskNum: number;
  keywords: string[];
  actions: DownloadListActions;
  /** Starts the poll of the rows in view; gives its stop. */
  watchVisible: () => () => void;
  openOnWebSite: (id: string, type: string) => void;
}

const logged = (work: Promise<unknown> | void) => void work?.catch((e: unknown) => console.error('download action failed:', e instanceof Error ? e.message : String(e)));
/** Changes when a row's downloads change, so a retried row is polled under its new gid. */
const rowKey = (r: DownloadRow) => r.id + ':' + gidsOfEntry(r).join(',');

export function DownloadList({ download, downloadingTaskNum, keywords, actions, watchVisible, openOnWebSite }: DownloadListProps) {
  const { t } = useTranslation();
  const tasks = useTransferStore((s) => s.downloadTasks);
  const infos = useTransferStore((s) => s.downloadFinishedTaskInfos);
  const folderInfos = useTransferStore((s) => s.downloadFinishedTaskFolderInfos);
  const selected = useTransferSelection((s) => s.downloadTaskSelected);
  const [busy, setBusy] = useState<Set<string>>(new Set());
  useEffect(() => watchVisible(), [watchVisible]);

  const finished = new Set(infos.map((i) => i.gid));
  const level = (download.downloadBackwardStack.length === 0 ? (tasks as DownloadRow[]) : download.downloadTasksView.task).filter(
    (e) => !isDownloadEntryFinished(e, { downloadFinishedTaskInfos: infos, downloadFinishedTaskFolderInfos: folderInfos }),
  );
  const rows = level.filter((r) => matchesKeywords(r.name, keywords));
  // Without a table nothing is in view, so nothing is polled.
  const none = rows.length === 0;
  useEffect(() => {
    if (none) download.setDownloadVisibleRows([]);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [none]);
  const levelKey = level.map(rowKey).join('|');
  useEffect(() => {
    const done = newlyFinishedFolders(level, infos, folderInfos, Date.now());
    if (done.length > 0) transferStore.getState().addDownloadFinishedTaskFolderInfos(done);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [levelKey, infos, folderInfos]);

  const sel = transferSelectionStore.getState();
  const selectedIds = new Set(selected.map((r) => r.id));
  const recordOf = (row: DownloadRow) => download.downloadTaskViewProgressMap[row.id];
  const statusOf = (row: DownloadRow) => downloadRowStatus(row, download.downloadPausedGids, recordOf(row), finished);

  const allState = rows.length > 0 && rows.every((r) => selectedIds.has(r.id)) ? 'on' : rows.some((r) => selectedIds.has(r.id)) ? 'mixed' : 'off';
  const columns: Column<DownloadRow>[] = [
    {
      id: 'select',
      width: 32,
      header: <SelectBox state={allState} onChange={() => (allState === 'on' ? sel.clearDownloadTaskSelected() : rows.forEach((r) => sel.addDownloadTaskSelected(r)))} />,
      cell: (row) => (
        <SelectBox state={selectedIds.has(row.id) ? 'on' : 'off'} onChange={() => (selectedIds.has(row.id) ? sel.removeDownloadTaskSelected(row.id) : sel.addDownloadTaskSelected(row))} />
      ),
    },
    {
      id: 'name',
      minWidth: 200,
      header: t('transmission:table.name'),
      cell: (row) => (
        <NameCell
          name={row.type === 'file' ? String(row.finalFileName ?? row.name) : row.name}
          folder={row.type === 'folder'}
          onOpen={() => {
            if (row.type !== 'folder') return;
            download.setDownloadTitle(row.name);
            const task = [...(row.assets ?? []), ...(row.subfolders ?? [])].map((e): DownloadRow => ({ ...e, taskType: 'download' }));
            download.downloadNavigate({ title: row.name, task });
          }}
        />
      ),
    },
    { id: 'extension', minWidth: 90, header: t('transmission:table.extension'), cell: (row) => <FormatCell folder={row.type === 'folder'} extension={row.type === 'file' ? row.extension : undefined} /> },
    {
      id: 'size',
      minWidth: 180,
      header: t('transmission:table.size'),
      cell: (row) => {
        const r = recordOf(row);
        return (
          <span data-testid="size-cell">
            {formatSize(r?.completedLength ?? 0)}/{formatSize(row.size ?? r?.totalLength ?? 0)}
          </span>
        );
      },
    },
    {
      id: 'status',
      minWidth: 190,
      header: t('transmission:table.status'),
      cell: (row) => {
        const r = recordOf(row);
        const status = statusOf(row);
        const failed = status === 'error';
        return (
          <span className={`status-cell ${failed ? 'red' : ''}`} data-testid="status-cell" data-status={status ?? 'waiting'}>
            <progress max={100} value={r?.progress ?? 0} />
            <span title={failed ? r?.errorMessage : undefined}>
              {t(STATUS_KEY[status ?? 'waiting'] ?? STATUS_KEY.waiting)}
              {status === 'active' && <span className="green"> · {formatSpeed(r?.downloadSpeed ?? 0)}</span>}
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
        const status = statusOf(row);
        const recordStatus = recordOf(row)?.status;
        const icon = (label: string, node: ReactNode, run: () => void, testId: string, disabled = false) => (
          <button type="button" className="icon-button" title={label} aria-label={label} onClick={run} disabled={disabled} data-testid={testId}>
            {node}
          </button>
        );
        const retry = () => {
          setBusy((b) => new Set(b).add(row.id));
          logged(
            actions.handleRetry(row).finally(() =>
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
            {icon(t('transmission:action.cancel'), <X size={14} />, () => actions.handleCancel(row), 'row-cancel')}
            {recordStatus === 'error' || recordStatus === 'removed'
              ? row.type === 'file' && icon(t('transmission:action.retry'), <RotateCw size={14} className={busy.has(row.id) ? 'spin' : ''} />, retry, 'row-retry', busy.has(row.id))
              : status === undefined || status === 'paused' || status === 'waiting'
                ? icon(t('transmission:action.resume'), <Play size={14} />, () => actions.handleResume(row), 'row-resume')
                : icon(t('transmission:action.pause'), <Pause size={14} />, () => actions.handlePause(row), 'row-pause')}
            {icon(t('transmission:action.open-in-browser'), <Globe size={14} />, () => openOnWebSite(String(row._id), row.type), 'row-open-browser')}
          </span>
        );
      },
    },
  ];

  const withHeader = downloadingTaskNum > 0;
  const cancelAll = () => logged(actions.handleCancelAllDownload());
  const selectedRows = selected as DownloadRow[];
  const onSelected = (act: (row: DownloadRow) => void) => () => {
    selectedRows.forEach(act);
    sel.clearDownloadTaskSelected();
  };
  return (
    <div className="transfer-list" data-testid="download-list">
      {withHeader && (
        <TransferProgressHeader
          title={t('transmission:download-progress')}
          taskNum={downloadingTaskNum}
          totalTasksNum={download.totalDownloadingTaskNum}
          remainingTime={download.remainingTime}
          onPauseAll={() => actions.handlePauseAllDownload()}
          onResumeAll={() => actions.handleResumeAllDownload()}
          onCancelAll={cancelAll}
        />
      )}
      {rows.length === 0 ? (
        <TransferEmpty message={t('transmission:no-download-task')}>
          {downloadingTaskNum > 0 && keywords.length === 0 && (
            <>
              <p>{t('transmission:invalid-download-task')}</p>
              <button
                type="button"
                className="btn btn-primary"
                data-testid="clear-invalid"
                onClick={() => logged(actions.handleCancelAllDownload().then(() => toast.success(t('transmission:clear-success'))))}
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
          testId="download-table"
          rowKey={rowKey}
          onVisibleRows={download.setDownloadVisibleRows}
        />
      )}
      {selectedRows.length > 0 && (
        <SelectionBar
          count={selectedRows.length}
          onClose={() => sel.clearDownloadTaskSelected()}
          entries={[
            { label: t('transmission:action.cancel'), icon: <XCircle size={14} />, run: onSelected(actions.handleCancel) },
            { label: t('transmission:action.pause'), icon: <Pause size={14} />, run: onSelected(actions.handlePause) },
            { label: t('transmission:action.resume'), icon: <Play size={14} />, run: onSelected(actions.handleResume) },
          ]}
        />
      )}
    </div>
  );
}
