'use strict';
// Fault-injecting HTTP proxy between the core and an object store (moto, fake OSS). Usage:
//   node server.js <port|0> [--target http://127.0.0.1:N]
// prints "PORT <n>" once listening. Requests are forwarded unchanged (Host header included, so signatures
// still verify). Rules, checked in order, pick requests by method, by query keys ("uploads", "uploadId",
// "partNumber", with an optional exact value) and by count, and then answer a status with an S3/OSS error
// body, reset the connection, delay, hold, or forward and then drop the reply. Every request is logged with
// its start and end times and the number in flight when it started.
//
// "hold" keeps each matching request waiting until `count` of them wait together, then lets that group go
// on (forwarded) at once, so a test can see N requests in flight however slowly the client sends them. A
// group that is not full after `holdMs` (default 60000) goes on anyway; its requests are logged with
// "hold": "timeout" (a full group's with "hold": "count"). Use "times" to hold only the first group.
//
// Control (JSON): POST /__control/target {"url"}; POST /__control/rules {"rules": [...]} (replaces);
// POST /__control/reset (rules and log); GET /__control/log -> {"requests": [...], "maxInFlight": n};
// POST /__control/await {"method"?, "query"?, "when": "stored"|"answered", "count": n, "timeoutMs"?} answers
// {"reached": bool, "count": k} as soon as n logged requests (since the last reset) that match have got the
// store's answer ("stored") or have passed it on to a client still there ("answered"), or after timeoutMs
// (default 5000) with the count so far: a test can act within a millisecond of that moment.
// A query filter (rules and await): {key: true (present) | false (absent) | "value"}.
// A rule: {"method"?, "query"?: {key: true|false|"value"}, "skip"?: n, "times"?: n (default unlimited),
//          "action": "status"|"reset"|"delay"|"hold"|"drop"|"stall", "status"?, "code"?, "delayMs"?, "count"?,
//          "holdMs"?, "bytes"?, "reply"?}.
// "delay" waits `delayMs` before forwarding, or with "reply": true after forwarding, before the answer (the
// store has done the work, its answer is late). A request whose client closed while it waited (delay or hold)
// is not forwarded.
// "stall" never answers (the request is not forwarded) and keeps the connection open until the client
// closes it; with "bytes" it forwards, sends the reply's head and its first `bytes` body bytes, then goes
// silent the same way.
const http = require('node:http');

let target = null;
let rules = [];
let log = [];
let inFlight = 0;
let maxInFlight = 0;

function errorBody(code, status) {
  return `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>injected ${status}</Message>` +
    `<RequestId>fault-proxy</RequestId></Error>`;
}

// Whether a request (its method and query parameters) passes a rule's or a waiter's filter.
function passes(filter, method, params) {
  if (filter.method && filter.method !== method) return false;
  for (const [key, want] of Object.entries(filter.query || {})) {
    if (want === false) {
      if (params.has(key)) return false;
      continue;
    }
    if (!params.has(key)) return false;
    if (want !== true && params.get(key) !== String(want)) return false;
  }
  return true;
}

function matches(rule, req, url) {
  return passes(rule, req.method, url.searchParams);
}

// Waiters of /__control/await; each is checked whenever a logged request gets or passes on an answer.
let waiters = [];

function reachedCount(waiter) {
  let n = 0;
  for (const entry of log) {
    if (entry[waiter.when] !== undefined && passes(waiter, entry.method, new URLSearchParams(entry.query))) n += 1;
  }
  return n;
}

function wakeWaiters() {
  waiters = waiters.filter((w) => {
    const count = reachedCount(w);
    if (count < w.count) return true;
    clearTimeout(w.timer);
    w.send({ reached: true, count });
    return false;
  });
}

// Records that `entry` reached `when` ("stored": the store answered; "answered": passed on to the client).
function mark(entry, when) {
  entry[when] = Date.now();
  wakeWaiters();
}

// The first rule that matches and still has uses left; counts every match.
function pick(req, url) {
  for (const rule of rules) {
    if (!matches(rule, req, url)) continue;
    rule.seen = (rule.seen || 0) + 1;
    if (rule.seen <= (rule.skip || 0)) continue;
    if (rule.times !== undefined && rule.used >= rule.times) continue;
    rule.used = (rule.used || 0) + 1;
    return rule;
  }
  return null;
}

// Waits until the rule's group of `count` is full or its guard passes; resolves with how it ended.
function hold(rule) {
  return new Promise((resolve) => {
    if (!rule.group) {
      const group = { waiting: [] };
      group.timer = setTimeout(() => release(rule, group, 'timeout'), rule.holdMs || 60000);
      rule.group = group;
    }
    const group = rule.group;
    group.waiting.push(resolve);
    if (group.waiting.length >= (rule.count || 1)) release(rule, group, 'count');
  });
}

function release(rule, group, why) {
  clearTimeout(group.timer);
  if (rule.group === group) rule.group = null;
  for (const resolve of group.waiting) resolve(why);
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

// Rules that are replaced let their held requests go on.
function releaseAll() {
  for (const rule of rules) if (rule.group) release(rule, rule.group, 'reset');
}

function control(req, res, url, body) {
  const send = (value) => { res.writeHead(200, { 'content-type': 'application/json' }); res.end(JSON.stringify(value)); };
  const input = body.length ? JSON.parse(body.toString('utf8')) : {};
  if (url.pathname === '/__control/target') { target = new URL(input.url); return send({ ok: true }); }
  if (url.pathname === '/__control/rules') { releaseAll(); rules = (input.rules || []).map((r) => ({ ...r, seen: 0, used: 0 })); return send({ ok: true }); }
  if (url.pathname === '/__control/reset') { releaseAll(); rules = []; log = []; maxInFlight = inFlight; return send({ ok: true }); }
  if (url.pathname === '/__control/log') return send({ requests: log, maxInFlight });
  if (url.pathname === '/__control/await') {
    if (input.when !== 'stored' && input.when !== 'answered') { res.writeHead(400); return res.end(); }
    const waiter = { method: input.method, query: input.query, when: input.when, count: input.count || 1, send };
    const count = reachedCount(waiter);
    if (count >= waiter.count) return send({ reached: true, count });
    waiter.timer = setTimeout(() => {
      waiters = waiters.filter((w) => w !== waiter);
      send({ reached: false, count: reachedCount(waiter) });
    }, input.timeoutMs || 5000);
    waiters.push(waiter);
    return undefined;
  }
  res.writeHead(404); res.end();
}

function forward(req, body) {
  return new Promise((resolve, reject) => {
    const out = http.request({ host: target.hostname, port: target.port, method: req.method, path: req.url, headers: req.headers }, (reply) => {
      const chunks = [];
      reply.on('data', (c) => chunks.push(c));
      reply.on('end', () => resolve({ status: reply.statusCode, headers: reply.headers, body: Buffer.concat(chunks) }));
    });
    out.on('error', reject);
    out.end(body);
  });
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://proxy');
  const body = await readBody(req);
  if (url.pathname.startsWith('/__control/')) return control(req, res, url, body);
  inFlight += 1;
  maxInFlight = Math.max(maxInFlight, inFlight);
  const entry = { method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), start: Date.now(), inFlight, action: 'forward' };
  log.push(entry);
  const done = () => { inFlight -= 1; entry.end = Date.now(); };
  const rule = pick(req, url);
  try {
    if (rule) entry.action = rule.action;
    const wait = () => new Promise((r) => setTimeout(r, rule.delayMs || 0));
    if (rule && rule.action === 'delay' && !rule.reply) await wait();
    if (rule && rule.action === 'hold') entry.hold = await hold(rule);
    // A client that gave up while its request waited here: nothing reaches the store, as with a slow link.
    if (rule && (rule.action === 'delay' || rule.action === 'hold') && !rule.reply && req.socket.destroyed) {
      entry.error = 'client gone';
      done();
      return;
    }
    if (rule && rule.action === 'reset') { done(); req.socket.destroy(); return; }
    if (rule && rule.action === 'stall') {
      req.socket.on('close', done);
      if (rule.bytes === undefined) return;
      const reply = await forward(req, body);
      entry.status = reply.status;
      mark(entry, 'stored');
      const headers = { ...reply.headers };
      delete headers['transfer-encoding'];
      headers['content-length'] = Math.max(reply.body.length, rule.bytes + 1);
      res.writeHead(reply.status, headers);
      res.write(reply.body.subarray(0, rule.bytes));
      return;
    }
    if (rule && rule.action === 'status') {
      const status = rule.status || 500;
      const text = errorBody(rule.code || 'InternalError', status);
      done();
      res.writeHead(status, { 'content-type': 'application/xml', 'content-length': Buffer.byteLength(text) });
      res.end(text);
      return;
    }
    const reply = await forward(req, body);
    entry.status = reply.status;
    mark(entry, 'stored');
    if (rule && rule.action === 'delay' && rule.reply) await wait();
    if (rule && rule.action === 'drop') { done(); req.socket.destroy(); return; }
    done();
    res.writeHead(reply.status, reply.headers);
    // Written to the client's socket before any waiter hears of it. A client that is gone (killed while
    // the answer was held) was answered by no one.
    const gone = req.socket.destroyed;
    res.end(reply.body);
    if (gone) entry.error = 'client gone';
    else mark(entry, 'answered');
  } catch (e) {
    done();
    entry.error = String(e.message || e);
    res.writeHead(502); res.end();
  }
});

const i = process.argv.indexOf('--target');
if (i >= 0) target = new URL(process.argv[i + 1]);
server.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
