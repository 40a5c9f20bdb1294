// `UploadWalk`: the walk that turns a local tree into tasks: the cloud folders before their contents, one
// call at a time, each file handed to the core as the walk reaches it (paced, and held while paused).
// Also the Retry of a file that never got a task, which makes its missing folders from the row down.
import { persistedTransferStore, transferStore, type UploadTaskNode } from '../../stores/transferStore';
import { errorToText, UploadFileItem } from './keys';
import { folderChain, rowOf } from './nodeIndex';
import { UploadCancelled, type TaskCreation } from './taskCreation';
import type { WalkHolds } from './walkHolds';
import type { WalkPace } from './walkPace';

const ts = () => transferStore.getState();

/**
 * Writes the lists as they stand: new rows reach the store file before any task of theirs is made, so a
 * crash right after the choice leaves them to go on at the next start (their tasks are found by file id).
 */
export async function writeRowsNow(): Promise<void> {
  try {
    await persistedTransferStore.flush();
  } catch (error) {
    console.error('Failed to write the upload rows:', errorToText(error));
  }
}

export class UploadWalk {
  constructor(
    private readonly holds: WalkHolds,
    private readonly writes: WalkPace,
    private readonly creation: TaskCreation,
  ) {}

  /**
   * A local tree under a cloud folder: folders before their contents, one call at a time. A cancelled
   * subtree is passed over; a cancelled row ends the walk with `UploadCancelled`.
   */
  async uploadDirByFileTree(node: UploadTaskNode, parentId: string, rowId: string = node.id, above: string[] = []): Promise<void> {
    if (this.holds.cancelled.has(node.id) && node.id !== rowId) return;
    if (node.type === 'file') {
      if (this.holds.unreadable.delete(node.id)) return;
      await this.writes.pace();
      await this.holds.createUnlessHeld([...above, node.id], () =>
        this.creation.uploadFile(UploadFileItem.fromFileNodeTree(node), parentId, {}, rowId, true).catch((error: unknown) => {
          if (!(error instanceof UploadCancelled) || !ts().uploadTasks.some((r) => r.id === rowId) || this.holds.cancelled.has(rowId)) throw error;
          return undefined;
        }),
      );
      return;
    }
    const children = node.children ?? [];
    let id: string;
    try {
      id = await this.creation.createFolder(parentId, { id: node.id, name: node.name, hasChildren: children.length > 0 }, rowId);
    } catch (error) {
      // A subfolder cancelled inside a row that goes on.
      if (error instanceof UploadCancelled && node.id !== rowId && this.holds.isLive(rowId, rowId)) return;
      throw error;
    }
    // The row's own cloud folder is on file before anything is uploaded into it: a start after a crash
    // goes on in it (the folders below it are found by name), never in a second folder of that name.
    if (node.id === rowId) await writeRowsNow();
    try {
      const chain = [...above, node.id];
      for (const child of children) await this.uploadDirByFileTree(child, id, rowId, chain);
    } finally {
      if (node.id === rowId) this.writes.flush();
    }
  }

  /**
   * The Retry of a file that has no core task: its missing cloud folders are made (from the row down),
   * then its task is created and followed. Its outcome was counted when it was marked failed.
   */
  async uploadUnstarted(file: UploadTaskNode): Promise<void> {
    const row = rowOf(file.id);
    if (!row) return;
    let parentId = row.remoteFolderId ?? '0';
    if (row.id !== file.id) {
      const chain = folderChain(row, file.id);
      if (!chain) return;
      for (const folder of chain) {
        const made = ts().uploadedFolderInfo.find((f) => f.id === folder.id);
        parentId = made ? String(made.remoteId) : await this.creation.createFolder(parentId, { id: folder.id, name: folder.name, hasChildren: true }, row.id);
      }
    }
    await this.creation.uploadFile(UploadFileItem.fromFileNodeTree(file), parentId, { avoidTaskPlus: true }, row.id);
  }
}
