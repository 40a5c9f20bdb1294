// Status records, safe names and the engine framing.
import type { Observable } from 'rxjs';
import { describe, expect, it, vi } from 'vitest';
import { Aria2DownloadManager } from './engine/aria2DownloadManager';
import { Aria2WebSocketClient, type SocketMaker } from './engine/aria2WebSocketClient';
import { formatDownloadStatus } from './engine/status';
import { byteLength, finalNames, sanitizeFileName } from './flow/safeNames';

describe('formatDownloadStatus', () => {
  it.each([
    ['no value', undefined, { gid: '', status: 'removed', progress: 0, totalLength: 0, completedLength: 0, downloadSpeed: 0, errorMessage: undefined }],
    ['a multicall fault', { code: 1, message: 'GID 9 is not found' }, { gid: '', status: 'removed', progress: 0, errorMessage: 'GID 9 is not found' }],
    ['size not known yet', { gid: 'a', status: 'active', totalLength: '0', completedLength: '0', downloadSpeed: '0' }, { gid: 'a', progress: 0, totalLength: 0 }],
    ['a third', { gid: 'b', status: 'active', totalLength: '3', completedLength: '1', downloadSpeed: '12' }, { progress: 33.33, downloadSpeed: 12 }],
    ['more than the total', { gid: 'c', status: 'complete', totalLength: '10', completedLength: '11' }, { progress: 100 }],
    ['texts that are not numbers', { gid: 'd', status: 'error', totalLength: 'x', completedLength: '7kb', errorMessage: 'boom' }, { totalLength: 0, completedLength: 7, progress: 0, errorMessage: 'boom' }],
  ])('%s', (_, input, expected) => {
    expect(formatDownloadStatus(input)).toMatchObject(expected);
  });
});

describe('sanitizeFileName', () => {
  const long = 'x'.repeat(246) + '.png';
  it.each([
    ['', 'untitled'],
    [' . . ', 'untitled'],
    ['con.txt', '_con.txt'],
    ['LPT9', '_LPT9'],
    ['COM10.txt', 'COM10.txt'],
    ['a/b', 'a_b'],
    ['.env', 'env'],
    ['..', 'untitled'],
    ['../x', '_x'],
    ['a/../../b', 'a_.._.._b'],
    ['a<b>c:d"e|f?g*h\\i', 'a_b_c_d_e_f_g_h_i'],
    ['tab\there\u0000nul\u007f', 'tab_here_nul_'],
    ['  many   spaces\n\nhere  ', 'many spaces__here'],
    ['tabs\u00a0and  nbsp', 'tabs and nbsp'],
    [long, 'x'.repeat(196) + '.png'],
    ['y'.repeat(250), 'y'.repeat(200)],
  ])('%j → %j', (input, expected) => {
    expect(sanitizeFileName(input)).toBe(expected);
  });

  it.each([
    ['CJK stem', '设'.repeat(199) + '.jpg'],
    ['emoji stem', '😀'.repeat(150) + '.png'],
    ['no extension', '设'.repeat(200)],
  ])('fits 255 bytes without splitting a character: %s', (_, name) => {
    const out = sanitizeFileName(name);
    expect(byteLength(out)).toBeLessThanOrEqual(255);
    expect(out).not.toMatch(/\uFFFD|[\ud800-\udbff]$/);
    expect(new TextDecoder().decode(new TextEncoder().encode(out))).toBe(out);
    if (name.includes('.')) expect(out.endsWith(name.slice(name.lastIndexOf('.')))).toBe(true);
  });
});

describe('finalNames', () => {
  const none = async () => false;
  it.each([
    ['repeats within one call', [['a', 'jpg'], ['a', 'jpg'], ['a', 'jpg'], ['a', '']], [], ['a.jpg', 'a(1).jpg', 'a(2).jpg', 'a']],
    ['files on disk are skipped', [['a', 'jpg'], ['a', 'jpg']], ['a.jpg', 'a(1).jpg'], ['a(2).jpg', 'a(3).jpg']],
    ['reserved characters in the extension', [['r', 'p/g']], [], ['r.p_g']],
  ])('%s', async (_, items, onDisk, expected) => {
    const taken = async (n: string) => (onDisk as string[]).includes(n);
    expect(await finalNames((items as string[][]).map(([name, extension]) => ({ name, extension })), taken)).toEqual(expected);
  });

  it('keeps room for the control file and for the number within 255 bytes', async () => {
    const name = sanitizeFileName('设'.repeat(199) + '.jpg').replace(/\.jpg$/, '');
    const [first, second] = await finalNames([{ name, extension: 'jpg' }, { name, extension: 'jpg' }], none);
    for (const n of [first, second]) expect(byteLength(n + '.aria2')).toBeLessThanOrEqual(255);
    expect(second.endsWith('(1).jpg')).toBe(true);
  });
});

class FakeSocket {
  static made: FakeSocket[] = [];
  readyState = 1;
  sent: string[] = [];
  onopen?: () => void;
  onmessage?: (e: { data: string }) => void;
  onclose?: (e: { code: number; reason: string }) => void;
  onerror?: () => void;
  constructor(readonly url: string) {
    FakeSocket.made.push(this);
  }
  send(text: string) {
    this.sent.push(text);
  }
  close() {
    this.readyState = 3;
  }
  reply(value: unknown) {
    this.onmessage?.({ data: JSON.stringify(value) });
  }
}
const maker: SocketMaker = (url) => new FakeSocket(url) as unknown as WebSocket;

describe('Aria2WebSocketClient framing', () => {
  it('puts the secret first in every call and in every nested call, never in the multicall itself', async () => {
    FakeSocket.made = [];
    const client = new Aria2WebSocketClient('ws://127.0.0.1:1/jsonrpc', 's3cret', maker);
    client.connect();
    const ws = FakeSocket.made[0];
    client.sendRequest('aria2.pause', ['g1']);
    const waiting = client.sendRequestWithCallback('aria2.tellStatus', ['g1', ['gid']]);
    const batch = client.multicall([
      { methodName: 'aria2.unpause', params: ['g1'] },
      { methodName: 'aria2.getGlobalStat', params: [] },
    ]);
    const frames = ws.sent.map((t) => JSON.parse(t));
    expect(ws.sent[0]).toBe('{"jsonrpc":"2.0","id":"0","method":"aria2.pause","params":["token:s3cret","g1"]}');
    expect(frames[1]).toEqual({ jsonrpc: '2.0', id: '1', method: 'aria2.tellStatus', params: ['token:s3cret', 'g1', ['gid']] });
    expect(frames[2]).toEqual({
      jsonrpc: '2.0',
      id: '2',
      method: 'system.multicall',
      params: [[{ methodName: 'aria2.unpause', params: ['token:s3cret', 'g1'] }, { methodName: 'aria2.getGlobalStat', params: ['token:s3cret'] }]],
    });
    ws.reply({ id: '2', result: [['OK'], { code: 1, message: 'no' }] });
    ws.reply({ id: '1', error: { code: 1, message: 'x' } });
    await expect(batch).resolves.toEqual([['OK'], { code: 1, message: 'no' }]);
    await expect(waiting).resolves.toBeUndefined();
  });

  it('fails without a socket, times out, drops late replies and reconnects after an unexpected close', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'log').mockImplementation(() => {});
    FakeSocket.made = [];
    const client = new Aria2WebSocketClient('ws://127.0.0.1:1/jsonrpc', 's', maker);
    expect(() => client.sendRequest('aria2.pauseAll')).toThrow('WebSocket not connected');
    await expect(client.multicall([])).rejects.toThrow('WebSocket not initialized');
    client.connect();
    const single = client.sendRequestWithCallback('aria2.getGlobalStat');
    const batch = client.multicall([{ methodName: 'aria2.tellActive', params: [] }]);
    vi.advanceTimersByTime(5000);
    await expect(single).rejects.toThrow('WebSocket request timeout');
    vi.advanceTimersByTime(25000);
    await expect(batch).rejects.toThrow('WebSocket request timeout');
    FakeSocket.made[0].reply({ id: '0', result: {} });

    FakeSocket.made[0].onclose?.({ code: 1000, reason: '' });
    vi.advanceTimersByTime(2000);
    expect(FakeSocket.made).toHaveLength(1);
    client.disconnect();
    FakeSocket.made[0].onclose?.({ code: 1005, reason: '' });
    vi.advanceTimersByTime(1999);
    expect(FakeSocket.made).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(FakeSocket.made.map((s) => s.url)).toEqual(['ws://127.0.0.1:1/jsonrpc', 'ws://127.0.0.1:1/jsonrpc']);
    vi.useRealTimers();
  });
});

describe('Aria2WebSocketClient across a lost socket', () => {
  it('refuses sends on a closed socket not yet replaced, and tells every open and close', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'log').mockImplementation(() => {});
    FakeSocket.made = [];
    const client = new Aria2WebSocketClient('ws://127.0.0.1:1/jsonrpc', 's', maker);
    const told: string[] = [];
    client.opened$.subscribe(() => told.push('open'));
    client.closed$.subscribe(() => told.push('close'));
    client.connect();
    FakeSocket.made[0].onopen?.();
    // The engine's side went: the socket is closed, the client has not replaced it yet.
    FakeSocket.made[0].close();
    FakeSocket.made[0].onclose?.({ code: 1006, reason: '' });
    expect(() => client.sendRequest('aria2.pause', ['g1'])).toThrow('WebSocket not connected');
    await expect(client.sendRequestWithCallback('aria2.tellStatus', ['g1'])).rejects.toThrow('WebSocket not connected');
    await expect(client.multicall([{ methodName: 'aria2.forceRemove', params: ['g1'] }])).rejects.toThrow('WebSocket not connected');
    expect(FakeSocket.made[0].sent).toEqual([]);
    vi.advanceTimersByTime(2000);
    FakeSocket.made[1].onopen?.();
    client.sendRequest('aria2.pause', ['g1']);
    expect(FakeSocket.made[1].sent).toHaveLength(1);
    expect(told).toEqual(['open', 'close', 'open']);
    vi.useRealTimers();
  });
});

describe('polling streams', () => {
  const streams: [string, (m: Aria2DownloadManager) => Observable<unknown>][] = [
    ['one row', (m) => m.getProgress$('g1', 500)],
    ['a folder aggregate', (m) => m.batchGetProgress$(['g1', 'g2'], 500)],
    ['the active gids', (m) => m.getActiveGids$(500)],
  ];
  it.each(streams)('%s: one timer for all subscribers, dropped with the last, made anew for the next', (_, stream) => {
    vi.useFakeTimers();
    FakeSocket.made = [];
    const m = new Aria2DownloadManager('ws://127.0.0.1:1/jsonrpc', 's', maker);
    m.connect();
    const ws = FakeSocket.made[0];
    const a = stream(m).subscribe();
    const b = stream(m).subscribe();
    expect(m.pollingStreamCount).toBe(1);
    vi.advanceTimersByTime(500);
    expect(ws.sent).toHaveLength(1);
    a.unsubscribe();
    expect(m.pollingStreamCount).toBe(1);
    b.unsubscribe();
    expect(m.pollingStreamCount).toBe(0);
    vi.advanceTimersByTime(2000);
    expect(ws.sent).toHaveLength(1);
    const c = stream(m).subscribe();
    expect(m.pollingStreamCount).toBe(1);
    vi.advanceTimersByTime(500);
    expect(ws.sent).toHaveLength(2);
    c.unsubscribe();
    expect(m.pollingStreamCount).toBe(0);
    vi.useRealTimers();
  });

  it('a subscriber joining a running poll gets its latest answer at once, though the next ones are equal', async () => {
    vi.useFakeTimers();
    FakeSocket.made = [];
    const m = new Aria2DownloadManager('ws://127.0.0.1:1/jsonrpc', 's', maker);
    m.connect();
    const ws = FakeSocket.made[0];
    const first: unknown[] = [];
    const a = m.batchGetProgress$(['g1'], 500).subscribe((v) => first.push(v));
    await vi.advanceTimersByTimeAsync(500);
    const stalled = [{ gid: 'g1', status: 'active', totalLength: '10', completedLength: '0', downloadSpeed: '0' }];
    ws.reply({ id: '0', result: [stalled] });
    await vi.advanceTimersByTimeAsync(0);
    expect(first).toHaveLength(1);
    // A stalled download answers the same every tick: the one who joins still gets an answer.
    const joined: unknown[] = [];
    const b = m.batchGetProgress$(['g1'], 500).subscribe((v) => joined.push(v));
    expect(joined).toEqual(first);
    a.unsubscribe();
    b.unsubscribe();
    vi.useRealTimers();
  });
});
