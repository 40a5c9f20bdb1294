'use strict';
// Storage-credential (STS) route of the fake service: POST /velkor-material/oss.
//
// It checks the four request headers the client must send, answers from a queue of scripted replies (then the
// default success reply), counts calls and logs every request. Control:
//   POST /__control/sts  {reset?: bool, expect?: {userId, token} | {issued: true},
//                         credentials?: {...result fields}, replies?: [reply...]}   (replies are appended)
//   `expect: {issued: true}` accepts every sign-in the fake issued (not refused, "x-user-id" its owner), as the
//   service routes do; otherwise only the one userId/token pair is accepted.
//   GET  /__control/sts  {calls, requests: [{headers, problems, bodyLength}]}
// A reply: {status?: 200, code?, message?, result?, omitResult?: bool, json?: any, body?: text,
//           contentType?, delayMs?, times?: 1}. `json` or `body` replace the whole reply text; otherwise the
// envelope is {code, message, result}, where result defaults to the current credentials (null and objects are
// sent as given). `code` is sent as given, so strings such as "+100003" work.
// Other route modules may call `setCredentialSource(async () => resultRecord)` to hand out real temporary
// credentials (for example from an S3 peer) instead of the fixed ones.

const EXPECTED_ACCEPT = '*/*';
const EXPECTED_CONTENT_TYPE = 'application/x-www-form-urlencoded; charset=utf-8';

function defaultCredentials() {
  return {
    bucket: 'test-bucket',
    stsAccessSecurityToken: 'fakeToken1',
    stsEndPoint: 'http://localhost:9',
    stsRegion: 'cn-test',
    stsAccessKeyId: 'STS.fakeKeyId1',
    stsAccessKeySecret: 'fakeSecret1',
    key: 'unused',
  };
}

function fresh() {
  return { expect: { userId: 'u1', token: 't1' }, credentials: defaultCredentials(), replies: [], calls: 0, requests: [] };
}

let state = fresh();
let credentialSource = null;
let service = null; // the server's state: the issued sign-ins

function expected(headers) {
  if (state.expect.issued) {
    const entry = service && service.tokens.get(headers['x-token']);
    return Boolean(entry && !entry.refused && entry.userId === headers['x-user-id']);
  }
  return headers['x-user-id'] === state.expect.userId && headers['x-token'] === state.expect.token;
}

function setCredentialSource(source) {
  credentialSource = source;
}

function send(res, status, text, contentType) {
  res.writeHead(status, { 'Content-Type': contentType, 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

async function replyText(reply) {
  if (reply.body !== undefined) return reply.body;
  if (reply.json !== undefined) return JSON.stringify(reply.json);
  const envelope = { code: reply.code === undefined ? 0 : reply.code, message: reply.message === undefined ? 'success' : reply.message };
  if (!reply.omitResult) {
    if (reply.result !== undefined) envelope.result = reply.result;
    else envelope.result = credentialSource ? await credentialSource() : state.credentials;
  }
  return JSON.stringify(envelope);
}

async function handleSts(req, res, body) {
  state.calls += 1;
  const problems = [];
  if (req.headers.accept !== EXPECTED_ACCEPT) problems.push(`accept: ${req.headers.accept}`);
  if (req.headers['content-type'] !== EXPECTED_CONTENT_TYPE) problems.push(`content-type: ${req.headers['content-type']}`);
  if (req.headers['x-user-id'] === undefined) problems.push('x-user-id missing');
  if (req.headers['x-token'] === undefined) problems.push('x-token missing');
  state.requests.push({
    headers: {
      accept: req.headers.accept,
      'content-type': req.headers['content-type'],
      'x-user-id': req.headers['x-user-id'],
      'x-token': req.headers['x-token'],
      expect: req.headers.expect,
    },
    problems,
    bodyLength: body.length,
  });
  if (problems.length) return send(res, 400, `bad STS request: ${problems.join('; ')}\n`, 'text/plain');

  let reply = state.replies[0];
  if (reply) {
    reply.remaining -= 1;
    if (reply.remaining <= 0) state.replies.shift();
  } else if (!expected(req.headers)) {
    reply = { code: 100003, message: 'invalid user or token', omitResult: true };
  } else {
    reply = {};
  }
  if (reply.delayMs) await new Promise((resolve) => setTimeout(resolve, reply.delayMs));
  const text = await replyText(reply);
  return send(res, reply.status === undefined ? 200 : reply.status, text, reply.contentType || 'application/json');
}

function handleControl(req, res, body) {
  if (req.method === 'GET') return send(res, 200, JSON.stringify({ calls: state.calls, requests: state.requests }), 'application/json');
  let input;
  try {
    input = body.length ? JSON.parse(body.toString('utf8')) : {};
  } catch (e) {
    return send(res, 400, JSON.stringify({ error: e.message }), 'application/json');
  }
  if (input.reset) state = fresh();
  if (input.expect) state.expect = input.expect.issued ? { issued: true } : { ...state.expect, issued: false, ...input.expect };
  if (input.credentials) state.credentials = { ...state.credentials, ...input.credentials };
  for (const reply of input.replies || []) state.replies.push({ ...reply, remaining: reply.times === undefined ? 1 : reply.times });
  return send(res, 200, JSON.stringify({ ok: true }), 'application/json');
}

module.exports = {
  setCredentialSource,
  register(router, serviceState) {
    service = serviceState;
  },
  routes: [
    { method: 'POST', path: '/velkor-material/oss', handle: handleSts },
    { method: 'POST', path: '/__control/sts', handle: handleControl },
    { method: 'GET', path: '/__control/sts', handle: handleControl },
  ],
};
