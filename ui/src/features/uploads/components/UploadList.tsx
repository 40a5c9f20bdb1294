// The uploading list of the transfer page: unfinished rows of the current level, their live status
// (from the batched poll), row actions, the selection bar and the progress header.
import { FolderOpen, Pause, Play, X } from 'lucide-react';
import { useEffect, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useStore } from 'zustand';
import { toast } from '../../../lib/toast';
import { opener } from '../../../platform/shell';
import { transferSelectionStore, useTransferSelection } from '../../../stores/transferSelectionStore';
import { uploadFinishedById, useTransferStore, walkUploadNodes, type UploadTaskNode } from '../../../stores/transferStore';
import { FormatCell, matchesKeywords, NameCell, TransferTable, type Column } from '../../../components/transfers/TransferTable';
import { EmptyWithClear, IconAction, RetryAction, type RowSelection, selectColumn, SizeCell, StatusCell, UnfinishedFrame, useRetrying } from '../../../components/transfers/RowParts';
import { bulkActions, clearInvalidTasks, rowActions, selectionActions } from '../actions';
import { errorToText } from '../keys';
import { batchCounts, uploadFiguresStore } from '../figures';
import { uploadPoller } from '../poll';
import type { UploadSlice, UploadView } from '../uploadSlice';

export interface UploadListProps {
  upload: Pick<UploadSlice, 'uploadProgress' | 'uploadTasksView' | 'uploadBackwardStack' | 'uploadRemainingTime' | 'uploadNavigate' | 'setUploadVisibleRows'>;
  keywords: string[];
  uploadingTaskNum: number;
}

// Made once: the same element in every row and render is not rendered again.
const ICONS = { cancel: <X size={14} />, resume: <Play size={14} />, pause: <Pause size={14} />, local: <FolderOpen size={14} /> };

const logged = (work: Promise<unknown>) => void work.catch((e: unknown) => console.error('upload action failed:', errorToText(e)));

function PolledRow({ row, children }: { row: UploadTaskNode; children: ReactNode }) {
  // Watched by id: the stored node changes with every task created below it.
  useEffect(() => uploadPoller.watch(row), [row.id]);
  return <>{children}</>;
}

/** The children of the stored folder a view opened (none once it is gone); `task` for views without ids. */
export function viewLevel(rows: UploadTaskNode[], view: UploadView): UploadTaskNode[] {
  if (!view.ids) return view.task;
  let level = rows;
  for (const id of view.ids) {
    const node = level.find((n) => n.id === id);
    if (!node) return [];
    level = node.children ?? [];
  }
  return level;
}

/** Progress header counts of folder files only: items left and the batch total. */
export function uploadHeaderCounts(total: number, completed: number, uploading: number) {
  const { left, total: all } = batchCounts({ folderFiles: total, folderFilesEnded: completed, singlesToGo: 0, singlesEnded: 0, uploading });
  return { taskNum: left, totalTasksNum: all };
}

export function UploadList({ upload, keywords, uploadingTaskNum }: UploadListProps) {
  const { t } = useTranslation();
  const uploadTasks = useTransferStore((s) => s.uploadTasks);
  const finishedInfos = useTransferStore((s) => s.uploadFinishedInfos);
  const errors = useTransferStore((s) => s.uploadError);
  const figures = useStore(uploadFiguresStore);
  const selected = useTransferSelection((s) => s.uploadTaskSelectedIds);
  const retrying = useRetrying();

  const finished = uploadFinishedById({ uploadFinishedInfos: finishedInfos });
  const errorOf = new Map(errors.map((e) => [e.id, e.message]));
  const atTop = upload.uploadBackwardStack.length === 0;
  const level = (atTop ? uploadTasks : viewLevel(uploadTasks, upload.uploadTasksView)).filter((n) => !finished.has(n.id));
  const rows = level.filter((n) => matchesKeywords(n.name, keywords));
  const sel = transferSelectionStore.getState();
  const rowSelection: RowSelection<UploadTaskNode> = {
    isSelected: (r) => selected.has(r.id),
    select: (r) => sel.addUploadTaskSelectedId(r.id),
    selectAll: (rs) => sel.addUploadTaskSelectedIds(rs.map((r) => r.id)),
    unselect: (r) => sel.removeUploadTaskSelectedId(r.id),
    clear: () => sel.clearUploadTaskSelectedIds(),
  };

  // A folder row fails when its own folders could not be made, or when every file failed.
  const hasError = (row: UploadTaskNode) => {
    if (errorOf.has(row.id) || row.type === 'file') return errorOf.has(row.id);
    let any = false;
    for (const n of walkUploadNodes([row])) {
      if (n.type !== 'file') continue;
      if (!errorOf.has(n.id)) return false;
      any = true;
    }
    return any;
  };
  const failedFilesOf = (row: UploadTaskNode) => {
    let n = 0;
    for (const f of walkUploadNodes([row])) if (f.type === 'file' && errorOf.has(f.id)) n += 1;
    return n;
  };
  const statusOf = (row: UploadTaskNode) => upload.uploadProgress[row.id] ?? { status: 'pending' as const, progress: 0, speed: 0 };

  const columns: Column<UploadTaskNode>[] = [
    selectColumn(rows, rowSelection),
    {
      id: 'name',
      minWidth: 80,
      fill: true,
      header: t('transmission:table.name'),
      cell: (row) => (
        <NameCell
          name={row.name}
          folder={row.type === 'folder'}
          extension={row.extension}
          onOpen={() => {
            const ids = atTop ? [row.id] : [...(upload.uploadTasksView.ids ?? []), row.id];
            upload.uploadNavigate({ title: row.name, task: row.children ?? [], ids });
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
      cell: (row) => <SizeCell done={finished.has(row.id) ? row.size : (statusOf(row).progress ?? 0) * row.size} total={row.size} />,
    },
    {
      id: 'status',
      minWidth: 200,
      header: t('transmission:table.status'),
      cell: (row) => {
        const p = statusOf(row);
        const failed = hasError(row) || p.status === 'error';
        const count = failed && row.type === 'folder' ? (p.failed ?? failedFilesOf(row)) : 0;
        const text = failed
          ? count > 0
            ? t('transmission:task-status.upload-error-count', { count })
            : t('transmission:task-status.upload-error')
          : p.status === 'paused'
            ? t('transmission:task-status.paused')
            : p.status === 'uploading'
              ? t('transmission:task-status.uploading')
              : p.status === 'completed'
                ? t('transmission:task-status.completed')
                : t('transmission:task-status.waiting');
        return (
          <StatusCell
            status={failed ? 'error' : p.status}
            failed={failed}
            progress={p.status === 'completed' ? 100 : Math.round((p.progress ?? 0) * 100)}
            title={row.type === 'file' && failed ? (errorOf.get(row.id) ?? p.error ?? undefined) : undefined}
            text={text}
            speed={p.status === 'uploading' && !failed ? (p.speed ?? 0) : undefined}
          />
        );
      },
    },
    {
      id: 'actions',
      width: 100,
      header: t('transmission:table.actions'),
      cell: (row) => {
        const p = statusOf(row);
        const failed = hasError(row) || p.status === 'error';
        const retry = () => logged(retrying.track(row.id, () => rowActions.retry(row)));
        const reveal = () => logged(opener.revealItemInDir(row.path).catch(() => toast.error(t('material:path-not-found'))));
        return (
          <span className="row-actions">
            <IconAction label={t('transmission:action.cancel')} icon={ICONS.cancel} run={() => rowActions.cancel(row)} testId="row-cancel" red={failed} />
            {failed ? (
              <RetryAction busy={retrying.busy.has(row.id)} run={retry} red />
            ) : p.status === 'paused' ? (
              <IconAction label={t('transmission:action.resume')} icon={ICONS.resume} run={() => logged(rowActions.resume(row))} testId="row-resume" />
            ) : (
              <IconAction label={t('transmission:action.pause')} icon={ICONS.pause} run={() => logged(rowActions.pause(row))} testId="row-pause" disabled={p.status === 'pending'} />
            )}
            <IconAction label={t('transmission:action.open-local')} icon={ICONS.local} run={reveal} testId="row-open-local" red={failed} />
          </span>
        );
      },
    },
  ];

  const taskNum = figures.left;
  const totalTasksNum = figures.total;
  const withHeader = uploadingTaskNum > 0 || taskNum > 0;
  const selectedRows = level.filter((r) => selected.has(r.id));
  const selection = {
    count: selectedRows.length,
    close: () => sel.clearUploadTaskSelectedIds(),
    cancel: () => {
      selectionActions.cancel(selectedRows);
      toast.success(t('transmission:upload-task-cancelled'));
    },
    // The notice only when the action reached something.
    pause: () => logged(selectionActions.pause(selectedRows).then((n) => n > 0 && toast.success(t('transmission:upload-task-paused')))),
    resume: () => logged(selectionActions.resume(selectedRows).then((n) => n > 0 && toast.success(t('transmission:upload-task-resumed')))),
  };
  const progress = {
    title: t('transmission:upload-progress'),
    taskNum,
    totalTasksNum,
    remainingTime: upload.uploadRemainingTime,
    onPauseAll: () => logged(bulkActions.pauseAll()),
    onResumeAll: () => logged(bulkActions.resumeAll()),
    onCancelAll: () => logged(bulkActions.cancelAll()),
  };
  return (
    <UnfinishedFrame testId="upload-list" progress={withHeader ? progress : undefined} selection={selection}>
      {rows.length === 0 ? (
        <EmptyWithClear message={t('transmission:no-upload-task')} offer={uploadingTaskNum > 0 && keywords.length === 0} clear={clearInvalidTasks} logged={logged} />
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
    </UnfinishedFrame>
  );
}
