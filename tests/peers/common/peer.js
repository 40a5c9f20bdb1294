'use strict';
// Test helpers shared by the peers' own checks: start a peer (node <script>) on a free loopback port, read its
// "PORT <n>" line, stop it by pid; plain requests and control calls.
const { spawn } = require('node:child_process');
const http = require('node:http');

function startPeer(script) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [script, '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /^PORT (\d+)\n/.exec(out);
      if (m) resolve({ child, port: Number(m[1]), stop: () => child.kill('SIGTERM') });
    });
    child.on('exit', (code) => reject(new Error(`peer ${script} exited with ${code}`)));
  });
}

// One request to the peer; resolves {status, headers, body: Buffer}.
function request(port, method, path, { body, headers = {}, host } = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    const req = http.request(
      { host: '127.0.0.1', port, method, path, headers: { ...(host ? { host } : {}), ...(data ? { 'content-length': data.length } : {}), ...headers } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      },
    );
    req.on('error', reject);
    req.end(data);
  });
}

async function control(port, method, path, body) {
  const reply = await request(port, method, path, { body });
  return JSON.parse(reply.body.toString('utf8'));
}

module.exports = { startPeer, request, control };
