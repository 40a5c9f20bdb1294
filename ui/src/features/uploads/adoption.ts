// `WalkAdoption`: what a start after a quit or a crash takes over from the run before. Tasks the core
// made whose ids the lists had not stored are written to their nodes; a folder walk cut short goes on as
// the walk would have, finding the cloud folders the cut walk made by name. Owns no state of its own.
import { transferStore, type UploadTaskNode } from '../../stores/transferStore';
import { uploadEnv } from './env';
import { errorToText, UploadFileItem } from './keys';
import { FOLDER_CREATE_ERROR, makeTaskControls, UploadCancelled, type TaskCreation } from './taskCreation';
import type { TaskOutcomes } from './taskOutcomes';
import type { WalkHolds } from './walkHolds';
import type { WalkPace } from './walkPace';

const ts = () => transferStore.getState();

export class WalkAdoption {
  constructor(
    private readonly holds: WalkHolds,
    private readonly writes: WalkPace,
    private readonly creation: TaskCreation,
    private readonly outcomes: TaskOutcomes,
  ) {}

  /**
   * Files whose task the core made while the lists had not stored its id yet (a quit or a crash came
   * between): the task is written to the node, so it is followed and never made twice.
   */
  adoptTasks(taskIds: Map<string, string>): void {
    for (const [id, taskId] of taskIds) {
      this.writes.unwritten.set(id, { taskId });
      uploadEnv().app().setUploadTaskControl(id, makeTaskControls(taskId));
    }
    this.writes.flush();
  }

  /**
   * Goes on with the walk of `row` that a quit or a crash cut short, as the walk would have: below every
   * folder holding a file of `files`, or empty and not made yet, its cloud folder is made, in the row's
   * order; with `upload`, each file of `files` without a task is then handed to the core. A folder the
   * cut walk made without recording it is found in its parent's listing under its name (only below a
   * folder of the row, which nobody else fills), so it is neither made twice nor its files registered
   * elsewhere. A file whose folder cannot be made is marked failed with the error, and a file the core
   * refuses through its task's error callback, each counted once; their Retry uploads them. A cancel of
   * the row ends the walk as it ends a first one.
   */
  async continueWalk(row: UploadTaskNode, files: ReadonlySet<string>, upload: boolean): Promise<void> {
    const made = new Map(ts().uploadedFolderInfo.map((f) => [f.id, String(f.remoteId)]));
    // Whether the walk has something left to do below a node: a file to hand over, a folder to make.
    const left = new Map<string, boolean>();
    const hasWork = (n: UploadTaskNode): boolean => {
      let v = left.get(n.id);
      if (v === undefined) {
        const children = n.children ?? [];
        v = n.type === 'file' ? files.has(n.id) : children.length === 0 ? !made.has(n.id) : children.map(hasWork).some(Boolean);
        left.set(n.id, v);
      }
      return v;
    };
    const listed = new Map<string, Promise<Map<string, string>>>();
    const madeByCutWalk = (parentId: string, name: string) => {
      let children = listed.get(parentId);
      if (!children) {
        children = uploadEnv()
          .service.get<{ id?: unknown; name?: unknown }[] | null>('/velkor-material/folders', { parentId })
          .then((list) => new Map((Array.isArray(list) ? list : []).map((f) => [String(f.name), String(f.id)] as const).reverse()))
          .catch((error: unknown) => {
            console.error('Failed to list cloud folders:', parentId, errorToText(error));
            return new Map<string, string>();
          });
        listed.set(parentId, children);
      }
      return children.then((c) => c.get(name));
    };
    // Folders made by this walk: nothing can be below them yet.
    const fresh = new Set<string>();
    const folderOf = async (node: UploadTaskNode, parentId: string, hasChildren: boolean): Promise<string> => {
      const known = made.get(node.id);
      if (known !== undefined) return known;
      const found = node.id !== row.id && !fresh.has(parentId) ? await madeByCutWalk(parentId, node.name) : undefined;
      if (found === undefined || !this.holds.isLive(node.id, row.id)) {
        const id = await this.creation.createFolder(parentId, { id: node.id, name: node.name, hasChildren }, row.id);
        fresh.add(id);
        return id;
      }
      ts().addUploadedFolderInfo({ id: node.id, remoteId: found });
      return found;
    };
    const visit = async (node: UploadTaskNode, parentId: string | undefined, above: string[] = []): Promise<void> => {
      if (!hasWork(node) || (this.holds.cancelled.has(node.id) && node.id !== row.id)) return;
      if (node.type === 'file') {
        if (!upload) return;
        await this.writes.pace();
        await this.holds.createUnlessHeld([...above, node.id], () =>
          this.creation.uploadFile(UploadFileItem.fromFileNodeTree(node), parentId, {}, row.id, true).catch((error: unknown) => {
            if (!(error instanceof UploadCancelled) || !this.holds.isLive(row.id, row.id)) throw error;
            return undefined;
          }),
        );
        return;
      }
      const children = node.children ?? [];
      let id: string;
      try {
        id = await folderOf(node, parentId ?? '0', children.length > 0);
      } catch (error) {
        if (error instanceof UploadCancelled) {
          if (node.id !== row.id && this.holds.isLive(row.id, row.id)) return;
          throw error;
        }
        this.outcomes.failUnstarted([node], errorToText(error) || FOLDER_CREATE_ERROR, true);
        return;
      }
      made.set(node.id, id);
      for (const child of children) await visit(child, id, [...above, node.id]);
    };
    // A paused single file waits for its resume without holding up the rows after it.
    if (upload && row.type === 'file' && this.holds.deferWhileHeld(row.id, () => void this.continueWalk(row, files, true).catch((e: unknown) => console.error('Upload stopped:', errorToText(e))))) return;
    // Handing files over, it is a walk like a first one: Pause holds what it has not reached yet.
    if (upload) this.holds.startWalk(row.id);
    try {
      await visit(row, row.type === 'file' ? row.remoteFolderId : (row.remoteFolderId ?? '0'));
    } catch (error) {
      if (!(error instanceof UploadCancelled)) throw error;
      console.log('Folder upload cancelled:', row.id);
    } finally {
      this.writes.flush();
      if (upload) this.holds.forget(row);
    }
  }
}
