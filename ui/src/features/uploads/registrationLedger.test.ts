// The registration ledger on its own: whatever reports a file's completion, and however often, the
// service is asked once, one record is written and the file is counted once; a file the service listed
// at this start and a row of another account are never registered. A stub service counts the asks.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { TaskInfo } from '../../platform/commands';
import { initialTransferData, transferStore, type UploadOwner, type UploadTaskNode } from '../../stores/transferStore';
import { setUploadEnv } from './env';
import { FolderRowFinisher } from './folderFinish';
import { OutcomeCounts } from './outcomeCounts';
import { RegistrationGate } from './registrationGate';
import { FOREIGN_ROW_ERROR, RegistrationLedger } from './registrationLedger';
import { WalkPace } from './walkPace';

const me: UploadOwner = { userId: '10001', spaceId: '0' };
let owner: UploadOwner | undefined = me;
let lists = 'space-0.json';
let asked = 0;
const post = vi.fn(async (path: string) => {
  if (path !== '/velkor-material/upload-batch') throw new Error(`unexpected ${path}`);
  asked += 1;
  return [{ id: `asset-${asked}` }];
});
setUploadEnv({
  app: () => ({ removeUploadTaskControl: () => {} }) as never,
  owner: () => owner,
  service: { post: post as never, get: async () => [] as never },
  refetchAssets: () => {},
  hasUploadFilePermission: async () => true,
  hasUploadFolderPermission: async () => true,
});

const file = (id: string): UploadTaskNode => ({ id, name: `${id}.txt`, type: 'file', path: `/in/${id}.txt`, size: 10, extension: 'txt', taskId: `task-${id}` });
const folder = (id: string, children: UploadTaskNode[]): UploadTaskNode => ({ id, name: id, type: 'folder', path: `/in/${id}`, size: 10 * children.length, children, owner: me });
const task = (id: string) => ({ id: `task-${id}`, remote_path: `objects/${id}.txt` }) as TaskInfo;
const s = () => transferStore.getState();
// Registrations' records are written in batches: a look at the lists writes those gathered first.
const recordsOf = (id: string) => {
  s().flushUploadFinished();
  return s().uploadFinishedInfos.filter((f) => f.id === id);
};
const completed = () => {
  s().flushUploadFinished();
  return s().completedUploadTaskNum;
};

let ledger: RegistrationLedger;
let gate: RegistrationGate;
beforeEach(() => {
  asked = 0;
  owner = me;
  lists = 'space-0.json';
  gate = new RegistrationGate(() => lists);
  ledger = new RegistrationLedger(new OutcomeCounts(new WalkPace()), new FolderRowFinisher(), gate);
  transferStore.setState({ ...initialTransferData(), uploadTasks: [folder('d', [file('a'), file('b')]), { ...file('single'), owner: me }], totalUploadTasks: 2 });
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

const until = async (check: () => boolean, what: string) => {
  const end = Date.now() + 10_000;
  while (!check()) {
    if (Date.now() > end) throw new Error(`${what} not reached`);
    await new Promise((r) => setTimeout(r, 10));
  }
};

describe('registered exactly once', () => {
  it.each([
    ['a folder file', 1, 'a'],
    ['a single-file row (in no batch count)', 0, 'single'],
  ])('%s reported three times, two at once and one after its record: asked once, one record, counted %i', async (_, counted, id) => {
    await Promise.all([ledger.handleUploadSuccess({ id, task: task(id) }), ledger.handleUploadSuccess({ id, task: task(id) })]);
    await ledger.handleUploadSuccess({ id, task: task(id) });
    expect(asked).toBe(1);
    expect(recordsOf(id)).toEqual([expect.objectContaining({ id, _id: 'asset-1' })]);
    expect(completed()).toBe(counted);
    expect(ledger.registering.size).toBe(0);
  });

  it('a folder row is finished once its last file is registered', async () => {
    await ledger.handleUploadSuccess({ id: 'a', task: task('a') });
    expect(recordsOf('d')).toEqual([]);
    await ledger.handleUploadSuccess({ id: 'b', task: task('b') });
    await until(() => recordsOf('d').length === 1, 'the folder row finished');
    expect(completed()).toBe(2);
  });

  it('a file the service listed at this start is recorded from the listing, never asked again', async () => {
    ledger.expectListed(new Set(['a', 'b']), Promise.resolve(new Map([['a', 'asset-listed']])));
    await ledger.handleUploadSuccess({ id: 'a', task: task('a') });
    await ledger.handleUploadSuccess({ id: 'a', task: task('a') });
    expect(asked).toBe(0);
    expect(recordsOf('a')).toEqual([expect.objectContaining({ _id: 'asset-listed' })]);
    // Looked for and not listed: registered as usual.
    await ledger.handleUploadSuccess({ id: 'b', task: task('b') });
    expect(asked).toBe(1);
    expect(completed()).toBe(2);
  });

  it('a row of another account is refused once: a failure record, counted, nothing asked', async () => {
    owner = { userId: '10002', spaceId: '0' };
    await ledger.handleUploadSuccess({ id: 'a', task: task('a') });
    expect(asked).toBe(0);
    expect(s().uploadError).toEqual([{ id: 'a', message: FOREIGN_ROW_ERROR }]);
    expect(completed()).toBe(1);
  });

  it('a completion during a space switch is registered into its own lists when they are shown again', async () => {
    await ledger.closeRegistrations();
    const done = ledger.handleUploadSuccess({ id: 'a', task: task('a') });
    // The switch shows another space's lists, which do not hold the row.
    const kept = s().uploadTasks;
    lists = 'space-1.json';
    transferStore.setState({ ...initialTransferData() });
    ledger.openRegistrations();
    await done;
    expect(asked).toBe(0);
    // Back: the parked registration is made, once.
    await ledger.closeRegistrations();
    lists = 'space-0.json';
    transferStore.setState({ ...initialTransferData(), uploadTasks: kept });
    ledger.openRegistrations();
    await until(() => recordsOf('a').length === 1, 'registered in its own lists');
    expect(asked).toBe(1);
  });
});
