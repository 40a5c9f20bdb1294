// A folder row becomes finished once every file below it is registered and none failed. Owns the rows
// waiting for that look; one look per row covers the registrations of a short while.
import { transferStore, uploadErrorById, uploadFinishedById, type UploadTaskNode } from '../../stores/transferStore';
import { indexOf, type Snapshot } from './listSnapshot';

const ts = () => transferStore.getState();

/** How long registrations are gathered before their folder rows are looked at again. */
export const FINISH_CHECK_MS = 250;

/**
 * Marks folder row `row` finished when every file below it is registered and none failed; answers
 * whether it is finished.
 */
export function finishFolderRow(row: UploadTaskNode): boolean {
  ts().flushUploadFinished();
  const s = ts();
  const finished = uploadFinishedById(s);
  if (finished.has(row.id)) return true;
  // The row's files and the failure records' index are kept per stored node and list, not built per look.
  const { files } = indexOf(row);
  const errors = uploadErrorById(s);
  if (files.some((f) => errors.has(f.id))) {
    console.log('文件夹不能标记为上传成功:', row.id);
    return false;
  }
  if (files.some((f) => !finished.has(f.id))) return false;
  s.addUploadFinishedInfos([{ id: row.id, finishedTime: Date.now(), totalLength: row.size }]);
  console.log('文件夹上传完成:', row.id);
  return true;
}

/** `finishFolderRow` for a row the poll found complete, from the tick's view of the lists. */
export function finishPolledFolder(row: UploadTaskNode, snap: Snapshot): void {
  if (snap.finished.has(row.id) || uploadFinishedById(ts()).has(row.id)) return;
  const { files } = indexOf(row);
  if (files.some((f) => snap.errors.has(f.id))) {
    console.log('文件夹不能标记为上传成功:', row.id);
    return;
  }
  // Finished only once every file is registered, so no completion is left behind when polling stops.
  if (files.some((f) => !snap.finished.has(f.id))) return;
  ts().addUploadFinishedInfos([{ id: row.id, finishedTime: Date.now(), totalLength: row.size }]);
  console.log('文件夹上传完成:', row.id);
}

export class FolderRowFinisher {
  /** Folder rows to look at again; one look per row covers the registrations of a short while. */
  private readonly toFinish = new Set<string>();
  private finishTimer: ReturnType<typeof setTimeout> | undefined;

  /** The folder row becomes finished once all its files are registered, whether or not a view polls it. */
  finishFolderSoon(rowId: string): void {
    this.toFinish.add(rowId);
    this.finishTimer ??= setTimeout(() => {
      this.finishTimer = undefined;
      const ids = [...this.toFinish];
      this.toFinish.clear();
      for (const rowId of ids) {
        const row = ts().uploadTasks.find((r) => r.id === rowId);
        if (row) finishFolderRow(row);
      }
    }, FINISH_CHECK_MS);
  }
}
