// @vitest-environment node
import { createServer, type IncomingMessage, type Server } from 'node:http';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { commands } from './commands';
import { emit, installEventEntry, listen } from './events';
import { createIpcTransport, invoke, IpcError, JsonText, setTransport } from './transport';

// A stand-in for the shell's test bridge: answers by command name.
let server: Server;
let base = '';
const seen: { name: string; type: string; headers: IncomingMessage['headers']; body: Buffer }[] = [];

beforeAll(async () => {
  server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      const name = decodeURIComponent(req.url!.replace('/ipc/', ''));
      seen.push({ name, type: String(req.headers['content-type']), headers: req.headers, body: Buffer.concat(chunks) });
      const json = (status: number, value: unknown) =>
        res.writeHead(status, { 'Content-Type': 'application/json' }).end(value === undefined ? '' : JSON.stringify(value));
      switch (name) {
        case 'get_task':
          return json(400, { type: 'InvalidInput', message: 'Invalid task ID format' });
        case 'remove_path':
          return json(400, 'Failed to remove file: denied');
        case 'shell.store.get':
          return json(200, { echoed: JSON.parse(Buffer.concat(chunks).toString()) });
        case 'change_tray_lng':
          return json(200, undefined);
        case 'read_file_binary':
          return res.writeHead(200, { 'Content-Type': 'application/octet-stream' }).end(Buffer.from([1, 2, 3]));
        default:
          return json(400, `unknown command: ${name}`);
      }
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const address = server.address();
  base = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}/ipc/`;
  setTransport(createIpcTransport(base, { 'x-tessora-bridge-token': 'run-token' }));
});

afterAll(() => new Promise<void>((r) => server.close(() => r())));

describe('ipc transport', () => {
  it('posts JSON arguments and answers the reply value, empty bodies as null', async () => {
    expect(await invoke('shell.store.get', { file: 'a.json', key: 'k' })).toEqual({ echoed: { file: 'a.json', key: 'k' } });
    expect(await commands.changeTrayLng('en')).toBeNull();
    const call = seen.find((s) => s.name === 'change_tray_lng')!;
    expect(call.type).toBe('application/json');
    expect(call.headers['x-tessora-bridge-token']).toBe('run-token');
    expect(JSON.parse(call.body.toString())).toEqual({ lng: 'en' });
  });

  it('sends an argument encoded ahead of the call as its text, the body JSON.stringify would give', async () => {
    const value = { rows: [{ id: 'a', size: 1 }], name: '数据' };
    expect(await invoke('shell.store.get', { file: 'a.json', key: 'k', value: new JsonText(JSON.stringify(value)), gone: undefined })).toEqual({
      echoed: { file: 'a.json', key: 'k', value },
    });
    expect(seen.at(-1)!.body.toString()).toBe(JSON.stringify({ file: 'a.json', key: 'k', value }));
  });

  it.each(['a.json', 'ab.json'])('sends a large encoded argument as the UTF-8 bytes of its text, pairs of surrogates kept whole across pieces (%s)', async (file) => {
    const large = createIpcTransport(base, {}, { bytesBodiesFrom: 1000 });
    // The two names put the 64 KiB cut between two pairs and inside one.
    const value = { name: '😀'.repeat(40_000), rows: [{ id: 'ü' }] };
    const reply = await large.call('shell.store.get', { kind: 'json', args: { file, key: 'k', value: new JsonText(JSON.stringify(value)) } });
    expect(reply).toEqual({ ok: true, kind: 'json', value: { echoed: { file, key: 'k', value } } });
    expect(seen.at(-1)!.type).toBe('application/json');
    expect(seen.at(-1)!.body.equals(Buffer.from(JSON.stringify({ file, key: 'k', value })))).toBe(true);
  });

  it.each([
    ['get_task', { type: 'InvalidInput', message: 'Invalid task ID format' }, 'Invalid task ID format'],
    ['remove_path', 'Failed to remove file: denied', 'Failed to remove file: denied'],
  ])('turns a 400 reply of %s into IpcError carrying the failure value', async (name, value, text) => {
    const error = await invoke(name, { taskId: 'x', path: '/x' }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(IpcError);
    expect((error as IpcError).value).toEqual(value);
    expect((error as IpcError).message).toContain(text);
  });

  it('sends raw calls with their header arguments and answers bytes', async () => {
    const bytes = await commands.readFileBinary('/tmp/数据 file.bin', 8, 4);
    expect([...bytes]).toEqual([1, 2, 3]);
    const call = seen.find((s) => s.name === 'read_file_binary')!;
    expect(call.type).toBe('application/octet-stream');
    expect(call.headers.path).toBe(encodeURIComponent('/tmp/数据 file.bin'));
    expect(call.headers.offset).toBe('8');
    expect(call.headers.chunk_size).toBe('4');
  });
});

describe('events', () => {
  it('delivers shell events to listeners until they are removed, isolating a failing listener', () => {
    const target = {} as Window;
    installEventEntry(target);
    const got: unknown[] = [];
    const quiet = console.error;
    console.error = () => {};
    const offBad = listen('deep-link://new-url', () => {
      throw new Error('boom');
    });
    const off = listen('deep-link://new-url', (p) => got.push(p));
    target.__tessoraIpc!.emit('deep-link://new-url', ['tessora-sync://show']);
    off();
    offBad();
    emit('deep-link://new-url', ['late']);
    console.error = quiet;
    expect(got).toEqual([['tessora-sync://show']]);
    expect(() => {
      (target as { __tessoraIpc?: unknown }).__tessoraIpc = { emit: () => {} };
    }).toThrow();
  });
});
