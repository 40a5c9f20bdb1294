'use strict';
// Fake service API for tests (Node, no framework). Every module in routes/ exports `routes`, a list of
// {method, path, handle(req, res, body)}; requests are matched by method and exact path (query ignored).
// Listens on 127.0.0.1 (port from argv[2], 0 = free port) and prints "PORT <n>" as its first stdout line.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const table = new Map();
const routesDir = path.join(__dirname, 'routes');
for (const file of fs.readdirSync(routesDir).filter((f) => f.endsWith('.js')).sort()) {
  for (const route of require(path.join(routesDir, file)).routes || []) table.set(`${route.method} ${route.path}`, route);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const pathname = req.url.split('?')[0];
    const route = table.get(`${req.method} ${pathname}`);
    if (!route) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      return res.end(`no route ${req.method} ${pathname}\n`);
    }
    Promise.resolve(route.handle(req, res, Buffer.concat(chunks))).catch((e) => {
      if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.end(`fake-service failure: ${e.message}\n`);
    });
  });
});

server.listen(Number(process.argv[2] || process.env.FAKE_SERVICE_PORT || 0), '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
