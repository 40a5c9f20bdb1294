'use strict';
// The fake store must accept what the vendor's own client sends (STS token mode) before the product is tested
// against it, and must refuse what a real store refuses.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const OSS = require('ali-oss');
const signUtils = require('ali-oss/lib/common/signUtils');
const { startPeer, request, control } = require('../../common/peer');

const CREDS = { accessKeyId: 'STS.validKey', accessKeySecret: 'validSecret/+=', securityToken: 'CAIS+token/with=chars' };
const BUCKET = 'test-bucket';
let peer;

function client(overrides = {}) {
  return new OSS({
    endpoint: `http://localhost:${peer.port}`,
    cname: true,
    bucket: BUCKET,
    accessKeyId: CREDS.accessKeyId,
    accessKeySecret: CREDS.accessKeySecret,
    stsToken: CREDS.securityToken,
    timeout: 10000,
    ...overrides,
  });
}

function tempFile(bytes) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'fake-oss-')), 'data.bin');
  fs.writeFileSync(file, bytes);
  return file;
}

// A request signed with the vendor client's own V1 routines (for shapes the client will not send).
function signedRequest(method, key, subres, body, extraHeaders = {}) {
  const headers = { 'x-oss-date': new Date().toUTCString(), 'x-oss-security-token': CREDS.securityToken, ...extraHeaders };
  const canonical = signUtils.buildCanonicalString(method, `/${BUCKET}/${key}`, { headers, parameters: subres });
  headers.authorization = signUtils.authorization(CREDS.accessKeyId, CREDS.accessKeySecret, canonical);
  const query = Object.entries(subres).map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
  return request(peer.port, method, `/${encodeURIComponent(key)}?${query}`, { body, headers });
}

test.before(async () => {
  peer = await startPeer(path.join(__dirname, '..', 'server.js'));
});
test.after(() => peer.stop());
test.beforeEach(async () => {
  await control(peer.port, 'POST', '/__control/reset');
  await control(peer.port, 'POST', '/__control/config', { credentials: [CREDS], minPartSize: 100 * 1024 });
});

test('multipart upload by the vendor client reads back byte for byte', async () => {
  const data = crypto.randomBytes(350 * 1024);
  const oss = client();
  const result = await oss.multipartUpload('dir one/a+b ü.bin', tempFile(data), { partSize: 100 * 1024, parallel: 2 });
  assert.equal(result.res.status, 200);
  const back = await oss.get('dir one/a+b ü.bin');
  assert.ok(back.content.equals(data));
  const log = await control(peer.port, 'GET', '/__control/requests');
  assert.equal(log.counts.uploadPart, 4);
  assert.ok(log.requests.every((r) => r.securityToken === CREDS.securityToken));
});

test('list parts pages with max-parts and the marker, abort forgets the upload', async () => {
  const oss = client();
  const name = 'paged.bin';
  const file = tempFile(crypto.randomBytes(300 * 1024));
  const { uploadId } = await oss.initMultipartUpload(name);
  for (let n = 1; n <= 3; n++) await oss.uploadPart(name, uploadId, n, file, (n - 1) * 100 * 1024, n * 100 * 1024);

  const first = await oss.listParts(name, uploadId, { 'max-parts': 2 });
  assert.deepEqual([].concat(first.parts).map((p) => Number(p.PartNumber)), [1, 2]);
  assert.equal(String(first.isTruncated), 'true');
  assert.equal(Number(first.nextPartNumberMarker), 2);
  const second = await oss.listParts(name, uploadId, { 'max-parts': 2, 'part-number-marker': first.nextPartNumberMarker });
  assert.deepEqual([].concat(second.parts).map((p) => Number(p.PartNumber)), [3]);
  assert.equal(String(second.isTruncated), 'false');

  await oss.abortMultipartUpload(name, uploadId);
  await assert.rejects(oss.listParts(name, uploadId), (e) => e.code === 'NoSuchUpload');
});

test('the vendor client lists the open uploads of a prefix; completed and aborted ones are gone', async () => {
  const oss = client();
  const a = await oss.initMultipartUpload('dir/a.bin');
  const b = await oss.initMultipartUpload('dir/a.bin');
  const other = await oss.initMultipartUpload('elsewhere/c.bin');
  const listed = await oss.listUploads({ prefix: 'dir/a.bin' });
  assert.equal(listed.res.status, 200);
  assert.deepEqual(listed.uploads.map((u) => [u.name, u.uploadId]).sort(),
    [['dir/a.bin', a.uploadId], ['dir/a.bin', b.uploadId]].sort());
  await oss.abortMultipartUpload('dir/a.bin', a.uploadId);
  const after = await oss.listUploads({ prefix: 'dir/' });
  assert.deepEqual(after.uploads.map((u) => u.uploadId), [b.uploadId]);
  const all = await oss.listUploads({});
  assert.equal(all.uploads.length, 2);
  assert.ok(all.uploads.some((u) => u.uploadId === other.uploadId));
});

test('complete refuses parts out of order, unknown ETags and small middle parts', async () => {
  const oss = client();
  const name = 'complete.bin';
  const file = tempFile(crypto.randomBytes(150 * 1024));
  const { uploadId } = await oss.initMultipartUpload(name);
  const one = await oss.uploadPart(name, uploadId, 1, file, 0, 50 * 1024);
  const two = await oss.uploadPart(name, uploadId, 2, file, 50 * 1024, 150 * 1024);
  const cases = [
    { parts: [{ number: 1, etag: '"0123"' }, { number: 2, etag: two.etag }], code: 'InvalidPart' },
    { parts: [{ number: 1, etag: one.etag }, { number: 2, etag: two.etag }], code: 'EntityTooSmall' },
  ];
  for (const c of cases) {
    await assert.rejects(oss.completeMultipartUpload(name, uploadId, c.parts), (e) => e.code === c.code, c.code);
  }
  // The vendor client sorts the parts itself, so the order check is driven by a request signed here.
  const body = `<CompleteMultipartUpload><Part><PartNumber>2</PartNumber><ETag>${two.etag}</ETag></Part><Part><PartNumber>1</PartNumber><ETag>${one.etag}</ETag></Part></CompleteMultipartUpload>`;
  const reversed = await signedRequest('POST', name, { uploadId }, body, { 'content-type': 'application/xml' });
  assert.equal(reversed.status, 400);
  assert.match(reversed.body.toString(), /<Code>InvalidPartOrder<\/Code>/);
  const ok = await oss.completeMultipartUpload(name, uploadId, [{ number: 2, etag: two.etag }]);
  assert.equal(ok.res.status, 200);
});

test('presigned GET from the vendor client is accepted, a tampered one is refused', async () => {
  const data = Buffer.from('presigned body');
  const oss = client();
  await oss.put('signed/key one.txt', data);
  const url = new URL(oss.signatureUrl('signed/key one.txt', { expires: 600 }));
  assert.equal(url.searchParams.get('security-token'), CREDS.securityToken);
  const good = await request(peer.port, 'GET', url.pathname + url.search);
  assert.equal(good.status, 200);
  assert.ok(good.body.equals(data));

  url.searchParams.set('Expires', String(Number(url.searchParams.get('Expires')) + 1));
  const bad = await request(peer.port, 'GET', url.pathname + url.search);
  assert.equal(bad.status, 403);
  assert.match(bad.body.toString(), /<Code>SignatureDoesNotMatch<\/Code>/);

  const expires = Math.floor(Date.now() / 1000) - 10;
  const sig = signUtils._signatureForURL(CREDS.accessKeySecret, { method: 'GET', 'security-token': CREDS.securityToken }, `/${BUCKET}/signed/key one.txt`, expires).Signature;
  const q = `?OSSAccessKeyId=${CREDS.accessKeyId}&Expires=${expires}&Signature=${encodeURIComponent(sig)}&security-token=${encodeURIComponent(CREDS.securityToken)}`;
  const expired = await request(peer.port, 'GET', '/signed/key%20one.txt' + q);
  assert.equal(expired.status, 403);
  assert.match(expired.body.toString(), /Request has expired/);
});

test('wrong secret, wrong token, unknown key id and a skewed date are refused', async () => {
  const cases = [
    { overrides: { accessKeySecret: 'other' }, code: 'SignatureDoesNotMatch' },
    { overrides: { stsToken: 'stale-token' }, code: 'InvalidSecurityToken' },
    { overrides: { accessKeyId: 'STS.unknown' }, code: 'InvalidAccessKeyId' },
    { overrides: { amendTimeSkewed: -3600 * 1000 }, code: 'RequestTimeTooSkewed' },
  ];
  for (const c of cases) {
    await assert.rejects(client(c.overrides).put('k.txt', Buffer.from('x')), (e) => e.code === c.code && e.status === 403, c.code);
  }
  const log = await control(peer.port, 'GET', '/__control/requests');
  const mismatch = log.requests.find((r) => r.authError === 'SignatureDoesNotMatch');
  assert.ok(mismatch);
});

test('a signature mismatch body carries the string to sign with the token in it', async () => {
  const reply = await request(peer.port, 'PUT', '/k.txt', {
    body: 'x',
    headers: { date: new Date().toUTCString(), authorization: `OSS ${CREDS.accessKeyId}:AAAA`, 'x-oss-security-token': CREDS.securityToken },
  });
  assert.equal(reply.status, 403);
  const text = reply.body.toString();
  assert.match(text, /<Code>SignatureDoesNotMatch<\/Code>/);
  assert.ok(text.includes(`x-oss-security-token:${CREDS.securityToken}`));
});

test('scripted faults: status N times, then service; dropped connection; delay', async () => {
  const oss = client({ retryMax: 0 });
  await control(peer.port, 'POST', '/__control/faults', { faults: [{ op: 'put', status: 503, code: 'SlowDown', message: 'Reduce your rate', times: 2 }] });
  for (let i = 0; i < 2; i++) await assert.rejects(oss.put('f.txt', Buffer.from('x')), (e) => e.code === 'SlowDown' && e.status === 503);
  assert.equal((await oss.put('f.txt', Buffer.from('x'))).res.status, 200);

  await control(peer.port, 'POST', '/__control/faults', { faults: [{ op: 'head', drop: true }] });
  await assert.rejects(oss.head('f.txt'));
  assert.equal((await oss.head('f.txt')).status, 200);

  await control(peer.port, 'POST', '/__control/faults', { faults: [{ op: 'get', delayMs: 300 }] });
  const started = Date.now();
  await oss.get('f.txt');
  assert.ok(Date.now() - started >= 250);

  const log = await control(peer.port, 'GET', '/__control/requests');
  assert.equal(log.counts.put, 3);
});

test('every code of the error table can be scripted with its status', async () => {
  const codes = ['SlowDown', 'InternalError', 'ServiceUnavailable', 'NoSuchKey', 'NoSuchBucket', 'InvalidBucketName', 'AccessDenied',
    'SignatureDoesNotMatch', 'SecurityToken', 'InvalidAccessKeyId', 'TokenExpired', 'SecurityTokenExpired', 'InvalidSecurityToken'];
  const oss = client({ retryMax: 0 });
  for (const code of codes) {
    await control(peer.port, 'POST', '/__control/faults', { faults: [{ op: 'put', status: 403, code, message: `scripted ${code}`, stringToSign: true }] });
    await assert.rejects(oss.put('e.txt', Buffer.from('x')), (e) => e.code === code && e.status === 403, code);
  }
});
