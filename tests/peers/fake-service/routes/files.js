'use strict';
// Asset files for the download engine, with `Range` support, and a control call that adds a folder of
// small plain assets (no groups) for download tests. A registered upload is served from the object store
// while the STS route hands out moto's credentials (the object its registration's `storePath` names, fetched
// with a signed GET, `Range` passed on; a missing object answers 404); every other file's bytes follow from
// its id and size alone.
const crypto = require('node:crypto');
const http = require('node:http');
const { EXTENSIONS } = require('../lib/data');
const { storeConfig } = require('./sts_moto');

/** Deterministic content of asset `id`: byte k is (id * 31 + k * 7) mod 251. */
function fileBytes(id, size) {
  return rangeBytes(id, 0, size);
}

/** Bytes [from, to) of asset `id`. */
function rangeBytes(id, from, to) {
  const out = Buffer.alloc(Math.max(0, to - from));
  for (let k = from; k < to; k += 1) out[k - from] = (id * 31 + k * 7) % 251;
  return out;
}

const CHUNK = 1 << 20;

/** Writes bytes [from, to) of asset `id` chunk by chunk (an uploaded file may be large), then ends. */
function streamBytes(res, id, from, to) {
  let at = from;
  const pump = () => {
    while (at < to) {
      const next = Math.min(to, at + CHUNK);
      const more = res.write(rangeBytes(id, at, next));
      at = next;
      if (!more) return void res.once('drain', pump);
    }
    res.end();
  };
  res.on('close', () => (at = to));
  pump();
}

const standardSize = (id) => 1024 * ((id % 10000) * 37 + 11);

const sha256 = (text) => crypto.createHash('sha256').update(text, 'utf8').digest('hex');
const hmac = (key, text) => crypto.createHmac('sha256', key).update(text, 'utf8').digest();
const encodeSegment = (s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);

/** Passes a signed GET of `key` in the store to `res`: status, length and range headers, the bytes. */
function proxyObject(store, key, req, res) {
  const url = new URL(store.endpoint);
  const path = `/${encodeSegment(store.bucket)}/${key.split('/').map(encodeSegment).join('/')}`;
  const amzDate = new Date().toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
  const day = amzDate.slice(0, 8);
  const region = store.region || 'us-east-1';
  const payload = sha256('');
  const canonical = ['GET', path, '', `host:${url.host}`, `x-amz-content-sha256:${payload}`, `x-amz-date:${amzDate}`, '',
    'host;x-amz-content-sha256;x-amz-date', payload].join('\n');
  const scope = `${day}/${region}/s3/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256(canonical)].join('\n');
  let signing = hmac(`AWS4${store.secretAccessKey}`, day);
  for (const part of [region, 's3', 'aws4_request']) signing = hmac(signing, part);
  const signature = crypto.createHmac('sha256', signing).update(toSign, 'utf8').digest('hex');
  const headers = {
    host: url.host,
    'x-amz-content-sha256': payload,
    'x-amz-date': amzDate,
    authorization: `AWS4-HMAC-SHA256 Credential=${store.accessKeyId}/${scope}, SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=${signature}`,
  };
  if (typeof req.headers.range === 'string') headers.range = req.headers.range;
  const upstream = http.request({ host: url.hostname, port: url.port, path, method: 'GET', headers }, (answer) => {
    const status = answer.statusCode ?? 502;
    if (status === 404 || status === 403 || status >= 500) {
      answer.resume();
      res.writeHead(status === 404 ? 404 : 502, { 'Content-Type': 'text/plain' });
      return void res.end(status === 404 ? 'no such file' : `object store answered ${status}`);
    }
    const passed = { 'Content-Type': 'application/octet-stream', 'Accept-Ranges': 'bytes' };
    for (const name of ['content-length', 'content-range']) if (answer.headers[name]) passed[name] = answer.headers[name];
    res.writeHead(status, passed);
    answer.pipe(res);
  });
  upstream.on('error', (error) => {
    if (res.headersSent) return void res.destroy();
    res.writeHead(502, { 'Content-Type': 'text/plain' });
    res.end(`object store unreachable: ${error.message}`);
  });
  res.on('close', () => upstream.destroy());
  upstream.end();
}

function register(router, state) {
  state.fileSizes ??= new Map();

  router.add('GET', '/files/:name', (req, res, ctx) => {
    const id = Number.parseInt(ctx.params.name, 10);
    if (!Number.isInteger(id) || id < 0) return ctx.send(404, 'text/plain', 'no such file');
    const store = storeConfig();
    const upload = store ? state.uploads.find((u) => u.id === id) : undefined;
    if (upload && typeof upload.storePath === 'string' && upload.storePath !== '') {
      return proxyObject(store, upload.storePath, req, res);
    }
    const size = state.fileSizes.get(id) ?? standardSize(id);
    const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '');
    let start = 0;
    let end = size - 1;
    if (range) {
      if (range[1] === '') start = Math.max(0, size - Number(range[2]));
      else {
        start = Number(range[1]);
        if (range[2] !== '') end = Math.min(end, Number(range[2]));
      }
      if (start > end || start >= size) {
        res.writeHead(416, { 'Content-Range': `bytes */${size}` });
        return res.end();
      }
    }
    res.writeHead(range ? 206 : 200, {
      'Content-Type': 'application/octet-stream',
      'Content-Length': String(end + 1 - start),
      'Accept-Ranges': 'bytes',
      ...(range ? { 'Content-Range': `bytes ${start}-${end}/${size}` } : {}),
    });
    streamBytes(res, id, start, end + 1);
  });

  // {orgId?, parentId?, name, assetCount, size?}: a folder whose assets are "file-<n>" of `size` bytes.
  router.add('POST', '/__control/folders', (req, res, ctx) => {
    const { orgId = 0, parentId = 0, name, assetCount = 0, size = 4096 } = ctx.body ?? {};
    const folder = { id: state.nextFolderId++, name: String(name), parentId: Number(parentId), assetCount: Number(assetCount), plain: true };
    for (let i = 0; i < folder.assetCount; i += 1) state.fileSizes.set(folder.id * 10000 + i, Number(size) + i);
    folder.size = Number(size);
    state.foldersOf(orgId).push(folder);
    ctx.json(200, { id: folder.id });
  });
}

module.exports = { register, fileBytes, EXTENSIONS };
