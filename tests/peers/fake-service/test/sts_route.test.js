'use strict';
// The STS route answers what its control API scripted and logs what the client sent.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startPeer, request, control } = require('../../common/peer');

const GOOD_HEADERS = { accept: '*/*', 'content-type': 'application/x-www-form-urlencoded; charset=utf-8', 'x-user-id': 'u1', 'x-token': 't1' };
let peer;

test.before(async () => {
  peer = await startPeer(path.join(__dirname, '..', 'server.js'));
});
test.after(() => peer.stop());
test.beforeEach(() => control(peer.port, 'POST', '/__control/sts', { reset: true }));

const sts = (headers = GOOD_HEADERS) => request(peer.port, 'POST', '/velkor-material/oss', { headers });

test('default reply hands out the configured credentials for the expected user', async () => {
  await control(peer.port, 'POST', '/__control/sts', { credentials: { bucket: 'b' } });
  const reply = await sts();
  assert.equal(reply.status, 200);
  const json = JSON.parse(reply.body);
  assert.equal(json.code, 0);
  assert.equal(json.result.bucket, 'b');
  assert.equal(Object.keys(json.result).length, 7);
  const wrongUser = JSON.parse((await sts({ ...GOOD_HEADERS, 'x-token': 'other' })).body);
  assert.equal(wrongUser.code, 100003);
});

test('scripted replies are served in order, then the default', async () => {
  const cases = [
    { reply: { code: '+100003', message: 'bad', omitResult: true }, status: 200, text: '{"code":"+100003","message":"bad"}' },
    { reply: { code: -1, message: 'm', result: null }, status: 200, text: '{"code":-1,"message":"m","result":null}' },
    { reply: { code: 0, omitResult: true }, status: 200, text: '{"code":0,"message":"success"}' },
    { reply: { status: 500, body: '<html>oops</html>', contentType: 'text/html' }, status: 500, text: '<html>oops</html>' },
    { reply: { status: 204, body: '' }, status: 204, text: '' },
  ];
  await control(peer.port, 'POST', '/__control/sts', { replies: cases.map((c) => c.reply) });
  for (const c of cases) {
    const reply = await sts();
    assert.equal(reply.status, c.status);
    assert.equal(reply.body.toString(), c.text);
  }
  assert.equal(JSON.parse((await sts()).body).code, 0);
  const log = await control(peer.port, 'GET', '/__control/sts');
  assert.equal(log.calls, cases.length + 1);
});

test('a reply repeats `times` times and may be delayed', async () => {
  await control(peer.port, 'POST', '/__control/sts', { replies: [{ code: 7, message: 'x', times: 2, delayMs: 200 }] });
  const started = Date.now();
  assert.equal(JSON.parse((await sts()).body).code, 7);
  assert.equal(JSON.parse((await sts()).body).code, 7);
  assert.ok(Date.now() - started >= 380);
  assert.equal(JSON.parse((await sts()).body).code, 0);
});

test('wrong Accept or Content-Type, or a missing user header, is refused and logged', async () => {
  for (const headers of [
    { ...GOOD_HEADERS, accept: 'application/json' },
    { ...GOOD_HEADERS, 'content-type': 'application/json' },
    { accept: '*/*', 'content-type': GOOD_HEADERS['content-type'], 'x-token': 't1' },
  ]) {
    assert.equal((await sts(headers)).status, 400);
  }
  const log = await control(peer.port, 'GET', '/__control/sts');
  assert.equal(log.requests.length, 3);
  assert.ok(log.requests.every((r) => r.problems.length === 1));
});

test('with expect issued, every sign-in the fake issued gets credentials, nothing else does', async () => {
  const state = 'eyJhbGciOiJub25lIn0.eyJyZXR1cm5UbyI6InRlc3NvcmEtc3luYzovL2xvZ2luIn0.';
  const signIn = async () => {
    const page = await request(peer.port, 'GET', `/auth?state=${state}`);
    const code = new URL(page.headers.location).searchParams.get('code');
    const exchanged = await request(peer.port, 'POST', '/auth/code', { body: { code }, headers: { 'content-type': 'application/json' } });
    return JSON.parse(exchanged.body);
  };
  const [first, second, refused] = [await signIn(), await signIn(), await signIn()];
  await control(peer.port, 'POST', '/__control/records', { token: refused.token, refuse: true });
  await control(peer.port, 'POST', '/__control/sts', { expect: { issued: true } });
  const cases = [
    { name: 'first sign-in', userId: first.userId, token: first.token, code: 0 },
    { name: 'later sign-in', userId: second.userId, token: second.token, code: 0 },
    { name: 'refused sign-in', userId: refused.userId, token: refused.token, code: 100003 },
    { name: 'token of another user', userId: 'u1', token: first.token, code: 100003 },
    { name: 'token never issued', userId: first.userId, token: 'token-made-up', code: 100003 },
  ];
  for (const c of cases) {
    const reply = JSON.parse((await sts({ ...GOOD_HEADERS, 'x-user-id': c.userId, 'x-token': c.token })).body);
    assert.equal(reply.code, c.code, c.name);
  }
  await control(peer.port, 'POST', '/__control/sts', { expect: { userId: first.userId, token: first.token } });
  assert.equal(JSON.parse((await sts({ ...GOOD_HEADERS, 'x-user-id': second.userId, 'x-token': second.token })).body).code, 100003);
});
