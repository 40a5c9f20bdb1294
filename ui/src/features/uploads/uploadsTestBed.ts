// Shared set-up of the upload tests, against the in-page core stand-in and the project's fake service.
// Registers the hooks of the calling test file: once, it starts the fake service and wires the upload
// feature to it (a signed-in record, the owner, the permissions, the assets refetch, optionally the
// retry events); before each test it resets the service, puts a fresh FakeShell and FakeCore in place,
// empties the transfer store and the app's upload state, forgets followed and counted tasks and
// silences console.log and console.warn; after all it closes the service. Hands back accessors for
// the service, its API client, the shell and the core of the running test, and the app store.
import { afterAll, beforeAll, beforeEach, vi } from 'vitest';
import { create } from 'zustand';
import { createServiceApi, type ServiceApi } from '../../lib/serviceApi';
import type { SystemStatus } from '../../platform/commands';
import { FakeCore } from '../../platform/fakeCore';
import { FakeShell } from '../../platform/fakeTransport';
import { setTransport } from '../../platform/transport';
import { initialTransferData, transferStore, type UploadOwner } from '../../stores/transferStore';
import { startFakeService, type RunningService } from '../../test/fakeService';
import { setUploadEnv, type UploadEnv } from './env';
import { uploadTaskRunner } from './runner';
import { uploadTaskTracker } from './tracker';
import { createUploadSlice, type UploadSlice } from './uploadSlice';

/** The owner the tests upload as unless they choose another. */
export const testOwner: UploadOwner = { userId: '10001', spaceId: '0' };
const record = { userId: '10001', orgId: '0', token: 'token-10001-0' };

export interface UploadsTestBedOptions {
  /** The owner the feature sees; the file keeps and resets its own when its tests change it. */
  owner?: () => UploadOwner | undefined;
  refetchAssets?: () => void;
  hasUploadFilePermission?: UploadEnv['hasUploadFilePermission'];
  hasUploadFolderPermission?: UploadEnv['hasUploadFolderPermission'];
  /** Hands the tracker's events to the runner's retry handling, as the application does. */
  followRetries?: boolean;
}

export interface UploadsTestBed {
  service: () => RunningService;
  api: () => ServiceApi;
  shell: () => FakeShell;
  core: () => FakeCore;
  app: typeof app;
}

const app = create<UploadSlice & { systemStatus?: Partial<SystemStatus>; setSystemStatus: (s: Partial<SystemStatus>) => void }>()((...a) => ({
  ...createUploadSlice(...a),
  systemStatus: undefined,
  setSystemStatus: (systemStatus) => a[0]({ systemStatus }),
}));

export function uploadsTestBed(options: UploadsTestBedOptions = {}): UploadsTestBed {
  let service: RunningService | undefined;
  let api: ServiceApi | undefined;
  let shell: FakeShell | undefined;
  let core: FakeCore | undefined;

  beforeAll(async () => {
    service = await startFakeService();
    api = createServiceApi({ baseURL: service.base, getRecord: async () => record, loadLoginPage: () => {} });
    setUploadEnv({
      app: () => app.getState(),
      owner: options.owner ?? (() => testOwner),
      service: api,
      refetchAssets: options.refetchAssets ?? vi.fn(),
      hasUploadFilePermission: options.hasUploadFilePermission ?? (async () => true),
      hasUploadFolderPermission: options.hasUploadFolderPermission ?? (async () => true),
    });
    if (options.followRetries) uploadTaskTracker.onEvent((type, data) => uploadTaskRunner.handleRetryEvent(type, data));
  });
  afterAll(() => service?.close());

  beforeEach(async () => {
    await started(service, 'service').control('reset');
    shell = new FakeShell();
    setTransport(shell);
    core = new FakeCore(shell);
    transferStore.setState(initialTransferData());
    app.setState({ uploadProgress: {}, uploadTaskControls: {}, systemStatus: undefined });
    uploadTaskTracker.forgetAll();
    uploadTaskRunner.counted.clear();
    vi.spyOn(console, 'log').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });

  return {
    service: () => started(service, 'service'),
    api: () => started(api, 'api'),
    shell: () => started(shell, 'shell'),
    core: () => started(core, 'core'),
    app,
  };
}

function started<T>(value: T | undefined, what: string): T {
  if (value === undefined) throw new Error(`the test bed's ${what} is used before its hooks ran`);
  return value;
}
