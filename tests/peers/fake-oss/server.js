'use strict';
// Loopback object store speaking the OSS REST API (header signature V1 and presigned URLs) for tests.
//
// It recomputes every signature from the request it actually received (verb, Content-MD5, Content-Type, Date,
// x-oss- headers, bucket, raw key and signed sub-resources), checks the security token and the Date skew, keeps
// objects and multipart uploads in memory, and scripts error bodies and faults through a control API under
// /__control/. The bucket is the first label of a "<bucket>.localhost" host, otherwise the default bucket
// (clients in cname mode). Started as `node server.js [port]`; prints "PORT <n>" as its first line.
//
// Control API (JSON bodies):
//   POST /__control/reset                  forget objects, uploads, faults, the log and the counters
//   POST /__control/config                 {credentials:[{accessKeyId, accessKeySecret, securityToken}],
//                                           defaultBucket, minPartSize, maxSkewSeconds}
//   POST /__control/faults                 {faults:[fault...]} appended; see `matchFault`
//   GET  /__control/requests               {count, counts:{op:n}, requests:[...]}
//   GET  /__control/object?bucket=&key=    raw bytes of a stored object (404 when absent)
//   GET  /__control/uploads                {uploads:[{bucket, key, uploadId, parts:[n...]}]}
// Besides the object and multipart operations it answers ListMultipartUploads (GET /?uploads&prefix=).

const http = require('node:http');
const crypto = require('node:crypto');

const DEFAULT_CREDENTIALS = [
  { accessKeyId: 'STS.fakeKeyId1', accessKeySecret: 'fakeSecret1', securityToken: 'fakeToken1' },
];

// Query keys that take part in the V1 canonical resource.
const SIGNED_SUBRESOURCES = new Set([
  'acl', 'uploads', 'location', 'cors', 'logging', 'website', 'referer', 'lifecycle', 'delete', 'append',
  'tagging', 'objectMeta', 'uploadId', 'partNumber', 'security-token', 'position', 'img', 'style', 'styleName',
  'replication', 'replicationProgress', 'replicationLocation', 'cname', 'bucketInfo', 'comp', 'qos', 'live',
  'status', 'vod', 'startTime', 'endTime', 'symlink', 'x-oss-process', 'response-content-type',
  'response-content-language', 'response-expires', 'response-cache-control', 'response-content-disposition',
  'response-content-encoding', 'udf', 'udfName', 'udfImage', 'udfId', 'udfImageDesc', 'udfApplication',
  'udfApplicationLog', 'restore', 'callback', 'callback-var', 'versionId', 'versioning', 'versions',
  'worm', 'wormId', 'wormExtend', 'sequential', 'inventory', 'inventoryId', 'continuation-token',
  'regionList', 'cloudboxes',
]);

function freshState() {
  return {
    credentials: DEFAULT_CREDENTIALS.map((c) => ({ ...c })),
    defaultBucket: 'test-bucket',
    minPartSize: 100 * 1024,
    maxSkewSeconds: 900,
    objects: new Map(), // "bucket/key" -> {data, contentType, etag, meta, lastModified}
    uploads: new Map(), // uploadId -> {bucket, key, parts: Map(n -> {data, etag, lastModified}), contentType, meta}
    faults: [],
    requests: [],
    counts: {},
    nextUpload: 1,
  };
}

let state = freshState();

function md5(data) {
  return crypto.createHash('md5').update(data).digest();
}

function quoteEtag(hex) {
  return `"${hex.toUpperCase()}"`;
}

// Element text as OSS writes it: markup characters escaped, quotes left as they are (ETags keep theirs).
function xmlEscape(text) {
  return String(text).replace(/[<>&]/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;' })[c]);
}

function requestId() {
  return crypto.randomBytes(12).toString('hex').toUpperCase();
}

function errorXml(code, message, extra = {}) {
  let body = '<?xml version="1.0" encoding="UTF-8"?>\n<Error>\n';
  body += `  <Code>${xmlEscape(code)}</Code>\n  <Message>${xmlEscape(message)}</Message>\n`;
  body += `  <RequestId>${requestId()}</RequestId>\n  <HostId>fake-oss.localhost</HostId>\n`;
  for (const [name, value] of Object.entries(extra)) body += `  <${name}>${xmlEscape(value)}</${name}>\n`;
  return body + '</Error>\n';
}

function sendError(res, status, code, message, extra) {
  const body = errorXml(code, message, extra);
  res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body), 'x-oss-request-id': requestId() });
  res.end(res.req.method === 'HEAD' ? undefined : body);
}

function sendXml(res, status, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body), ...headers });
  res.end(body);
}

// Bucket from the Host header: "<bucket>.localhost[:port]" names it, anything else means the default bucket.
function bucketOf(req) {
  const host = String(req.headers.host || '').replace(/:\d+$/, '');
  const m = /^([a-z0-9][a-z0-9-]{1,61}[a-z0-9])\.localhost$/.exec(host);
  return m ? m[1] : state.defaultBucket;
}

// Splits the request target into the raw key and the query pairs (values decoded; order kept).
function parseTarget(req) {
  const raw = req.url;
  const q = raw.indexOf('?');
  const path = q < 0 ? raw : raw.slice(0, q);
  const query = [];
  if (q >= 0) {
    for (const piece of raw.slice(q + 1).split('&')) {
      if (piece === '') continue;
      const eq = piece.indexOf('=');
      const name = decodeURIComponent(eq < 0 ? piece : piece.slice(0, eq));
      const value = eq < 0 ? undefined : decodeURIComponent(piece.slice(eq + 1).replace(/\+/g, '%20'));
      query.push([name, value]);
    }
  }
  let key;
  try {
    key = decodeURIComponent(path.slice(1));
  } catch {
    key = null;
  }
  return { path, key, query, params: Object.fromEntries(query) };
}

function canonicalResource(bucket, key, query) {
  const signed = query.filter(([name]) => SIGNED_SUBRESOURCES.has(name)).sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  let resource = `/${bucket}/${key}`;
  if (signed.length) {
    resource += '?' + signed.map(([n, v]) => (v === undefined || v === '' ? n : `${n}=${v}`)).join('&');
  }
  return resource;
}

function canonicalOssHeaders(req) {
  const names = Object.keys(req.headers).filter((n) => n.startsWith('x-oss-')).sort();
  return names.map((n) => `${n}:${String(req.headers[n]).trim()}\n`).join('');
}

function stringToSign(req, dateLine, resource, withHeaders = true) {
  return (
    `${req.method}\n${req.headers['content-md5'] || ''}\n${req.headers['content-type'] || ''}\n${dateLine}\n` +
    (withHeaders ? canonicalOssHeaders(req) : '') +
    resource
  );
}

function hmac(secret, text) {
  return crypto.createHmac('sha1', secret).update(Buffer.from(text, 'utf8')).digest('base64');
}

function findCredentials(accessKeyId) {
  return state.credentials.find((c) => c.accessKeyId === accessKeyId);
}

// Checks the header signature or the presigned query. Returns null when accepted, else the error to send.
function authenticate(req, bucket, target) {
  const { params, query, key } = target;
  const auth = req.headers.authorization;
  if (auth !== undefined) {
    const m = /^OSS ([^:]+):(.+)$/.exec(auth);
    if (!m) return { status: 400, code: 'InvalidArgument', message: 'Authorization header is invalid.' };
    const cred = findCredentials(m[1]);
    if (!cred) return { status: 403, code: 'InvalidAccessKeyId', message: 'The OSS Access Key Id you provided does not exist in our records.', extra: { OSSAccessKeyId: m[1] } };
    const resource = canonicalResource(bucket, key, query);
    const candidates = [req.headers.date, req.headers['x-oss-date']].filter((d) => d !== undefined);
    if (candidates.length === 0) return { status: 403, code: 'AccessDenied', message: 'OSS authentication requires a valid Date.' };
    let matched = null;
    for (const dateLine of candidates) {
      if (hmac(cred.accessKeySecret, stringToSign(req, dateLine, resource)) === m[2]) matched = dateLine;
    }
    if (matched === null) {
      const sts = stringToSign(req, candidates[0], resource);
      return {
        status: 403,
        code: 'SignatureDoesNotMatch',
        message: 'The request signature we calculated does not match the signature you provided. Check your key and signing method.',
        extra: { StringToSign: sts, OSSAccessKeyId: m[1], SignatureProvided: m[2] },
      };
    }
    const when = Date.parse(matched);
    if (Number.isNaN(when) || Math.abs(Date.now() - when) > state.maxSkewSeconds * 1000) {
      return { status: 403, code: 'RequestTimeTooSkewed', message: 'The difference between the request time and the current time is too large.' };
    }
    if (cred.securityToken !== undefined && req.headers['x-oss-security-token'] !== cred.securityToken) {
      return { status: 403, code: 'InvalidSecurityToken', message: 'The security token you provided is invalid.' };
    }
    return null;
  }
  if (params.OSSAccessKeyId !== undefined) {
    const cred = findCredentials(params.OSSAccessKeyId);
    if (!cred) return { status: 403, code: 'InvalidAccessKeyId', message: 'The OSS Access Key Id you provided does not exist in our records.' };
    const expires = params.Expires;
    if (!/^-?\d+$/.test(expires || '')) return { status: 403, code: 'AccessDenied', message: 'Expires is invalid.' };
    const sts = stringToSign(req, expires, canonicalResource(bucket, key, query), false);
    if (hmac(cred.accessKeySecret, sts) !== params.Signature) {
      return { status: 403, code: 'SignatureDoesNotMatch', message: 'The request signature we calculated does not match the signature you provided.', extra: { StringToSign: sts, OSSAccessKeyId: params.OSSAccessKeyId } };
    }
    if (Number(expires) * 1000 < Date.now() - 999) return { status: 403, code: 'AccessDenied', message: 'Request has expired.' };
    if (cred.securityToken !== undefined && params['security-token'] !== cred.securityToken) {
      return { status: 403, code: 'InvalidSecurityToken', message: 'The security token you provided is invalid.' };
    }
    return null;
  }
  return { status: 403, code: 'AccessDenied', message: 'You have no right to access this object.' };
}

function operationOf(method, params, key) {
  if (method === 'GET' && 'uploads' in params && (key === '' || key === null)) return 'listUploads';
  if (method === 'POST' && 'uploads' in params) return 'initiate';
  if (method === 'PUT' && 'partNumber' in params && 'uploadId' in params) return 'uploadPart';
  if (method === 'POST' && 'uploadId' in params) return 'complete';
  if (method === 'DELETE' && 'uploadId' in params) return 'abort';
  if (method === 'GET' && 'uploadId' in params) return 'listParts';
  if (method === 'PUT') return 'put';
  if (method === 'HEAD') return 'head';
  if (method === 'GET') return 'get';
  if (method === 'DELETE') return 'delete';
  return 'unknown';
}

// A fault: {op?, method?, key?, times? (default 1), status?, code?, message?, body?, stringToSign?: bool,
// drop?: bool, delayMs?}. With status it answers that status (an error body from code/message, or `body` as
// given); with drop it closes the connection without answering; with only delayMs it delays, then serves.
function matchFault(op, req, key) {
  for (const fault of state.faults) {
    if (fault.remaining <= 0) continue;
    if (fault.op !== undefined && fault.op !== op) continue;
    if (fault.method !== undefined && fault.method !== req.method) continue;
    if (fault.key !== undefined && fault.key !== key) continue;
    fault.remaining -= 1;
    return fault;
  }
  return null;
}

function objectId(bucket, key) {
  return `${bucket}/${key}`;
}

function handleInitiate(req, res, bucket, key) {
  const uploadId = `upload${String(state.nextUpload++).padStart(6, '0')}${crypto.randomBytes(6).toString('hex').toUpperCase()}`;
  state.uploads.set(uploadId, { bucket, key, parts: new Map(), contentType: req.headers['content-type'], meta: ossMeta(req) });
  sendXml(
    res,
    200,
    `<?xml version="1.0" encoding="UTF-8"?>\n<InitiateMultipartUploadResult>\n  <Bucket>${xmlEscape(bucket)}</Bucket>\n  <Key>${xmlEscape(key)}</Key>\n  <UploadId>${uploadId}</UploadId>\n</InitiateMultipartUploadResult>\n`,
  );
}

function uploadFor(res, bucket, key, uploadId) {
  const upload = state.uploads.get(uploadId);
  if (!upload || upload.bucket !== bucket || upload.key !== key) {
    sendError(res, 404, 'NoSuchUpload', 'The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed.');
    return null;
  }
  return upload;
}

function checkContentMd5(req, res, body) {
  const given = req.headers['content-md5'];
  if (given !== undefined && given !== md5(body).toString('base64')) {
    sendError(res, 400, 'InvalidDigest', 'The Content-MD5 you specified is not valid.');
    return false;
  }
  return true;
}

function handleUploadPart(req, res, bucket, key, params, body) {
  const upload = uploadFor(res, bucket, key, params.uploadId);
  if (!upload) return;
  const n = Number(params.partNumber);
  if (!Number.isInteger(n) || n < 1 || n > 10000) return sendError(res, 400, 'InvalidArgument', 'Part number must be an integer between 1 and 10000, inclusive.');
  if (!checkContentMd5(req, res, body)) return;
  const etag = quoteEtag(md5(body).toString('hex'));
  upload.parts.set(n, { data: body, etag, lastModified: new Date() });
  res.writeHead(200, { ETag: etag, 'Content-Length': 0 });
  res.end();
}

function handleComplete(req, res, bucket, key, params, body) {
  const upload = uploadFor(res, bucket, key, params.uploadId);
  if (!upload) return;
  const text = body.toString('utf8');
  const listed = [];
  const re = /<Part>\s*<PartNumber>\s*(\d+)\s*<\/PartNumber>\s*<ETag>\s*([^<]*?)\s*<\/ETag>\s*<\/Part>/g;
  let m;
  while ((m = re.exec(text)) !== null) listed.push({ n: Number(m[1]), etag: m[2].replace(/&quot;/g, '"') });
  if (!/<CompleteMultipartUpload>/.test(text)) return sendError(res, 400, 'MalformedXML', 'The XML you provided was not well-formed.');
  if (listed.length === 0) return sendError(res, 400, 'InvalidPart', 'The list of parts is empty.');
  for (let i = 1; i < listed.length; i++) {
    if (listed[i].n <= listed[i - 1].n) return sendError(res, 400, 'InvalidPartOrder', 'The list of parts was not in ascending order.');
  }
  for (const [i, item] of listed.entries()) {
    const part = upload.parts.get(item.n);
    const bare = item.etag.replace(/^"+|"+$/g, '');
    if (!part || part.etag.replace(/"/g, '') !== bare.toUpperCase()) {
      return sendError(res, 400, 'InvalidPart', 'One or more of the specified parts could not be found or the specified entity tag might not have matched the part\'s entity tag.', { PartNumber: item.n });
    }
    if (i < listed.length - 1 && part.data.length < state.minPartSize) {
      return sendError(res, 400, 'EntityTooSmall', 'Your proposed upload is smaller than the minimum allowed size.', { PartNumber: item.n });
    }
  }
  const parts = listed.map((item) => upload.parts.get(item.n));
  const data = Buffer.concat(parts.map((p) => p.data));
  const digest = md5(Buffer.concat(parts.map((p) => Buffer.from(p.etag.replace(/"/g, ''), 'hex'))));
  const etag = `"${digest.toString('hex').toUpperCase()}-${parts.length}"`;
  state.objects.set(objectId(bucket, key), { data, contentType: upload.contentType || 'application/octet-stream', etag, meta: upload.meta, lastModified: new Date() });
  state.uploads.delete(params.uploadId);
  sendXml(
    res,
    200,
    `<?xml version="1.0" encoding="UTF-8"?>\n<CompleteMultipartUploadResult>\n  <Location>http://${xmlEscape(bucket)}.localhost/${xmlEscape(key)}</Location>\n  <Bucket>${xmlEscape(bucket)}</Bucket>\n  <Key>${xmlEscape(key)}</Key>\n  <ETag>${xmlEscape(etag)}</ETag>\n</CompleteMultipartUploadResult>\n`,
  );
}

function handleAbort(res, bucket, key, params) {
  if (!uploadFor(res, bucket, key, params.uploadId)) return;
  state.uploads.delete(params.uploadId);
  res.writeHead(204);
  res.end();
}

function handleListParts(res, bucket, key, params) {
  const upload = uploadFor(res, bucket, key, params.uploadId);
  if (!upload) return;
  const max = params['max-parts'] === undefined ? 1000 : Number(params['max-parts']);
  const marker = params['part-number-marker'] === undefined ? 0 : Number(params['part-number-marker']);
  if (!Number.isInteger(max) || max < 1 || max > 1000 || !Number.isInteger(marker) || marker < 0) {
    return sendError(res, 400, 'InvalidArgument', 'max-parts or part-number-marker is invalid.');
  }
  const numbers = [...upload.parts.keys()].filter((n) => n > marker).sort((a, b) => a - b);
  const page = numbers.slice(0, max);
  const truncated = numbers.length > page.length;
  let body = '<?xml version="1.0" encoding="UTF-8"?>\n<ListPartsResult>\n';
  body += `  <Bucket>${xmlEscape(bucket)}</Bucket>\n  <Key>${xmlEscape(key)}</Key>\n  <UploadId>${params.uploadId}</UploadId>\n`;
  body += `  <PartNumberMarker>${marker}</PartNumberMarker>\n`;
  body += `  <NextPartNumberMarker>${page.length ? page[page.length - 1] : marker}</NextPartNumberMarker>\n`;
  body += `  <MaxParts>${max}</MaxParts>\n  <IsTruncated>${truncated}</IsTruncated>\n`;
  for (const n of page) {
    const part = upload.parts.get(n);
    body += `  <Part>\n    <PartNumber>${n}</PartNumber>\n    <LastModified>${part.lastModified.toISOString()}</LastModified>\n`;
    body += `    <ETag>${part.etag}</ETag>\n    <Size>${part.data.length}</Size>\n  </Part>\n`;
  }
  sendXml(res, 200, body + '</ListPartsResult>\n');
}

function ossMeta(req) {
  return Object.fromEntries(Object.entries(req.headers).filter(([n]) => n.startsWith('x-oss-meta-')));
}

function handlePut(req, res, bucket, key, body) {
  if (!checkContentMd5(req, res, body)) return;
  const etag = quoteEtag(md5(body).toString('hex'));
  state.objects.set(objectId(bucket, key), { data: body, contentType: req.headers['content-type'] || 'application/octet-stream', etag, meta: ossMeta(req), lastModified: new Date() });
  res.writeHead(200, { ETag: etag, 'Content-Length': 0 });
  res.end();
}

// ListMultipartUploads of a bucket: the open uploads whose key starts with `prefix`, in key then id order.
function handleListUploads(res, bucket, params) {
  const prefix = params.prefix || '';
  const open = [...state.uploads.entries()]
    .filter(([, u]) => u.bucket === bucket && u.key.startsWith(prefix))
    .sort((a, b) => (a[1].key < b[1].key ? -1 : a[1].key > b[1].key ? 1 : a[0] < b[0] ? -1 : 1));
  let body = '<?xml version="1.0" encoding="UTF-8"?>\n<ListMultipartUploadsResult>\n';
  body += `  <Bucket>${xmlEscape(bucket)}</Bucket>\n  <Prefix>${xmlEscape(prefix)}</Prefix>\n  <MaxUploads>1000</MaxUploads>\n  <IsTruncated>false</IsTruncated>\n`;
  for (const [uploadId, u] of open) {
    body += `  <Upload>\n    <Key>${xmlEscape(u.key)}</Key>\n    <UploadId>${uploadId}</UploadId>\n    <Initiated>${new Date().toISOString()}</Initiated>\n  </Upload>\n`;
  }
  body += '</ListMultipartUploadsResult>\n';
  res.writeHead(200, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

function handleGetOrHead(req, res, bucket, key) {
  const object = state.objects.get(objectId(bucket, key));
  if (!object) return sendError(res, 404, 'NoSuchKey', 'The specified key does not exist.', { Key: key });
  res.writeHead(200, {
    'Content-Type': object.contentType,
    'Content-Length': object.data.length,
    ETag: object.etag,
    'Last-Modified': object.lastModified.toUTCString(),
    ...object.meta,
  });
  res.end(req.method === 'HEAD' ? undefined : object.data);
}

function handleDelete(res, bucket, key) {
  state.objects.delete(objectId(bucket, key));
  res.writeHead(204);
  res.end();
}

function handleControl(req, res, target, body) {
  const json = (status, value) => {
    const text = JSON.stringify(value);
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  };
  let input = {};
  if (body.length) {
    try {
      input = JSON.parse(body.toString('utf8'));
    } catch (e) {
      return json(400, { error: `bad JSON: ${e.message}` });
    }
  }
  const route = `${req.method} ${target.path}`;
  switch (route) {
    case 'POST /__control/reset':
      state = freshState();
      return json(200, { ok: true });
    case 'POST /__control/config':
      if (input.credentials) state.credentials = input.credentials.map((c) => ({ ...c }));
      if (input.defaultBucket) state.defaultBucket = input.defaultBucket;
      if (input.minPartSize !== undefined) state.minPartSize = input.minPartSize;
      if (input.maxSkewSeconds !== undefined) state.maxSkewSeconds = input.maxSkewSeconds;
      return json(200, { ok: true });
    case 'POST /__control/faults':
      for (const fault of input.faults || []) state.faults.push({ ...fault, remaining: fault.times === undefined ? 1 : fault.times });
      return json(200, { ok: true });
    case 'GET /__control/requests':
      return json(200, { count: state.requests.length, counts: state.counts, requests: state.requests });
    case 'GET /__control/object': {
      const object = state.objects.get(objectId(target.params.bucket, target.params.key));
      if (!object) return json(404, { error: 'no such object' });
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': object.data.length, ETag: object.etag });
      return res.end(object.data);
    }
    case 'GET /__control/uploads':
      return json(200, {
        uploads: [...state.uploads.entries()].map(([uploadId, u]) => ({ bucket: u.bucket, key: u.key, uploadId, parts: [...u.parts.keys()].sort((a, b) => a - b) })),
      });
    default:
      return json(404, { error: `no control route ${route}` });
  }
}

function serve(req, res, body) {
  const target = parseTarget(req);
  if (target.path.startsWith('/__control/')) return handleControl(req, res, target, body);
  const bucket = bucketOf(req);
  const op = operationOf(req.method, target.params, target.key);
  const entry = {
    method: req.method,
    url: req.url,
    host: req.headers.host,
    op,
    bucket,
    key: target.key,
    headers: Object.fromEntries(Object.entries(req.headers).filter(([n]) => n !== 'authorization' && n !== 'x-oss-security-token')),
    hasAuthorization: req.headers.authorization !== undefined,
    securityToken: req.headers['x-oss-security-token'] ?? target.params['security-token'] ?? null,
    bodyLength: body.length,
    status: null,
  };
  state.requests.push(entry);
  state.counts[op] = (state.counts[op] || 0) + 1;
  const origWriteHead = res.writeHead.bind(res);
  res.writeHead = (status, ...rest) => {
    entry.status = status;
    return origWriteHead(status, ...rest);
  };

  const proceed = () => {
    if (op === 'listUploads') {
      const denied = authenticate(req, bucket, target);
      if (denied) {
        entry.authError = denied.code;
        return sendError(res, denied.status, denied.code, denied.message, denied.extra);
      }
      return handleListUploads(res, bucket, target.params);
    }
    if (target.key === null || target.key === '') return sendError(res, 400, 'InvalidObjectName', 'The specified object is not valid.');
    const denied = authenticate(req, bucket, target);
    if (denied) {
      entry.authError = denied.code;
      return sendError(res, denied.status, denied.code, denied.message, denied.extra);
    }
    switch (op) {
      case 'initiate': return handleInitiate(req, res, bucket, target.key);
      case 'uploadPart': return handleUploadPart(req, res, bucket, target.key, target.params, body);
      case 'complete': return handleComplete(req, res, bucket, target.key, target.params, body);
      case 'abort': return handleAbort(res, bucket, target.key, target.params);
      case 'listParts': return handleListParts(res, bucket, target.key, target.params);
      case 'put': return handlePut(req, res, bucket, target.key, body);
      case 'head':
      case 'get': return handleGetOrHead(req, res, bucket, target.key);
      case 'delete': return handleDelete(res, bucket, target.key);
      default: return sendError(res, 405, 'MethodNotAllowed', 'The specified method is not allowed against this resource.');
    }
  };

  const fault = matchFault(op, req, target.key);
  if (!fault) return proceed();
  entry.fault = true;
  const act = () => {
    if (fault.drop) {
      entry.status = 'dropped';
      return req.socket.destroy();
    }
    if (fault.status === undefined) return proceed();
    if (fault.body !== undefined) {
      res.writeHead(fault.status, { 'Content-Type': fault.contentType || 'application/xml', 'Content-Length': Buffer.byteLength(fault.body) });
      return res.end(req.method === 'HEAD' ? undefined : fault.body);
    }
    const extra = {};
    if (fault.stringToSign) {
      const dateLine = req.headers.date ?? req.headers['x-oss-date'] ?? target.params.Expires ?? '';
      extra.StringToSign = stringToSign(req, dateLine, canonicalResource(bucket, target.key, target.query));
      extra.OSSAccessKeyId = String(req.headers.authorization || '').replace(/^OSS ([^:]*):.*$/, '$1');
    }
    return sendError(res, fault.status, fault.code || 'InternalError', fault.message || 'Scripted failure.', extra);
  };
  if (fault.delayMs) return setTimeout(act, fault.delayMs);
  return act();
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    try {
      serve(req, res, Buffer.concat(chunks));
    } catch (e) {
      if (!res.headersSent) sendError(res, 500, 'InternalError', `fake-oss failure: ${e.message}`);
    }
  });
});
server.keepAliveTimeout = 5000;

const port = Number(process.argv[2] || process.env.FAKE_OSS_PORT || 0);
server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
