import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeFailure, FakeShell } from '../platform/fakeTransport';
import type { HttpRequest } from '../platform/shell';
import { setTransport } from '../platform/transport';
import { createServiceApi, serviceErrorKind, ServiceRefusal } from './serviceApi';
import { SETTINGS_FILE, SettingsStore, type SignInRecord } from './settingsStore';

type Reply = { status: number; body?: unknown; headers?: Record<string, string>; delayMs?: number } | 'drop' | 'hang';

interface Attempt {
  at: number;
  request: HttpRequest;
}

// A shell whose HTTP operation answers from a script, one entry per attempt (the last repeats).
function scriptedShell(script: Reply[]) {
  const attempts: Attempt[] = [];
  const shell = new FakeShell();
  shell.on('shell.http.fetch', async (args) => {
    const request = args as unknown as HttpRequest;
    attempts.push({ at: Date.now(), request });
    const reply = script[Math.min(attempts.length - 1, script.length - 1)];
    if (reply === 'drop') throw new FakeFailure({ kind: 'network', message: 'connection reset' });
    if (reply === 'hang') return new Promise(() => {});
    if (reply.delayMs) await new Promise((r) => setTimeout(r, reply.delayMs));
    return {
      status: reply.status,
      statusText: '',
      headers: { 'content-type': 'application/json', ...reply.headers },
      body: JSON.stringify(reply.body ?? { code: '0', result: null }),
    };
  });
  setTransport(shell);
  return { shell, attempts };
}

const record: SignInRecord = { userId: 'u-1', orgId: '0', token: 'tok-SECRET-1' };

function api(rec: SignInRecord | null = record) {
  const loadLoginPage = vi.fn();
  return { client: createServiceApi({ baseURL: 'http://127.0.0.1:9/api', getRecord: async () => rec ?? undefined, loadLoginPage }), loadLoginPage };
}

// Runs the call to its end on the fake clock and answers its outcome.
async function settle<T>(promise: Promise<T>): Promise<{ value?: T; error?: unknown; at: number }> {
  const outcome = promise.then(
    (value) => ({ value, at: Date.now() }),
    (error: unknown) => ({ error, at: Date.now() }),
  );
  await vi.runAllTimersAsync();
  return outcome;
}

const gaps = (attempts: Attempt[]) => attempts.slice(1).map((a, i) => a.at - attempts[i].at);

describe('serviceApi envelope', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    [{ code: '0', result: [1] }, [1]],
    [{ code: 'success', result: true }, true],
    [{ code: '0' }, undefined],
  ])('a 2xx reply %j gives its result', async (body, expected) => {
    const { attempts } = scriptedShell([{ status: 200, body }]);
    const { value } = await settle(api().client.get('/velkor-user/user'));
    expect(value).toEqual(expected);
    expect(attempts).toHaveLength(1);
  });

  it.each([
    [{ code: 0, result: [1] }, 0, 'refused with code 0'],
    [{ code: 'E401', message: 'token expired' }, 'E401', 'token expired'],
    [{ message: 'no code' }, undefined, 'no code'],
  ])('a 2xx reply %j is a refusal after one attempt', async (body, code, message) => {
    const { attempts } = scriptedShell([{ status: 200, body }]);
    const { error } = await settle(api().client.get('/velkor-user/org'));
    expect(error).toBeInstanceOf(ServiceRefusal);
    expect(error).toMatchObject({ code, message });
    expect(serviceErrorKind(error)).toBe('refusal');
    expect(attempts).toHaveLength(1);
  });
});

describe('serviceApi retries', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('retries a GET answered 503 three times with growing waits, then fails with the status', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { attempts } = scriptedShell([{ status: 503 }]);
    const { error } = await settle(api().client.get('/velkor-user/user'));
    expect(attempts).toHaveLength(4);
    const [first, second, third] = gaps(attempts);
    expect(first).toBeGreaterThanOrEqual(200);
    expect(first).toBeLessThanOrEqual(240);
    expect(second).toBeGreaterThanOrEqual(400);
    expect(second).toBeLessThanOrEqual(480);
    expect(third).toBeGreaterThanOrEqual(800);
    expect(third).toBeLessThanOrEqual(960);
    expect(serviceErrorKind(error)).toBe('http');
    expect(errors.mock.calls.some((c) => c[0] === 'onMaxRetryTimesExceeded')).toBe(true);
    // Console lines name the failure, never the identity headers.
    expect(JSON.stringify(errors.mock.calls)).not.toContain('tok-SECRET');
  });

  it('gives the result when a GET succeeds after dropped connections', async () => {
    const { attempts } = scriptedShell(['drop', 'drop', 'drop', { status: 200, body: { code: '0', result: 'ok' } }]);
    const { value } = await settle(api().client.get('/velkor-material/folders/1'));
    expect(value).toBe('ok');
    expect(attempts).toHaveLength(4);
  });

  it.each([
    ['POST', 503, 1],
    ['POST', 429, 1],
    ['GET', 404, 1],
    ['GET', 500, 4],
    ['GET', 429, 4],
  ])('a %s answered %d is tried %d time(s)', async (method, status, tries) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { attempts } = scriptedShell([{ status }]);
    const { client } = api();
    const call = method === 'GET' ? client.get('/velkor-user/org') : client.post('/velkor-user/user/config', { lastSpaceId: 1 });
    const { error } = await settle(call);
    expect(serviceErrorKind(error)).toBe('http');
    expect(attempts).toHaveLength(tries);
  });

  it('retries a POST whose connection dropped', async () => {
    const { attempts } = scriptedShell(['drop', { status: 200, body: { code: '0', result: { id: 9 } } }]);
    const { value } = await settle(api().client.post('/velkor-material/folders', { parentId: 0, name: 'a' }));
    expect(value).toEqual({ id: 9 });
    expect(attempts).toHaveLength(2);
  });

  it('waits at least the retry-after seconds of a 429', async () => {
    const { attempts } = scriptedShell([
      { status: 429, headers: { 'retry-after': '2' } },
      { status: 200, body: { code: '0', result: 1 } },
    ]);
    const { value } = await settle(api().client.get('/velkor-user/org'));
    expect(value).toBe(1);
    expect(gaps(attempts)[0]).toBeGreaterThanOrEqual(2000);
    expect(gaps(attempts)[0]).toBeLessThanOrEqual(2400);
  });

  it('ends a call that gets no answer at the 30 s budget without retrying', async () => {
    const { attempts } = scriptedShell(['hang']);
    const start = Date.now();
    const { error, at } = await settle(api().client.get('/velkor-user/user'));
    expect(serviceErrorKind(error)).toBe('timeout');
    expect(at - start).toBe(30_000);
    expect(attempts).toHaveLength(1);
  });

  it('shares the 30 s budget between all attempts and waits', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { attempts } = scriptedShell([{ status: 503, delayMs: 12_000 }]);
    const start = Date.now();
    const { error, at } = await settle(api().client.get('/velkor-user/user'));
    // 12 s + wait + 12 s + wait leaves under 6 s for the third attempt, which then times out.
    expect(attempts).toHaveLength(3);
    expect(serviceErrorKind(error)).toBe('timeout');
    expect(at - start).toBeLessThanOrEqual(30_000);
  });
});

describe('serviceApi identity', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('sends the identity headers, and Content-Type only with a body', async () => {
    const { attempts } = scriptedShell([{ status: 200 }]);
    const { client } = api();
    await settle(client.get('velkor-user/org/members/u-1'));
    await settle(client.post('/velkor-material/folderMember/hasAuth', { folderId: 0, authType: 'UPLOAD' }));
    const [get, post] = attempts.map((a) => a.request);
    expect(get.url).toBe('http://127.0.0.1:9/api/velkor-user/org/members/u-1');
    expect(get.method).toBe('GET');
    expect(get.headers).toMatchObject({ 'x-user-id': 'u-1', 'x-org-id': '0', 'x-token': 'tok-SECRET-1' });
    expect(Object.keys(get.headers).map((h) => h.toLowerCase())).not.toContain('content-type');
    expect(get.body).toBeNull();
    expect(post.headers['Content-Type']).toBe('application/json');
    expect(JSON.parse(post.body ?? '')).toEqual({ folderId: 0, authType: 'UPLOAD' });
  });

  it('without a sign-in record sends no identity headers and loads the login page', async () => {
    const { attempts } = scriptedShell([{ status: 200 }]);
    const { client, loadLoginPage } = api(null);
    await settle(client.get('/velkor-user/user', { pageNo: 1 }));
    expect(loadLoginPage).toHaveBeenCalled();
    const names = Object.keys(attempts[0].request.headers).map((h) => h.toLowerCase());
    expect(names.filter((n) => n.startsWith('x-'))).toEqual([]);
    expect(attempts[0].request.url).toBe('http://127.0.0.1:9/api/velkor-user/user?pageNo=1');
  });

  it('reads the stored record for every call, so a space change reaches the next call', async () => {
    const { shell, attempts } = scriptedShell([{ status: 200 }]);
    shell.stores.set(SETTINGS_FILE, new Map());
    SettingsStore.resetForTests();
    const settings = await SettingsStore.getInstance();
    await settings.setRequestToken(record);
    const client = createServiceApi({ baseURL: 'http://127.0.0.1:9' });
    await settle(client.get('/velkor-user/org'));
    await settings.updatelastSpaceId(5);
    await settle(client.get('/velkor-user/org'));
    expect(attempts.map((a) => a.request.headers['x-org-id'])).toEqual(['0', '5']);
    expect(attempts[1].request.headers['x-token']).toBe('tok-SECRET-1');
  });
});
