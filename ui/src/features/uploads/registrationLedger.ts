// `RegistrationLedger`: each finished file is registered with the service exactly once, into the lists
// (space and account) of its row. A second report of a file while it registers or after its record exists
// does nothing; a file a run that ended may have registered already is looked for in what its cloud
// folder listed at this start; a registration that comes during a space switch waits at the gate. The
// record and the file's count are written together. Owns the registrations under way.
import { commands, type TaskInfo } from '../../platform/commands';
import { transferStore, type UploadOwner, type UploadTaskNode } from '../../stores/transferStore';
import { transferSelectionStore } from '../../stores/transferSelectionStore';
import { uploadEnv } from './env';
import { FINISH_CHECK_MS, type FolderRowFinisher } from './folderFinish';
import { errorToText, UploadFileItem } from './keys';
import { isFinished, nodeOf, parentCloudIdOf, rowOf, sameOwner } from './nodeIndex';
import { countsInBatch, type OutcomeCounts, type RunOptions } from './outcomeCounts';
import { RegistrationGate } from './registrationGate';

const ts = () => transferStore.getState();

/** Registration is refused for a row of another account or space. */
export const FOREIGN_ROW_ERROR = 'This upload belongs to another account or space and was not registered';

export class RegistrationLedger {
  /** Row ids whose registration is running. */
  readonly registering = new Set<string>();

  constructor(
    private readonly counts: OutcomeCounts,
    private readonly finisher: FolderRowFinisher,
    private readonly gate = new RegistrationGate(),
  ) {}

  /**
   * The end of a file's task: registered through the completion queue, and counted (unless a retry)
   * together with the record it leaves, registered or failed, so that the stored lists never hold the
   * count without the record (a start after a crash counts what has no record).
   * A row is registered once: a second report while it registers or after it finished does nothing.
   */
  async handleUploadSuccess(args: { id: string; file?: UploadFileItem; parentId?: string; options?: RunOptions; task?: TaskInfo; lists?: string }): Promise<void> {
    const { id } = args;
    // During a space switch it waits; a row the switch took away is registered when its lists are back.
    const lists = args.lists ?? this.gate.lists();
    await this.gate.pass();
    if (this.gate.lists() !== lists && !rowOf(id)) {
      this.gate.park(lists, () => void this.handleUploadSuccess({ ...args, lists }));
      return;
    }
    if (this.registering.has(id) || isFinished(id)) return;
    this.registering.add(id);
    // Marks the outcome counted and answers what it adds to the completed count (0 or 1).
    const take = () => {
      if (args.options?.avoidTaskPlus || !countsInBatch(id) || this.counts.wasRetried(id)) return 0;
      this.counts.counted.add(id);
      return 1;
    };
    const count = () => {
      if (take() > 0) ts().completedUploadTaskNumPlus();
    };
    try {
      const before = this.listedBefore;
      if (before?.ids.has(id)) {
        const listed = await before.found;
        if (listed.has(id)) {
          this.registering.delete(id);
          this.recordListed(id, listed.get(id));
          return;
        }
      }
      await transferSelectionStore.getState().addUploadCompletionQueueItem(() => this.register(args, count, take));
    } catch (error) {
      console.error('Failed to process upload completion:', errorToText(error));
      ts().setUploadError(id, errorToText(error));
      count();
    } finally {
      this.registering.delete(id);
      this.gate.settled();
    }
  }

  /** A space switch: registrations under way end first, and none starts until `openRegistrations`. */
  async closeRegistrations(): Promise<void> {
    this.gate.close();
    await this.gate.idle(() => this.registering.size);
    ts().flushUploadFinished();
  }

  openRegistrations(): void {
    this.gate.open();
  }

  /**
   * Files of cancelled rows whose object the store may have kept (their task completed before the core
   * read the cancel): registered from what their row knew, never from the lists, which no longer hold them.
   */
  readonly detached = new Map<string, { node: UploadTaskNode; owner?: UploadOwner; parentId?: string }>();

  private async register(args: { id: string; file?: UploadFileItem; parentId?: string; task?: TaskInfo }, count: () => void, take: () => number): Promise<void> {
    const { id } = args;
    const row = rowOf(id);
    const kept = row ? undefined : this.detached.get(id);
    this.detached.delete(id);
    if (!row && !kept) {
      console.warn('Upload row is gone; not registered:', id);
      return;
    }
    if (!sameOwner(row ? row.owner : kept?.owner, uploadEnv().owner())) {
      if (row) ts().setUploadError(id, FOREIGN_ROW_ERROR);
      else console.warn(FOREIGN_ROW_ERROR, id);
      count();
      return;
    }
    const node = nodeOf(id) ?? kept?.node;
    // The key is the one the core stored the object under.
    const task = args.task ?? (node?.taskId ? await commands.getTask(node.taskId) : undefined);
    const item = node
      ? new UploadFileItem({ id, path: node.path, name: node.name, extension: node.extension, size: node.size, ossName: args.file?.ossName ?? '' })
      : args.file;
    if (!item) throw new Error('upload row not found');
    const storePath = task?.remote_path ?? args.file?.storePath;
    if (!storePath) throw new Error('the task of this upload is not known');
    const parentId = args.parentId !== undefined && args.parentId !== 'unknown' ? args.parentId : (parentCloudIdOf(id) ?? kept?.parentId);
    const entry = item.toBatchUploadRequest(parentId, storePath);
    const created = await uploadEnv().service.post<{ id?: unknown }[] | null>('/velkor-material/upload-batch', [entry]);
    const assetId = Array.isArray(created) && created[0]?.id !== undefined && created[0]?.id !== null ? String(created[0].id) : undefined;
    // The record and its count are written with those of the registrations around it, in one change.
    ts().queueUploadFinished({ id, finishedTime: Date.now(), totalLength: item.size, ...(assetId ? { _id: assetId } : {}) }, take());
    uploadEnv().app().removeUploadTaskControl(id);
    if (row && row.id !== id) this.finisher.finishFolderSoon(row.id);
    else this.refetchSoon();
  }

  private refetchTimer: ReturnType<typeof setTimeout> | undefined;

  /**
   * A single file is in no batch notice's count: the library page shown (the folder it went into, say)
   * reloads once after the registrations of a short while.
   */
  private refetchSoon(): void {
    this.refetchTimer ??= setTimeout(() => {
      this.refetchTimer = undefined;
      uploadEnv().refetchAssets();
    }, FINISH_CHECK_MS);
  }

  /** Files of rows kept from an earlier run, and what their cloud folders listed at this start. */
  private listedBefore: { ids: ReadonlySet<string>; found: Promise<Map<string, string | undefined>> } | undefined;

  /**
   * Files `ids` may have been registered by a run that ended before it wrote their records: whichever way
   * their completion comes, `found` (file id to the asset listed for it; it never rejects) is looked at
   * before they are registered.
   */
  expectListed(ids: ReadonlySet<string>, found: Promise<Map<string, string | undefined>>): void {
    this.listedBefore = { ids, found };
  }

  /**
   * File `id`, whose task completed, is already listed by the service as asset `assetId` (registered by
   * a run that ended before it wrote the record): recorded and counted as its registration would have.
   */
  recordListed(id: string, assetId: string | undefined): void {
    if (this.registering.has(id) || isFinished(id)) return;
    const node = nodeOf(id);
    const row = rowOf(id);
    if (!node || !row || !sameOwner(row.owner, uploadEnv().owner())) return;
    const counts = countsInBatch(id) && !this.counts.wasRetried(id);
    if (counts) this.counts.counted.add(id);
    ts().queueUploadFinished({ id, finishedTime: Date.now(), totalLength: node.size, ...(assetId ? { _id: assetId } : {}) }, counts ? 1 : 0);
    uploadEnv().app().removeUploadTaskControl(id);
    if (row.id !== id) this.finisher.finishFolderSoon(row.id);
  }
}
