// The finished list: finished downloads, then finished uploads; deleting records, clearing all,
// opening on the web site or in the file manager.
import { CircleCheck, CircleX, ExternalLink, FolderOpen, Trash2 } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { useTranslation } from 'react-i18next';
import { handleDragStart } from '../../lib/dragOut';
import { formatDateTime, formatSize } from '../../lib/formats';
import { serviceApi } from '../../lib/serviceApi';
import { toast } from '../../lib/toast';
import { commands } from '../../platform/commands';
import { opener } from '../../platform/shell';
import { transferSelectionStore, useTransferSelection } from '../../stores/transferSelectionStore';
import {
  downloadGidsOf,
  finishedByGid,
  finishedFolderById,
  isDownloadEntryFinished,
  uploadedFolderById,
  uploadFinishedById,
  transferStore,
  walkUploadNodes,
  useTransferStore,
  type DownloadFolderEntry,
  type DownloadTaskEntry,
  type TransferData,
  uploadFilesOf,
  type UploadTaskNode,
} from '../../stores/transferStore';
import { FormatCell, matchesKeywords, NameCell, SelectBox, TransferEmpty, TransferTable, type Column } from '../../components/transfers/TransferTable';
import { SelectionBar } from '../../components/transfers/SelectionBar';
import { IconAction } from '../../components/transfers/RowParts';
import type { CompleteRow, TransferPageSlice } from './transferPageSlice';

const ts = () => transferStore.getState();
// Made once: the same element in every row and render is not rendered again.
const ICONS = {
  done: <CircleCheck size={14} color="#00E096" />,
  failed: <CircleX size={14} />,
  delete: <Trash2 size={14} />,
  web: <ExternalLink size={14} />,
  local: <FolderOpen size={14} />,
};
const isFolder = (e: DownloadTaskEntry): e is DownloadFolderEntry => e.type === 'folder';

// Per folder, how far its gids were found finished in an index: records are appended, so the next look
// at the same (extended) index goes on from there.
const scanned = new WeakMap<DownloadFolderEntry, { index: ReadonlyMap<string, unknown>; at: number; latest: number }>();

/** The latest finishing time of a download folder's files when every one has a record (a failure counts). */
export function folderFinishedTime(folder: DownloadFolderEntry, data: Pick<TransferData, 'downloadFinishedTaskInfos'>): number | undefined {
  const byGid = finishedByGid(data);
  const gids = downloadGidsOf(folder);
  const known = scanned.get(folder);
  let at = known && known.index === byGid ? known.at : 0;
  let latest = known && known.index === byGid ? known.latest : 0;
  for (; at < gids.length; at += 1) {
    const info = byGid.get(gids[at]);
    if (!info) break;
    latest = Math.max(latest, info.finishedTime || 0);
  }
  scanned.set(folder, { index: byGid, at, latest });
  return at === gids.length ? latest : undefined;
}

/**
 * Root rows: finished downloads (recording folders whose downloads all finished, and folders without
 * files at once), then finished uploads.
 */
export function finishedRootRows(data: TransferData, now = Date.now()): { rows: CompleteRow[]; newFolderInfos: { id: string; finishedTime: number }[] } {
  const newFolderInfos: { id: string; finishedTime: number }[] = [];
  const downloads = data.downloadTasks.filter((e) => {
    if (isDownloadEntryFinished(e, data)) return true;
    if (!isFolder(e)) return false;
    const latest = folderFinishedTime(e, data);
    if (latest === undefined) return false;
    newFolderInfos.push({ id: e.id, finishedTime: latest || now });
    return true;
  });
  const finished = uploadFinishedById(data);
  const uploads = data.uploadTasks.filter((n) => finished.has(n.id));
  return {
    rows: [...downloads.map((e) => rowOf(e, 'download')), ...uploads.map((n) => rowOf(n, 'upload'))],
    newFolderInfos,
  };
}

// One row object per stored entry while the entry is unchanged: what is kept per row object (a folder's
// gids, how far its records were found) is found again at the next render instead of rebuilt.
const rowCopies = new WeakMap<object, CompleteRow>();

function rowOf(entry: DownloadTaskEntry | UploadTaskNode, taskType: CompleteRow['taskType']): CompleteRow {
  let row = rowCopies.get(entry);
  if (!row) {
    row = { ...entry, taskType } as unknown as CompleteRow;
    rowCopies.set(entry, row);
  }
  return row;
}

const previews = new Map<string, Promise<string | undefined>>();

/** The first preview of an uploaded asset from the service, asked once per asset. */
export function uploadedAssetPreview(assetId: string): Promise<string | undefined> {
  let known = previews.get(assetId);
  if (!known) {
    known = serviceApi
      .get<{ previewUrl?: unknown } | null>(`/velkor-material/assets/previews/${encodeURIComponent(assetId)}`, { pageNo: 1, pageSize: 1 })
      .then(
        (reply) => (Array.isArray(reply?.previewUrl) && typeof reply.previewUrl[0] === 'string' ? reply.previewUrl[0] : undefined),
        (error: unknown) => {
          previews.delete(assetId);
          console.warn('upload preview failed:', error instanceof Error ? error.message : String(error));
          return undefined;
        },
      );
    previews.set(assetId, known);
  }
  return known;
}

function FinishedName({ row, assetId, onOpen }: { row: CompleteRow; assetId?: string; onOpen: () => void }) {
  const own = typeof row.previewUrl === 'string' && row.previewUrl !== '' ? row.previewUrl : undefined;
  const [fetched, setFetched] = useState<string | undefined>(undefined);
  const ask = row.taskType === 'upload' && row.type !== 'folder' && !own && assetId ? assetId : undefined;
  useEffect(() => {
    if (!ask) return undefined;
    let live = true;
    void uploadedAssetPreview(ask).then((url) => {
      if (live) setFetched(url);
    });
    return () => {
      live = false;
    };
  }, [ask]);
  // The name the search matches; the format column shows the extension.
  return <NameCell name={row.name} folder={row.type === 'folder'} onOpen={onOpen} preview={own ?? fetched} extension={row.extension as string | undefined} />;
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

/** Whether a row has any local file (stops at the first, unlike `localPathsOf`). */
export function hasLocalPath(row: CompleteRow): boolean {
  const ok = (p: unknown) => typeof p === 'string' && p !== '';
  if (row.taskType === 'download') {
    const walk = (e: DownloadTaskEntry): boolean => (isFolder(e) ? (e.assets ?? []).some(walk) || (e.subfolders ?? []).some(walk) : ok(e.path));
    return walk(row as unknown as DownloadTaskEntry);
  }
  const walk = (n: UploadTaskNode): boolean => (n.type === 'folder' ? (n.children ?? []).some(walk) : ok(n.path));
  return walk(row as unknown as UploadTaskNode);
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

/** Takes the finished top-level upload rows `ids` out with every record of their trees, and deletes their tasks. */
function clearFinishedUploads(ids: ReadonlySet<string>): void {
  if (ids.size === 0) return;
  // The lists as they stand, with the registrations' records still queued.
  ts().flushUploadFinished();
  const s = ts();
  const gone = new Set<string>();
  const taskIds: string[] = [];
  for (const row of s.uploadTasks) {
    if (!ids.has(row.id)) continue;
    for (const n of walkUploadNodes([row])) {
      gone.add(n.id);
      if (n.taskId) taskIds.push(n.taskId);
    }
  }
  transferStore.setState({
    uploadTasks: s.uploadTasks.filter((r) => !ids.has(r.id)),
    uploadFinishedInfos: s.uploadFinishedInfos.filter((f) => !gone.has(f.id)),
    uploadedFolderInfo: s.uploadedFolderInfo.filter((f) => !gone.has(f.id)),
    uploadError: s.uploadError.filter((e) => !gone.has(e.id)),
  });
  if (taskIds.length > 0) logged(commands.deleteUploadTask(taskIds));
}

/** Clear all: whole download lists when downloads are idle, else their single records; finished uploads only. */
export function clearAll(root: CompleteRow[], running: { uploading: number; downloading: number }, page: Pick<TransferPageSlice, 'removeCompleteTaskById' | 'clearCompleteStack'>): void {
  let rest = root;
  if (running.downloading === 0) {
    rest = rest.filter((r) => r.taskType !== 'download');
    ts().clearDownloadTasks();
    ts().clearDownloadFinishedTaskInfos();
    ts().clearDownloadFinishedTaskFolderInfos();
  }
  // Only finished uploads go, in one change: paused or failed rows stay with their records and tasks.
  const uploads = rest.filter((r) => r.taskType === 'upload');
  rest = rest.filter((r) => r.taskType !== 'upload');
  clearFinishedUploads(new Set(uploads.map((r) => r.id)));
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
  const data = useTransferStore(
    useShallow((s) => ({
      downloadTasks: s.downloadTasks,
      downloadFinishedTaskInfos: s.downloadFinishedTaskInfos,
      downloadFinishedTaskFolderInfos: s.downloadFinishedTaskFolderInfos,
      uploadTasks: s.uploadTasks,
      uploadFinishedInfos: s.uploadFinishedInfos,
      uploadedFolderInfo: s.uploadedFolderInfo,
    })),
  ) as TransferData;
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

  const uploadInfo = (id: string) => uploadFinishedById(data).get(id);
  const downloadInfo = (row: CompleteRow) => (typeof row.gid === 'string' ? finishedByGid(data).get(row.gid) : undefined);
  const finishedAt = (row: CompleteRow): number | undefined => {
    if (row.taskType === 'upload') return uploadInfo(row.id)?.finishedTime;
    if (row.type === 'folder') {
      // A drilled-in subfolder has no record of its own: its files' latest time.
      return finishedFolderById(data).get(String(row.id))?.finishedTime ?? folderFinishedTime(row as unknown as DownloadFolderEntry, data);
    }
    return downloadInfo(row)?.finishedTime;
  };
  const remoteId = (row: CompleteRow): string | undefined => {
    if (row.taskType === 'download') return row._id ? String(row._id) : undefined;
    if (row.type === 'folder') {
      const f = uploadedFolderById(data).get(row.id);
      return f ? String(f.remoteId) : undefined;
    }
    return uploadInfo(row.id)?._id;
  };
  const allState = rows.length > 0 && rows.every((r) => selected.has(r.id)) ? 'on' : rows.some((r) => selected.has(r.id)) ? 'mixed' : 'off';
  const columns: Column<CompleteRow>[] = [
    {
      id: 'select',
      width: 16,
      header: <SelectBox state={allState} onChange={() => (allState === 'on' ? sel.clearCompletedTaskSelectedIds() : sel.addCompletedTaskSelectedIds(rows.map((r) => r.id)))} />,
      cell: (row) => (
        <SelectBox state={selected.has(row.id) ? 'on' : 'off'} onChange={() => (selected.has(row.id) ? sel.removeCompletedTaskSelectedId(row.id) : sel.addCompletedTaskSelectedId(row.id))} />
      ),
    },
    {
      id: 'name',
      minWidth: 80,
      fill: true,
      header: t('material:table.name'),
      cell: (row) => <FinishedName row={row} assetId={row.taskType === 'upload' ? uploadInfo(row.id)?._id : undefined} onOpen={() => drillIn(row)} />,
    },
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
              {ICONS.failed} {t('material:download-error')}
            </span>
          );
        }
        return (
          <span className="status-cell" data-testid="finished-status">
            {ICONS.done} {t(row.taskType === 'upload' ? 'material:upload-success' : 'material:download-success')}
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
      width: 100,
      header: t('material:table.actions'),
      cell: (row) => (
        <span className="row-actions">
          <IconAction
            label={t('transmission:action.delete')}
            icon={ICONS.delete}
            testId="finished-delete"
            run={() => {
              deleteRecord(row, page);
              toast.success(t('material:task-record-deleted'));
            }}
          />
          <IconAction
            label={t('transmission:action.open-browser')}
            icon={ICONS.web}
            testId="finished-open-browser"
            run={() => {
              const id = remoteId(row);
              if (!id) toast.error(t('material:remote-file-not-found'));
              else openOnWebSite(id, row.type);
            }}
          />
          <IconAction
            label={t('transmission:action.open-local')}
            icon={ICONS.local}
            run={() => {
              const p = typeof row.path === 'string' ? row.path : undefined;
              if (!p) toast.error(t('material:path-not-found'));
              else void opener.revealItemInDir(p).catch(() => toast.error(t('material:path-not-found')));
            }}
          />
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
              hasLocalPath(row)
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
