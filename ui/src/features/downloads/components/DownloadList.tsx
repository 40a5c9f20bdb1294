// The downloading list of the transfer page: unfinished rows of the shown level, their polled status,
// row actions, the drill-in into folders, the selection bar and the progress header.
import { Globe, Pause, Play, X } from 'lucide-react';
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { transferSelectionStore, useTransferSelection } from '../../../stores/transferSelectionStore';
import { finishedByGid, isDownloadEntryFinished, transferStore, useTransferStore } from '../../../stores/transferStore';
import { FormatCell, matchesKeywords, NameCell, TransferTable, type Column } from '../../../components/transfers/TransferTable';
import { EmptyWithClear, IconAction, RetryAction, selectColumn, SizeCell, StatusCell, UnfinishedFrame, useRetrying } from '../../../components/transfers/RowParts';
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
const rowKeys = new WeakMap<DownloadRow, string>();
/** Changes when a row's downloads change, so a retried row is polled under its new gid (kept per row). */
const rowKey = (r: DownloadRow) => {
  let key = rowKeys.get(r);
  if (key === undefined) {
    key = r.id + ':' + gidsOfEntry(r).join(',');
    rowKeys.set(r, key);
  }
  return key;
};

export function DownloadList({ download, downloadingTaskNum, keywords, actions, watchVisible, openOnWebSite }: DownloadListProps) {
  const { t } = useTranslation();
  const tasks = useTransferStore((s) => s.downloadTasks);
  const infos = useTransferStore((s) => s.downloadFinishedTaskInfos);
  const folderInfos = useTransferStore((s) => s.downloadFinishedTaskFolderInfos);
  const selected = useTransferSelection((s) => s.downloadTaskSelected);
  const retrying = useRetrying();
  useEffect(() => watchVisible(), [watchVisible]);

  const records = { downloadFinishedTaskInfos: infos, downloadFinishedTaskFolderInfos: folderInfos };
  const finished = finishedByGid(records);
  const level = (download.downloadBackwardStack.length === 0 ? (tasks as DownloadRow[]) : download.downloadTasksView.task).filter(
    (e) => !isDownloadEntryFinished(e, records),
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

  const columns: Column<DownloadRow>[] = [
    selectColumn(rows, {
      isSelected: (r) => selectedIds.has(r.id),
      select: (r) => sel.addDownloadTaskSelected(r),
      selectAll: (rs) => sel.addDownloadTaskSelectedRows(rs),
      unselect: (r) => sel.removeDownloadTaskSelected(r.id),
      clear: () => sel.clearDownloadTaskSelected(),
    }),
    {
      id: 'name',
      minWidth: 80,
      fill: true,
      header: t('transmission:table.name'),
      cell: (row) => (
        <NameCell
          name={row.name}
          folder={row.type === 'folder'}
          preview={row.type === 'file' ? row.previewUrl : undefined}
          extension={row.type === 'file' ? row.extension : undefined}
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
      cell: (row) => <SizeCell done={recordOf(row)?.completedLength ?? 0} total={row.size ?? recordOf(row)?.totalLength ?? 0} />,
    },
    {
      id: 'status',
      minWidth: 190,
      header: t('transmission:table.status'),
      cell: (row) => {
        const r = recordOf(row);
        const status = statusOf(row);
        return (
          <StatusCell
            status={status ?? 'waiting'}
            failed={status === 'error'}
            progress={r?.progress ?? 0}
            title={status === 'error' ? r?.errorMessage : undefined}
            text={t(STATUS_KEY[status ?? 'waiting'] ?? STATUS_KEY.waiting)}
            speed={status === 'active' ? (r?.downloadSpeed ?? 0) : undefined}
          />
        );
      },
    },
    {
      id: 'actions',
      width: 100,
      header: t('transmission:table.actions'),
      cell: (row) => {
        const status = statusOf(row);
        const recordStatus = recordOf(row)?.status;
        const retry = () => logged(retrying.track(row.id, () => actions.handleRetry(row)));
        return (
          <span className="row-actions">
            <IconAction label={t('transmission:action.cancel')} icon={<X size={14} />} run={() => logged(actions.handleCancel(row))} testId="row-cancel" />
            {recordStatus === 'error' || recordStatus === 'removed' ? (
              row.type === 'file' && <RetryAction busy={retrying.busy.has(row.id)} run={retry} />
            ) : status === undefined || status === 'paused' || status === 'waiting' ? (
              <IconAction label={t('transmission:action.resume')} icon={<Play size={14} />} run={() => logged(actions.handleResume(row))} testId="row-resume" />
            ) : (
              <IconAction label={t('transmission:action.pause')} icon={<Pause size={14} />} run={() => logged(actions.handlePause(row))} testId="row-pause" />
            )}
            <IconAction label={t('transmission:action.open-in-browser')} icon={<Globe size={14} />} run={() => openOnWebSite(String(row._id), row.type)} testId="row-open-browser" />
          </span>
        );
      },
    },
  ];

  const withHeader = downloadingTaskNum > 0;
  const selectedRows = selected as DownloadRow[];
  // All selected rows in one engine batch; the selection stays when the engine was not reached.
  const onSelected = (act: (rows: DownloadRow[]) => Promise<boolean>) => () =>
    logged(
      act(selectedRows).then((ok) => {
        if (ok) sel.clearDownloadTaskSelected();
      }),
    );
  const progress = {
    title: t('transmission:download-progress'),
    taskNum: downloadingTaskNum,
    totalTasksNum: download.totalDownloadingTaskNum,
    remainingTime: download.remainingTime,
    onPauseAll: () => logged(actions.handlePauseAllDownload()),
    onResumeAll: () => logged(actions.handleResumeAllDownload()),
    onCancelAll: () => logged(actions.handleCancelAllDownload()),
  };
  const selection = {
    count: selectedRows.length,
    close: () => sel.clearDownloadTaskSelected(),
    cancel: onSelected(actions.handleCancelRows),
    pause: onSelected(actions.handlePauseRows),
    resume: onSelected(actions.handleResumeRows),
  };
  return (
    <UnfinishedFrame testId="download-list" progress={withHeader ? progress : undefined} selection={selection}>
      {rows.length === 0 ? (
        <EmptyWithClear
          message={t('transmission:no-download-task')}
          offer={downloadingTaskNum > 0 && keywords.length === 0}
          clear={async () => {
            // The engine was not reached: its message is shown already, not the success.
            if (!(await actions.handleCancelAllDownload())) throw new Error('download engine not reached');
          }}
          logged={logged}
        />
      ) : (
        <TransferTable rows={rows} columns={columns} withHeader={withHeader} testId="download-table" rowKey={rowKey} onVisibleRows={download.setDownloadVisibleRows} />
      )}
    </UnfinishedFrame>
  );
}
