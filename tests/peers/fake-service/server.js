'use strict';
// Fake service API and web site on loopback. Route groups are the files of routes/, loaded in name
// order; each exports register(router, state), or `routes`, a list of {method, path, handle(req, res, body)}
// whose handler takes the raw body. CLI: node server.js [--port] N (0 = free port); the first stdout line is
// "PORT <n>".
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { Router } = require('./lib/router');
const { createState } = require('./lib/state');

const CORS_HEADERS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE, OPTIONS',
  'Access-Control-Allow-Headers': 'content-type, x-user-id, x-org-id, x-token',
  'Access-Control-Expose-Headers': 'retry-after',
  'Access-Control-Max-Age': '600',
};

function loadRoutes(router, state) {
  const dir = path.join(__dirname, 'routes');
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.js')).sort()) {
    const group = require(path.join(dir, file));
    if (group.register) group.register(router, state);
    for (const route of group.routes || []) {
      router.add(route.method, route.path, (req, res, ctx) => route.handle(req, res, ctx.raw));
    }
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function send(res, status, value, headers = {}) {
  const text = typeof value === 'string' ? value : JSON.stringify(value);
  res.writeHead(status, {
    ...CORS_HEADERS,
    'Content-Type': typeof value === 'string' ? 'text/plain; charset=utf-8' : 'application/json',
    ...headers,
  });
  res.end(text);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Starts the server on 127.0.0.1:port (0 picks a free port); resolves with {server, port, state, close}. */
function start({ port = 0 } = {}) {
  const state = createState();
  const router = new Router();
  loadRoutes(router, state);

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const base = `http://${req.headers.host}`;
    const raw = await readBody(req);
    const text = raw.toString('utf8');
    let body;
    try {
      body = text ? JSON.parse(text) : undefined;
    } catch {
      body = text;
    }
    const method = req.method.toUpperCase();
    if (method === 'OPTIONS') {
      res.writeHead(204, CORS_HEADERS);
      res.end();
      return;
    }
    const control = url.pathname.startsWith('/__control/');
    if (!control) {
      state.log.push({
        at: Date.now(),
        method,
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        headers: { ...req.headers },
        body,
      });
      const fault = state.takeFault(method, url.pathname);
      if (fault) {
        if (fault.delayMs) await sleep(fault.delayMs);
        if (fault.drop) {
          req.socket.destroy();
          return;
        }
        if (fault.refuse) {
          send(res, 200, { code: fault.refuse.code, message: fault.refuse.message ?? 'refused' });
          return;
        }
        if (fault.status) {
          send(res, fault.status, fault.body ?? { message: `fault ${fault.status}` }, fault.headers ?? {});
          return;
        }
      }
    }
    const found = router.match(method, url.pathname);
    if (!found) {
      send(res, 404, { message: 'no such route' });
      return;
    }
    const ctx = {
      params: found.params,
      query: Object.fromEntries(url.searchParams),
      body,
      raw,
      base,
      headers: req.headers,
      ok: (result) => send(res, 200, { code: '0', message: 'success', result }),
      refuse: (code, message) => send(res, 200, { code, message }),
      json: (status, value, headers) => send(res, status, value, headers),
      send: (status, type, data, headers = {}) => {
        res.writeHead(status, { ...CORS_HEADERS, 'Content-Type': type, ...headers });
        res.end(data);
      },
    };
    try {
      await found.route.handler(req, res, ctx);
    } catch (error) {
      send(res, 500, { message: String(error && error.message) });
    }
  });

  // Kept-alive connections are closed by their clients: one the service closed as idle could be closing
  // while a client sends its next call on it, and that call would fail (ECONNRESET). close() ends them.
  server.keepAliveTimeout = 0;

  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      const actual = server.address().port;
      resolve({
        server,
        port: actual,
        state,
        close: () =>
          new Promise((r) => {
            server.closeAllConnections?.();
            server.close(() => r());
          }),
      });
    });
  });
}

module.exports = { start };

if (require.main === module) {
  const i = process.argv.indexOf('--port');
  const port = Number(i >= 0 ? process.argv[i + 1] : process.argv[2] || 0);
  start({ port }).then(
    ({ port: actual }) => {
      process.stdout.write(`PORT ${actual}\n`);
    },
    (error) => {
      process.stderr.write(`fake-service: ${error.message}\n`);
      process.exit(1);
    },
  );
  const stop = () => process.exit(0);
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
