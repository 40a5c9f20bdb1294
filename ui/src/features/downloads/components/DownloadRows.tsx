// The download rows of the transfer page: one row per unfinished download entry with its status,
// progress and speed (polled every 500 ms while shown), and pause, resume and cancel.
import { Pause, Play, X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Subscription } from 'rxjs';
import { formatSize, formatSpeed } from '../../../lib/formats';
import { isDownloadEntryFinished, useTransferStore, transferStore, type DownloadTaskEntry } from '../../../stores/transferStore';
import type { Aria2DownloadManager } from '../engine/aria2DownloadManager';
import type { DownloadStatusInfo } from '../engine/status';
import { gidsOfEntry } from '../flow/types';

const STATUS_KEY: Record<string, string> = {
  active: 'transmission:task-status.downloading',
  waiting: 'transmission:task-status.waiting',
  paused: 'transmission:task-status.paused',
  error: 'transmission:task-status.error',
  complete: 'transmission:task-status.completed',
  removed: 'transmission:task-status.removed',
};

/** The status a row shows and acts on: paused gids first, else its polled record; none shows as waiting. */
export function downloadRowStatus(entry: DownloadTaskEntry, paused: string[], record: DownloadStatusInfo | undefined, finished: Set<string>): string | undefined {
  if (entry.type === 'file') return entry.gid && paused.includes(entry.gid) ? 'paused' : record?.status;
  const open = gidsOfEntry(entry as never).filter((g) => !finished.has(g));
  return open.every((g) => paused.includes(g)) ? 'paused' : record?.status;
}

function folderRecord(entry: DownloadTaskEntry, answers: DownloadStatusInfo[], finishedBytes: number): DownloadStatusInfo {
  const live = answers.filter((a) => a.status !== 'removed');
  const completedLength = finishedBytes + live.reduce((s, a) => s + a.completedLength, 0);
  const totalLength = entry.size ?? 0;
  return {
    gid: '',
    status: answers.length > 0 && answers.every((a) => a.status === 'complete') ? 'complete' : 'active',
    progress: totalLength === 0 ? 0 : (completedLength / totalLength) * 100,
    downloadSpeed: live.reduce((s, a) => s + a.downloadSpeed, 0),
    totalLength,
    completedLength,
  };
}

export interface DownloadRowsProps {
  manager?: Aria2DownloadManager;
  pausedGids: string[];
}

export function DownloadRows({ manager, pausedGids }: DownloadRowsProps) {
  const { t } = useTranslation();
  const tasks = useTransferStore((s) => s.downloadTasks);
  const infos = useTransferStore((s) => s.downloadFinishedTaskInfos);
  const folderInfos = useTransferStore((s) => s.downloadFinishedTaskFolderInfos);
  const rows = tasks.filter((e) => !isDownloadEntryFinished(e, { downloadFinishedTaskInfos: infos, downloadFinishedTaskFolderInfos: folderInfos }));
  const finished = new Set(infos.map((i) => i.gid));
  const [records, setRecords] = useState<Record<string, DownloadStatusInfo>>({});
  const key = rows.map((r) => r.id + ':' + gidsOfEntry(r as never).join(',')).join('|');

  useEffect(() => {
    if (!manager) return undefined;
    const subs = new Subscription();
    for (const row of rows) {
      const gids = gidsOfEntry(row as never).filter((g) => !finished.has(g));
      if (row.type === 'file') {
        if (!row.gid) continue;
        subs.add(
          manager.getProgress$(row.gid, 500).subscribe((info) => {
            setRecords((r) => ({ ...r, [row.id]: info }));
            if (info.status === 'complete') transferStore.getState().addDownloadFinishedTaskInfo({ gid: row.gid!, finishedTime: Date.now() });
          }),
        );
      } else {
        subs.add(manager.batchGetProgress$(gids, 500).subscribe((answers) => setRecords((r) => ({ ...r, [row.id]: folderRecord(row, answers, 0) }))));
      }
    }
    return () => subs.unsubscribe();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [manager, key]);

  if (rows.length === 0) return <p className="empty-rows">{t('transmission:no-download-task')}</p>;
  const act = (fn: () => void) => {
    try {
      fn();
    } catch (error) {
      console.error('download action failed', error instanceof Error ? error.message : String(error));
    }
  };
  return (
    <table className="transfer-table" data-testid="download-rows">
      <thead>
        <tr>
          <th>{t('transmission:table.name')}</th>
          <th>{t('transmission:table.size')}</th>
          <th>{t('transmission:table.status')}</th>
          <th>{t('transmission:download-progress')}</th>
          <th>{t('transmission:table.actions')}</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((row) => {
          const record = records[row.id];
          const status = downloadRowStatus(row, pausedGids, record, finished) ?? 'waiting';
          const gids = gidsOfEntry(row as never);
          const name = row.type === 'file' ? String(row.finalFileName ?? row.name) : row.name;
          return (
            <tr key={row.id} data-testid="download-row" data-status={status}>
              <td className="row-name">{name}</td>
              <td>{formatSize(row.size ?? 0)}</td>
              <td>{t(STATUS_KEY[status] ?? STATUS_KEY.waiting)}</td>
              <td>
                {(record?.progress ?? 0).toFixed(0)}% · {formatSpeed(record?.downloadSpeed ?? 0)}
              </td>
              <td className="row-actions">
                {status === 'paused' ? (
                  <button type="button" aria-label={t('transmission:action.resume')} onClick={() => act(() => void manager?.batchResumeDownload(gids))}>
                    <Play size={14} />
                  </button>
                ) : (
                  <button type="button" aria-label={t('transmission:action.pause')} onClick={() => act(() => void manager?.batchPauseDownload(gids))}>
                    <Pause size={14} />
                  </button>
                )}
                <button
                  type="button"
                  aria-label={t('transmission:action.cancel')}
                  onClick={() =>
                    act(() => {
                      if (gids.length > 0) void manager?.batchDeleteDownload(gids).catch(() => undefined);
                      transferStore.getState().removeDownloadItem(row.id, row.type === 'file' ? 'file' : 'folder');
                    })
                  }
                >
                  <X size={14} />
                </button>
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}
