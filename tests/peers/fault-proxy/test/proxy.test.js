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
  await control(port, 'POST', '/__control/rules', { rules: [{ method: 'DELETE', action: 'drop' }] });
  await Promise.all([1, 2, 3].map((n) => request(port, 'GET', `/o${n}`)));
  await assert.rejects(request(port, 'DELETE', '/o'));
  const log = await control(port, 'GET', '/__control/log');
  assert.strictEqual(log.maxInFlight, 3);
  const dropped = log.requests.find((r) => r.method === 'DELETE');
  assert.strictEqual(dropped.status, 200);  // the origin did handle it
}));
