'use strict';
// The proxy against a plain loopback origin: forwarding, rules by query and count, and the request log.
const test = require('node:test');
const assert = require('node:assert');
const http = require('node:http');
const path = require('node:path');
const { startPeer, request, control } = require('../../common/peer.js');

async function withProxy(fn) {
  const origin = http.createServer((req, res) => setTimeout(() => { res.writeHead(200, { etag: '"e"' }); res.end(`origin ${req.method} ${req.url}`); }, 20));
  await new Promise((r) => origin.listen(0, '127.0.0.1', r));
  const proxy = await startPeer(path.join(__dirname, '..', 'server.js'));
  try {
    await control(proxy.port, 'POST', '/__control/target', { url: `http://127.0.0.1:${origin.address().port}` });
    await fn(proxy.port);
  } finally {
    proxy.stop();
    origin.close();
  }
}

test('forwards requests unchanged and logs them', () => withProxy(async (port) => {
  const reply = await request(port, 'PUT', '/b/k?partNumber=1&uploadId=u', { body: 'x' });
  assert.strictEqual(reply.status, 200);
  assert.strictEqual(reply.body.toString(), 'origin PUT /b/k?partNumber=1&uploadId=u');
  const { requests } = await control(port, 'GET', '/__control/log');
  assert.strictEqual(requests.length, 1);
  assert.deepStrictEqual(requests[0].query, { partNumber: '1', uploadId: 'u' });
  assert.ok(requests[0].end >= requests[0].start);
}));

test('rules pick by method, query value and count', () => withProxy(async (port) => {
  await control(port, 'POST', '/__control/rules', { rules: [
    { method: 'PUT', query: { partNumber: '2' }, times: 1, action: 'status', status: 500 },
    { method: 'POST', query: { uploads: true }, action: 'reset' },
  ] });
  assert.strictEqual((await request(port, 'PUT', '/b/k?partNumber=1&uploadId=u')).status, 200);
  const injected = await request(port, 'PUT', '/b/k?partNumber=2&uploadId=u');
  assert.strictEqual(injected.status, 500);
  assert.match(injected.body.toString(), /<Code>InternalError<\/Code>/);
  assert.strictEqual((await request(port, 'PUT', '/b/k?partNumber=2&uploadId=u')).status, 200);
  await assert.rejects(request(port, 'POST', '/b/k?uploads'));
}));

test('counts requests in flight and drops replies after forwarding', () => withProxy(async (port) => {
  await control(port, 'POST', '/__control/rules', { rules: [
    { method: 'GET', times: 3, action: 'hold', count: 3 },
    { method: 'DELETE', action: 'drop' },
  ] });
  await Promise.all([1, 2, 3].map((n) => request(port, 'GET', `/o${n}`)));
  await assert.rejects(request(port, 'DELETE', '/o'));
  const log = await control(port, 'GET', '/__control/log');
  assert.strictEqual(log.maxInFlight, 3);
  const dropped = log.requests.find((r) => r.method === 'DELETE');
  assert.strictEqual(dropped.status, 200);  // the origin did handle it
}));

// Polls the log until `done(log)` holds; fails after 30 s instead of hanging.
async function waitForLog(port, done) {
  const end = Date.now() + 30000;
  for (;;) {
    const log = await control(port, 'GET', '/__control/log');
    if (done(log)) return log;
    if (Date.now() > end) assert.fail(`the log never got there: ${JSON.stringify(log)}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

test('hold lets a group go on only when it is full, then lets later requests pass', () => withProxy(async (port) => {
  await control(port, 'POST', '/__control/rules', { rules: [{ method: 'PUT', times: 3, action: 'hold', count: 3 }] });
  const first = [1, 2].map((n) => request(port, 'PUT', `/b/k?partNumber=${n}&uploadId=u`));
  await waitForLog(port, (log) => log.requests.length === 2);
  // A request that is not held goes through the origin meanwhile; the held ones are still waiting.
  assert.strictEqual((await request(port, 'GET', '/o')).status, 200);
  const early = await control(port, 'GET', '/__control/log');
  assert.ok(early.requests.slice(0, 2).every((r) => r.end === undefined), JSON.stringify(early));
  const third = request(port, 'PUT', '/b/k?partNumber=3&uploadId=u');
  const replies = await Promise.all([...first, third]);
  assert.deepStrictEqual(replies.map((r) => r.status), [200, 200, 200]);
  assert.strictEqual((await request(port, 'PUT', '/b/k?partNumber=4&uploadId=u')).status, 200);
  const log = await control(port, 'GET', '/__control/log');
  assert.strictEqual(log.maxInFlight, 3);
  assert.deepStrictEqual(log.requests.map((r) => r.hold), ['count', 'count', undefined, 'count', undefined]);
  for (const r of log.requests.slice(0, 2)) assert.ok(r.end >= log.requests[3].start, JSON.stringify(log));
}));

test('a group that never fills goes on after its guard, and new rules let held requests go', () => withProxy(async (port) => {
  await control(port, 'POST', '/__control/rules', { rules: [{ method: 'PUT', action: 'hold', count: 5, holdMs: 50 }] });
  assert.strictEqual((await request(port, 'PUT', '/b/k?partNumber=1&uploadId=u')).status, 200);
  await control(port, 'POST', '/__control/rules', { rules: [{ method: 'GET', action: 'hold', count: 5 }] });
  const held = request(port, 'GET', '/o');
  await waitForLog(port, (log) => log.requests.length === 2);
  await control(port, 'POST', '/__control/rules', { rules: [] });
  assert.strictEqual((await held).status, 200);
  const log = await control(port, 'GET', '/__control/log');
  assert.deepStrictEqual(log.requests.map((r) => r.hold), ['timeout', 'reset']);
}));

// Sends one request; once `ready(seen)` holds (checked on every chunk and every 10 ms) and then `settleMs`
// more have passed, gives up on it and answers the status and body bytes seen.
function cutWhen(port, method, urlPath, ready, settleMs = 200) {
  return new Promise((resolve) => {
    const seen = { status: undefined, bytes: 0 };
    const req = http.request({ host: '127.0.0.1', port, method, path: urlPath }, (res) => {
      seen.status = res.statusCode;
      res.on('data', (c) => { seen.bytes += c.length; });
      res.on('error', () => {});
    });
    req.on('error', () => {});
    req.end();
    const poll = setInterval(async () => {
      if (!(await ready(seen))) return;
      clearInterval(poll);
      setTimeout(() => { req.destroy(); resolve(seen); }, settleMs);
    }, 10);
  });
}

const logged = (port, n) => async () => (await control(port, 'GET', '/__control/log')).requests.length >= n;

test('stall never answers, or sends the head and some bytes, until the client gives up', () => withProxy(async (port) => {
  await control(port, 'POST', '/__control/rules', { rules: [
    { method: 'PUT', times: 1, action: 'stall' },
    { method: 'GET', times: 1, action: 'stall', bytes: 3 },
  ] });
  assert.deepStrictEqual(await cutWhen(port, 'PUT', '/b/k?partNumber=1', logged(port, 1)), { status: undefined, bytes: 0 });
  assert.deepStrictEqual(await cutWhen(port, 'GET', '/o', (seen) => seen.bytes >= 3), { status: 200, bytes: 3 });
  const log = await waitForLog(port, (l) => l.requests.length === 2 && l.requests.every((r) => r.end !== undefined));
  assert.deepStrictEqual(log.requests.map((r) => r.action), ['stall', 'stall']);
  assert.strictEqual((await request(port, 'PUT', '/b/k?partNumber=1')).status, 200);  // used up
}));

test('delay with reply forwards at once and holds the answer', () => withProxy(async (port) => {
  await control(port, 'POST', '/__control/rules', { rules: [{ method: 'POST', times: 1, action: 'delay', delayMs: 400, reply: true }] });
  const started = Date.now();
  const answered = request(port, 'POST', '/b/k?uploadId=u');
  const forwarded = await waitForLog(port, (l) => l.requests.length === 1 && l.requests[0].status === 200);
  assert.strictEqual(forwarded.requests[0].end, undefined);  // the origin answered, the client not yet
  assert.strictEqual((await answered).status, 200);
  assert.ok(Date.now() - started >= 400);
}));

test('a request whose client gave up during a delay is not forwarded', () => withProxy(async (port) => {
  await control(port, 'POST', '/__control/rules', { rules: [{ method: 'PUT', times: 1, action: 'delay', delayMs: 3000 }] });
  assert.deepStrictEqual(await cutWhen(port, 'PUT', '/b/k?partNumber=1', logged(port, 1), 0), { status: undefined, bytes: 0 });
  const log = await waitForLog(port, (l) => l.requests.length === 1 && l.requests[0].end !== undefined);
  assert.strictEqual(log.requests[0].error, 'client gone');
  assert.strictEqual(log.requests[0].status, undefined);  // never reached the origin
}));

test('await answers once enough matching requests got the store\'s answer or passed it on', () => withProxy(async (port) => {
  await control(port, 'POST', '/__control/rules', { rules: [{ method: 'POST', times: 1, action: 'delay', delayMs: 300, reply: true }] });
  // Nothing yet: the waiter's time runs out with the count so far.
  assert.deepStrictEqual(await control(port, 'POST', '/__control/await', { method: 'PUT', when: 'answered', count: 1, timeoutMs: 50 }),
    { reached: false, count: 0 });
  const single = control(port, 'POST', '/__control/await', { method: 'PUT', query: { partNumber: false }, when: 'answered', count: 1 });
  const parts = control(port, 'POST', '/__control/await', { method: 'PUT', query: { partNumber: true }, when: 'answered', count: 2 });
  await request(port, 'PUT', '/b/k?partNumber=1&uploadId=u');
  await request(port, 'PUT', '/b/k?partNumber=2&uploadId=u');
  assert.deepStrictEqual(await parts, { reached: true, count: 2 });
  await request(port, 'PUT', '/b/k');
  assert.deepStrictEqual(await single, { reached: true, count: 1 });
  // The store answered the initiation; its answer is held, so it has not been passed on yet.
  const initiated = request(port, 'POST', '/b/k?uploads');
  assert.deepStrictEqual(await control(port, 'POST', '/__control/await', { method: 'POST', when: 'stored', count: 1 }),
    { reached: true, count: 1 });
  const { requests } = await control(port, 'GET', '/__control/log');
  assert.strictEqual(requests[3].answered, undefined);
  await initiated;
  assert.deepStrictEqual(await control(port, 'POST', '/__control/await', { method: 'POST', when: 'answered', count: 1, timeoutMs: 50 }),
    { reached: true, count: 1 });
}));

test('an answer held for a client that went away counts as not passed on', () => withProxy(async (port) => {
  await control(port, 'POST', '/__control/rules', { rules: [{ method: 'POST', times: 1, action: 'delay', delayMs: 200, reply: true }] });
  const stored = control(port, 'POST', '/__control/await', { method: 'POST', when: 'stored', count: 1 });
  const cut = cutWhen(port, 'POST', '/b/k?uploads', async () => (await control(port, 'GET', '/__control/log')).requests[0]?.status === 200, 0);
  await stored;
  await cut;
  const log = await waitForLog(port, (l) => l.requests[0].end !== undefined);
  assert.strictEqual(log.requests[0].error, 'client gone');
  assert.deepStrictEqual(await control(port, 'POST', '/__control/await', { method: 'POST', when: 'answered', count: 1, timeoutMs: 50 }),
    { reached: false, count: 0 });
}));
