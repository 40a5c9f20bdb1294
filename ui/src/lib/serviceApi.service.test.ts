// serviceApi against the project's fake service: identity, envelope and retry counts as the
// service sees them.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell } from '../platform/fakeTransport';
import { setTransport } from '../platform/transport';
import { startFakeService, type RunningService } from '../test/fakeService';
import { createServiceApi, serviceErrorKind } from './serviceApi';

let service: RunningService;
const record = { userId: '10001', orgId: '0', token: 'token-10001-0' };

beforeAll(async () => {
  service = await startFakeService();
  setTransport(new FakeShell());
});
afterAll(() => service.close());
beforeEach(() => service.control('reset'));

const client = () => createServiceApi({ baseURL: service.base, getRecord: async () => record, loadLoginPage: () => {} });
const attempts = async (path: string) => (await service.log()).filter((e) => e.path === path);

describe('serviceApi with the fake service', () => {
  it('unwraps results and reports refusals with their code', async () => {
    const teams = await client().get<{ id: number; name: string }[]>('/velkor-user/org');
    expect(teams.map((t) => t.id)).toEqual([101, 102, 103]);
    expect(teams[1].name).toBe('<img src=x onerror=alert(1)>');
    await service.control('records', { token: record.token, refuse: true });
    await expect(client().get('/velkor-user/user')).rejects.toMatchObject({ code: '401', message: 'sign-in expired' });
    expect(await attempts('/velkor-user/user')).toHaveLength(1);
  });

  it('tries a GET four times through three 503 answers, and a POST once', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await service.control('faults', [
      { method: 'GET', path: '/velkor-user/user', status: 503, times: 3 },
      { method: 'POST', path: '/velkor-user/user/config', status: 503, times: 1 },
    ]);
    const user = await client().get<{ userId: string }>('/velkor-user/user');
    expect(user.userId).toBe('10001');
    const gets = await attempts('/velkor-user/user');
    expect(gets).toHaveLength(4);
    expect(gets.every((g) => g.headers['x-token'] === record.token && g.headers['x-org-id'] === '0')).toBe(true);

    const error = await client().post('/velkor-user/user/config', { lastSpaceId: 5 }).catch((e: unknown) => e);
    expect(serviceErrorKind(error)).toBe('http');
    const posts = await attempts('/velkor-user/user/config');
    expect(posts).toHaveLength(1);
    expect(posts[0].body).toEqual({ lastSpaceId: 5 });
  });
});
