import axios from 'axios';
import { describe, expect, it } from 'vitest';
import { FakeShell } from '../platform/fakeTransport';
import type { HttpRequest } from '../platform/shell';
import { setTransport } from '../platform/transport';
import { shellHttpAdapter } from './shellHttpAdapter';

describe('shellHttpAdapter', () => {
  it('ends the shell exchange of a request the page aborts', async () => {
    const shell = new FakeShell();
    const fetched: HttpRequest[] = [];
    const aborted: string[] = [];
    shell.on('shell.http.fetch', (args) => {
      fetched.push(args as unknown as HttpRequest);
      return new Promise(() => {});
    });
    shell.on('shell.http.abort', (args) => (aborted.push(String(args.requestId)), null));
    setTransport(shell);
    const controller = new AbortController();
    const client = axios.create({ adapter: shellHttpAdapter, baseURL: 'http://127.0.0.1:9/api' });
    const pending = client.get('/slow', { signal: controller.signal });
    await new Promise((r) => setTimeout(r, 0));
    expect(fetched).toHaveLength(1);
    controller.abort();
    await expect(pending).rejects.toMatchObject({ code: 'ERR_CANCELED' });
    expect(fetched[0].requestId).toBeTruthy();
    expect(aborted).toEqual([fetched[0].requestId]);
  });

  it('gives every request its own id and aborts nothing that finished', async () => {
    const shell = new FakeShell();
    const ids: string[] = [];
    const aborted: string[] = [];
    shell.on('shell.http.fetch', (args) => {
      ids.push(String((args as unknown as HttpRequest).requestId));
      return { status: 200, statusText: 'OK', headers: {}, body: '{}' };
    });
    shell.on('shell.http.abort', (args) => (aborted.push(String(args.requestId)), null));
    setTransport(shell);
    const controller = new AbortController();
    const client = axios.create({ adapter: shellHttpAdapter, baseURL: 'http://127.0.0.1:9/api' });
    await client.get('/a', { signal: controller.signal });
    await client.get('/b');
    controller.abort();
    expect(new Set(ids).size).toBe(2);
    expect(aborted).toEqual([]);
  });
});
