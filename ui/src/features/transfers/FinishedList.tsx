// The finished list: finished downloads, then finished uploads; deleting records, clearing all,
// opening on the web site or in the file manager.
import { CircleCheck, CircleX, ExternalLink, FolderOpen, Trash2 } from 'lucide-react';
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { handleDragStart } from '../../lib/dragOut';
import { formatDateTime, formatSize } from '../../lib/formats';
import { toast } from '../../lib/toast';
import { commands } from '../../platform/commands';
import { opener } from '../../platform/shell';
import { transferSelectionStore, useTransferSelection } from '../../stores/transferSelectionStore';
import {
  downloadGidsOf,
  isDownloadEntryFinished,
  transferStore,
  useTransferStore,
  type DownloadFolderEntry,
  type DownloadTaskEntry,
  type TransferData,
  uploadFilesOf,
  type UploadTaskNode,
} from '../../stores/transferStore';
import { FormatCell, matchesKeywords, NameCell, SelectBox, TransferEmpty, TransferTable, type Column } from '../../components/transfers/TransferTable';
import { SelectionBar } from '../../components/transfers/SelectionBar';
import type { CompleteRow, TransferPageSlice } from './transferPageSlice';

const ts = () => transferStore.getState();
const isFolder = (e: DownloadTaskEntry): e is DownloadFolderEntry => e.type === 'folder';

/** Root rows: finished downloads (recording folders whose downloads all finished), then finished uploads. */
export function finishedRootRows(data: TransferData, now = Date.now()): { rows: CompleteRow[]; newFolderInfos: { id: string; finishedTime: number }[] } {
  const newFolderInfos: { id: string; finishedTime: number }[] = [];
  const downloads = data.downloadTasks.filter((e) => {
    if (isDownloadEntryFinished(e, data)) return true;
    if (!isFolder(e)) return false;
    const gids = downloadGidsOf(e);
    const infos = gids.map((g) => data.downloadFinishedTaskInfos.find((f) => f.gid === g));
    if (gids.length === 0 || infos.some((i) => !i)) return false;
    const latest = Math.max(0, ...infos.map((i) => i!.finishedTime || 0));
    newFolderInfos.push({ id: e.id, finishedTime: latest || now });
    return true;
  });
  const finished = new Set(data.uploadFinishedInfos.map((f) => f.id));
  const uploads = data.uploadTasks.filter((n) => finished.has(n.id));
  return {
    rows: [
      ...downloads.map((e) => ({ ...e, taskType: 'download' as const })),
      ...uploads.map((n) => ({ ...n, taskType: 'upload' as const })),
    ] as CompleteRow[],
    newFolderInfos,
  };
}

/** The local files of a row: a file its `path`, a folder every file path below it. */
export function localPathsOf(row: CompleteRow): string[] {
  const out: string[] = [];
  const file = (p: unknown) => {
    if (typeof p === 'string' && p !== '') out.push(p);
  };
  if (row.taskType === 'download') {
    const walk = (e: DownloadTaskEntry) => {
      if (!isFolder(e)) return file(e.path);
      (e.assets ?? []).forEach(walk);
      (e.subfolders ?? []).forEach(walk);
    };
    walk(row as unknown as DownloadTaskEntry);
  } else {
    const walk = (n: UploadTaskNode) => (n.type === 'folder' ? (n.children ?? []).forEach(walk) : file(n.path));
    walk(row as unknown as UploadTaskNode);
  }
  return out;
}

/**
 * What a drag of `row` carries: with more than one row selected and `row` among them, the files of every
 * selected shown row (once each, no picture); otherwise, or when those have none, the row's own files
 * with its preview.
 */
export function dragPathsFor(row: CompleteRow, shown: CompleteRow[], selected: ReadonlySet<string>): { paths: string[]; previewUrl?: string } {
  if (selected.has(row.id) && selected.size > 1) {
    const paths = [...new Set(shown.filter((r) => selected.has(r.id)).flatMap(localPathsOf))];
    if (paths.length > 0) return { paths };
  }
  const previewUrl = typeof row.previewUrl === 'string' && row.previewUrl !== '' ? row.previewUrl : undefined;
  return { paths: localPathsOf(row), ...(previewUrl ? { previewUrl } : {}) };
}

const logged = (work: Promise<unknown>) => void work.catch((e: unknown) => console.error('finished list action failed:', e instanceof Error ? e.message : String(e)));

/** Deletes the record of one row (and, for an upload with a task, the core's task). */
export function deleteRecord(row: CompleteRow, page: Pick<TransferPageSlice, 'removeCompleteTaskById'>): void {
  page.removeCompleteTaskById(row.id);
  if (row.taskType === 'download') {
    const entry = row as unknown as DownloadTaskEntry;
    if (isFolder(entry)) {
      const gids = downloadGidsOf(entry);
      if (gids.length > 0) ts().removeDownloadFinishedTaskInfo(gids);
      const folderIds: string[] = [];
      const collect = (f: DownloadFolderEntry) => {
        folderIds.push(String(f.id));
        (f.subfolders ?? []).forEach(collect);
      };
      collect(entry);
      ts().removeDownloadFinishedTaskFolderInfo(folderIds);
    } else if (entry.gid) ts().removeDownloadFinishedTaskInfo(entry.gid);
    ts().removeDownloadItem(row.id, isFolder(entry) ? 'folder' : 'file');
    return;
  }
  const node = row as unknown as UploadTaskNode;
  ts().removeUploadTree(row.id);
  const taskIds = uploadFilesOf(node).map((f) => f.taskId).filter((t): t is string => typeof t === 'string');
  if (taskIds.length > 0) logged(commands.deleteUploadTask(taskIds));
}

/** Clear all: whole lists of a kind that is idle, single records of a kind still running. */
export function clearAll(root: CompleteRow[], running: { uploading: number; downloading: number }, page: Pick<TransferPageSlice, 'removeCompleteTaskById' | 'clearCompleteStack'>): void {
  let rest = root;
  if (running.downloading === 0) {
    rest = rest.filter((r) => r.taskType !== 'download');
    ts().clearDownloadTasks();
    ts().clearDownloadFinishedTaskInfos();
    ts().clearDownloadFinishedTaskFolderInfos();
  }
  if (running.uploading === 0) {
    rest = rest.filter((r) => r.taskType !== 'upload');
    const ids = ts().uploadTasks.map((n) => n.taskId).filter((id): id is string => typeof id === 'string');
    ts().clearUploadTasks();
    ts().clearUploadFinishedInfos();
    ts().clearUploadedFolderInfos();
    ts().clearUploadError();
    if (ids.length > 0) logged(commands.deleteUploadTask(ids));
  }
  for (const row of rest) deleteRecord(row, page);
  page.clearCompleteStack();
}

export interface FinishedListProps {
  page: TransferPageSlice;
  keywords: string[];
  uploadingTaskNum: number;
  downloadingTaskNum: number;
  openOnWebSite: (id: string, type: string) => void;
}

export function FinishedList({ page, keywords, uploadingTaskNum, downloadingTaskNum, openOnWebSite }: FinishedListProps) {
  const { t, i18n } = useTranslation();
  const data = useTransferStore((s) => s);
  const selected = useTransferSelection((s) => s.completedTaskSelectedIds);
  const { rows: root, newFolderInfos } = finishedRootRows(data);
  const key = newFolderInfos.map((f) => f.id).join(',');
  useEffect(() => {
    if (newFolderInfos.length > 0) ts().addDownloadFinishedTaskFolderInfos(newFolderInfos);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  const level = page.completeBackwardStack.length === 0 ? root : page.completeTasksView.task;
  const rows = level.filter((r) => matchesKeywords(String(r.name ?? ''), keywords));
  const sel = transferSelectionStore.getState();

  const drillIn = (row: CompleteRow) => {
    page.setCompleteTitle(row.name);
    const task: CompleteRow[] =
      row.taskType === 'download'
        ? [
            ...((row.assets as DownloadTaskEntry[]) ?? []).map((a) => ({ ...a, taskType: 'download' as const, folderPath: row.path })),
            ...((row.subfolders as DownloadTaskEntry[]) ?? []).map((f) => ({ ...f, taskType: 'download' as const })),
          ] as CompleteRow[]
        : ((row.children as UploadTaskNode[]) ?? []).map((c) => ({ ...c, taskType: 'upload' as const })) as CompleteRow[];
    page.completeNavigate({ title: row.name, task });
  };

  const uploadInfo = (id: string) => data.uploadFinishedInfos.find((f) => f.id === id);
  const downloadInfo = (row: CompleteRow) => data.downloadFinishedTaskInfos.find((f) => f.gid === row.gid);
  const finishedAt = (row: CompleteRow): number | undefined => {
    if (row.taskType === 'upload') return uploadInfo(row.id)?.finishedTime;
    if (row.type === 'folder') return data.downloadFinishedTaskFolderInfos.find((f) => String(f.id) === String(row.id))?.finishedTime;
    return downloadInfo(row)?.finishedTime;
  };
  const remoteId = (row: CompleteRow): string | undefined => {
    if (row.taskType === 'download') return row._id ? String(row._id) : undefined;
    if (row.type === 'folder') {
      const f = data.uploadedFolderInfo.find((x) => x.id === row.id);
      return f ? String(f.remoteId) : undefined;
    }
    return uploadInfo(row.id)?._id;
  };
  const allState = rows.length > 0 && rows.every((r) => selected.has(r.id)) ? 'on' : rows.some((r) => selected.has(r.id)) ? 'mixed' : 'off';
  const columns: Column<CompleteRow>[] = [
    {
      id: 'select',
      width: 32,
      header: <SelectBox state={allState} onChange={() => (allState === 'on' ? sel.clearCompletedTaskSelectedIds() : rows.forEach((r) => sel.addCompletedTaskSelectedId(r.id)))} />,
      cell: (row) => (
        <SelectBox state={selected.has(row.id) ? 'on' : 'off'} onChange={() => (selected.has(row.id) ? sel.removeCompletedTaskSelectedId(row.id) : sel.addCompletedTaskSelectedId(row.id))} />
      ),
    },
    { id: 'name', minWidth: 200, header: t('material:table.name'), cell: (row) => <NameCell name={row.name} folder={row.type === 'folder'} onOpen={() => drillIn(row)} /> },
    { id: 'extension', minWidth: 90, header: t('material:table.extension'), cell: (row) => <FormatCell folder={row.type === 'folder'} extension={row.extension as string | undefined} /> },
    { id: 'size', minWidth: 100, header: t('material:table.size'), cell: (row) => <span>{formatSize(Number(row.size) || 0)}</span> },
    {
      id: 'status',
      minWidth: i18n.language.startsWith('zh') ? 90 : 150,
      header: t('material:table.status'),
      cell: (row) => {
        const info = row.taskType === 'download' && row.type !== 'folder' ? downloadInfo(row) : undefined;
        if (info?.isError) {
          return (
            <span className="status-cell red" title={info.errorInfo ? String(typeof info.errorInfo === 'string' ? info.errorInfo : JSON.stringify(info.errorInfo)) : undefined}>
              <CircleX size={14} /> {t('material:download-error')}
            </span>
          );
        }
        return (
          <span className="status-cell" data-testid="finished-status">
            <CircleCheck size={14} color="#00E096" /> {t(row.taskType === 'upload' ? 'material:upload-success' : 'material:download-success')}
          </span>
        );
      },
    },
    {
      id: 'completed',
      minWidth: 150,
      header: t('material:table.completed-time'),
      cell: (row) => {
        const at = finishedAt(row);
        return <span>{at ? formatDateTime(at) : ''}</span>;
      },
    },
    {
      id: 'actions',
      width: 120,
      header: t('material:table.actions'),
      cell: (row) => (
        <span className="row-actions">
          <button
            type="button"
            className="icon-button"
            title={t('transmission:action.delete')}
            data-testid="finished-delete"
            onClick={() => {
              deleteRecord(row, page);
              toast.success(t('material:task-record-deleted'));
            }}
          >
            <Trash2 size={14} />
          </button>
          <button
            type="button"
            className="icon-button"
            title={t('transmission:action.open-browser')}
            data-testid="finished-open-browser"
            onClick={() => {
              const id = remoteId(row);
              if (!id) toast.error(t('material:remote-file-not-found'));
              else openOnWebSite(id, row.type);
            }}
          >
            <ExternalLink size={14} />
          </button>
          <button
            type="button"
            className="icon-button"
            title={t('transmission:action.open-local')}
            onClick={() => {
              const p = typeof row.path === 'string' ? row.path : undefined;
              if (!p) toast.error(t('material:path-not-found'));
              else void opener.revealItemInDir(p).catch(() => toast.error(t('material:path-not-found')));
            }}
          >
            <FolderOpen size={14} />
          </button>
        </span>
      ),
    },
  ];

  const selectedRows = rows.filter((r) => selected.has(r.id));
  return (
    <div className="transfer-list" data-testid="finished-list">
      {rows.length === 0 ? (
        <TransferEmpty message={t('transmission:no-transmission-task')} />
      ) : (
        <>
          <div className="finished-header">
            <span>{t('material:transmission-completed')}</span>
            <span>
              {t('material:total')} <b className="green">{rows.length}</b> {t('material:items')}
            </span>
            <button
              type="button"
              className="btn"
              data-testid="clear-all-finished"
              onClick={() => {
                clearAll(root, { uploading: uploadingTaskNum, downloading: downloadingTaskNum }, page);
                toast.success(t('transmission:task-record-cleared'));
              }}
            >
              <Trash2 size={14} /> {t('material:clear-all-completed-task-record')}
            </button>
          </div>
          <TransferTable
            rows={rows}
            columns={columns}
            withHeader
            testId="finished-table"
            rowProps={(row) =>
              localPathsOf(row).length > 0
                ? {
                    draggable: true,
                    onDragStart: (event) => {
                      const { paths, previewUrl } = dragPathsFor(row, rows, selected);
                      logged(handleDragStart(event, paths, previewUrl));
                    },
                  }
                : {}
            }
          />
        </>
      )}
      {selectedRows.length > 0 && (
        <SelectionBar
          count={selectedRows.length}
          onClose={() => sel.clearCompletedTaskSelectedIds()}
          entries={[
            {
              label: t('transmission:delete-complete-task'),
              icon: <Trash2 size={14} />,
              run: () => {
                for (const r of selectedRows) deleteRecord(r, page);
                sel.clearCompletedTaskSelectedIds();
                toast.success(t('transmission:task-record-deleted-success'));
              },
            },
          ]}
        />
      )}
    </div>
  );
}
