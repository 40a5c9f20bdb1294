// Serves a built interface the way the shell does: path fallbacks to the entry page, and the
// content security policy (with the script hashes) on every HTML page.
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join } from 'node:path';

export const POLICY =
  "default-src 'self' ipc:; style-src 'self' 'unsafe-inline'; connect-src 'self' * ipc: ipc://localhost http://ipc.localhost plugin:notification; img-src 'self' data: *; font-src 'self' *;";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.gif': 'image/gif',
  '.ico': 'image/x-icon',
};

function walk(dir, prefix = '') {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? walk(full, `${prefix}/${name}`) : [`${prefix}/${name}`];
  });
}

const sha256 = (bytes) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;

/** The asset table of a build folder: key -> bytes, plus the policy of its HTML pages. */
export function loadAssets(dir) {
  const assets = new Map(walk(dir).map((key) => [key, readFileSync(join(dir, key))]));
  const scripts = [...assets.keys()].filter((k) => k.endsWith('.js')).sort();
  // The page's own hash is that of its (empty) inline script text.
  const hashes = [...scripts.map((k) => sha256(assets.get(k))), sha256('')];
  const policy = `${POLICY} script-src 'self' ${hashes.join(' ')}`;
  return { assets, policy };
}

/** Resolves a request path to an asset key: trailing "/", decoding, then the fallbacks. */
export function resolveKey(assets, rawPath) {
  let p = rawPath.endsWith('/') ? rawPath.slice(0, -1) : rawPath;
  try {
    p = decodeURIComponent(p);
  } catch {
    // keep undecodable paths as they are
  }
  p = p === '' ? 'index.html' : p.replace(/^\//, '');
  for (const candidate of [p, `${p}.html`, `${p}/index.html`, 'index.html']) {
    if (assets.has(`/${candidate}`)) return `/${candidate}`;
  }
  return null;
}

export function startAssetServer(dir) {
  const { assets, policy } = loadAssets(dir);
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    const key = resolveKey(assets, path);
    if (!key) {
      res.writeHead(404).end('asset not found');
      return;
    }
    const headers = { 'Content-Type': TYPES[extname(key)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (key.endsWith('.html')) headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers).end(assets.get(key));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({ base: `http://127.0.0.1:${server.address().port}`, policy, close: () => new Promise((r) => server.close(r)) }),
    );
  });
}
