// `UploadTaskRunner`: the one handle the launcher, the actions, the restore and the poll hold on the road
// of a file, from the walk that makes its task to its registration. It wires the modules that own each
// step and passes each call on to its owner; it holds no state and no logic of its own:
//   walk.ts (a tree into tasks) → walkPace.ts (slices, id writes) → walkHolds.ts (Pause, Cancel of walks)
//   → taskCreation.ts (one task, one cloud folder) → registrationLedger.ts (registered exactly once) or
//   taskOutcomes.ts (failures) → outcomeCounts.ts (the batch counters) → folderFinish.ts (a finished row);
//   adoption.ts takes over tasks and walks after a restart.
import type { TaskInfo } from '../../platform/commands';
import type { UploadTaskNode } from '../../stores/transferStore';
import { WalkAdoption } from './adoption';
import { FolderRowFinisher } from './folderFinish';
import type { UploadFileItem } from './keys';
import { OutcomeCounts, type RunOptions } from './outcomeCounts';
import { RegistrationGate } from './registrationGate';
import { RegistrationLedger } from './registrationLedger';
import { TaskCreation } from './taskCreation';
import { TaskOutcomes } from './taskOutcomes';
import { uploadTaskTracker, type TaskCallbacks, type UploadTaskTracker } from './tracker';
import { UploadWalk } from './walk';
import { WalkHolds } from './walkHolds';
import { WalkPace } from './walkPace';

export class UploadTaskRunner {
  readonly writes = new WalkPace();
  readonly holds = new WalkHolds(this.writes);
  readonly counts = new OutcomeCounts(this.writes);
  readonly ledger: RegistrationLedger;
  readonly outcomes: TaskOutcomes;
  readonly creation: TaskCreation;
  readonly walk: UploadWalk;
  readonly adoption: WalkAdoption;

  constructor(tracker: UploadTaskTracker = uploadTaskTracker, gate = new RegistrationGate()) {
    this.ledger = new RegistrationLedger(this.counts, new FolderRowFinisher(), gate);
    this.outcomes = new TaskOutcomes(this.ledger, this.counts, this.holds);
    this.creation = new TaskCreation(tracker, this.holds, this.writes, this.ledger, this.outcomes);
    this.walk = new UploadWalk(this.holds, this.writes, this.creation);
    this.adoption = new WalkAdoption(this.holds, this.writes, this.creation, this.outcomes);
  }

  // walkPace.ts
  flush = (): void => this.writes.flush();
  flushSoon = (): void => this.writes.flushSoon();

  // walkHolds.ts
  cancel = (nodes: UploadTaskNode[]): void => this.holds.cancel(nodes);
  forget = (node: UploadTaskNode): void => this.holds.forget(node);
  startWalk = (rowId: string): void => this.holds.startWalk(rowId);
  isWalking = (rowId: string): boolean => this.holds.isWalking(rowId);
  hold = (id: string): void => this.holds.hold(id);
  release = (id: string): void => this.holds.release(id);
  releaseAll = (): void => this.holds.releaseAll();
  isHeld = (id: string): boolean => this.holds.isHeld(id);
  pauseNew = (taskId: string): Promise<void> => this.holds.pauseNew(taskId);
  deferWhileHeld = (id: string, work: () => void): boolean => this.holds.deferWhileHeld(id, work);

  // outcomeCounts.ts
  get counted(): Set<string> {
    return this.counts.counted;
  }
  get inBatch(): Set<string> {
    return this.counts.inBatch;
  }
  endBatch = (): void => this.counts.endBatch();
  wasCounted = (id: string, finished: Set<string>, errors: Set<string>): boolean => this.counts.wasCounted(id, finished, errors);
  markRetried = (ids: Iterable<string>): void => this.counts.markRetried(ids);

  // taskCreation.ts, walk.ts
  uploadFile = (item: UploadFileItem, parentId?: string, options?: RunOptions, rowId?: string, batched?: boolean): Promise<string | undefined> =>
    this.creation.uploadFile(item, parentId, options, rowId, batched);
  createFolder = (parentId: string, node: { id: string; name: string; hasChildren: boolean }, rowId?: string): Promise<string> =>
    this.creation.createFolder(parentId, node, rowId);
  uploadDirByFileTree = (node: UploadTaskNode, parentId: string): Promise<void> => this.walk.uploadDirByFileTree(node, parentId);
  uploadUnstarted = (file: UploadTaskNode): Promise<void> => this.walk.uploadUnstarted(file);

  // registrationLedger.ts
  get registering(): Set<string> {
    return this.ledger.registering;
  }
  get detached(): RegistrationLedger['detached'] {
    return this.ledger.detached;
  }
  handleUploadSuccess = (args: { id: string; options?: RunOptions; task?: TaskInfo }): Promise<void> => this.ledger.handleUploadSuccess(args);
  closeRegistrations = (): Promise<void> => this.ledger.closeRegistrations();
  openRegistrations = (): void => this.ledger.openRegistrations();
  expectListed = (ids: ReadonlySet<string>, found: Promise<Map<string, string | undefined>>): void => this.ledger.expectListed(ids, found);

  // taskOutcomes.ts
  handleUploadError = (args: { id: string; options?: RunOptions; error: string }): void => this.outcomes.handleUploadError(args);
  handleRetryEvent = (type: string, data: Record<string, unknown>): void => this.outcomes.handleRetryEvent(type, data);
  callbacksFor = (id: string, options?: RunOptions): TaskCallbacks => this.outcomes.callbacksFor(id, options);
  failEntries = (entries: { id: string; error: string }[]): void => this.outcomes.failEntries(entries);
  failUnstarted = (nodes: UploadTaskNode[], message: string, count: boolean): number => this.outcomes.failUnstarted(nodes, message, count);

  // adoption.ts
  adoptTasks = (taskIds: Map<string, string>): void => this.adoption.adoptTasks(taskIds);
  continueWalk = (row: UploadTaskNode, files: ReadonlySet<string>, upload: boolean): Promise<void> => this.adoption.continueWalk(row, files, upload);
}

export const uploadTaskRunner = new UploadTaskRunner();
