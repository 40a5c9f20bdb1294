// What the browser suites share: where the interface and the repository are, a free loopback port, the
// interface built in one of its bridge modes and served, Debian's chromium started headless, the end of
// a suite's processes, and the sign-in road through the service's login page.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startAssetServer } from './assetServer.mjs';

export const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const repoRoot = resolve(uiDir, '..');

const require = createRequire(import.meta.url);
const fakeService = require(resolve(repoRoot, 'tests/peers/fake-service/server.js'));

export const freePort = () =>
  new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });

function viteBuild(out, mode, env) {
  execFileSync(process.execPath, [resolve(uiDir, 'node_modules/vite/bin/vite.js'), 'build', '--logLevel', 'error', '--mode', mode], {
    cwd: uiDir,
    env: { ...process.env, TESSORA_UI_OUT: out, ...env },
    stdio: 'inherit',
  });
}

// Suites that differ only in their peers' addresses share one build: the interface is built once per mode
// and set of other variables, with a stand-in for each address, and every suite gets a copy with its own
// addresses put in. The builds live under node_modules/.cache, named after the interface's sources.
const ADDRESS_VARIABLES = ['VITE_API_BASE_URL', 'VITE_WEB_BASE_URL', 'VITE_ARIA2_URL'];
const standIn = (name) => `__TESSORA_E2E_${name}__`;
const buildCache = join(uiDir, 'node_modules', '.cache', 'tessora-e2e-builds');
let sourcesDigest;

function filesBelow(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? filesBelow(join(dir, e.name)) : [join(dir, e.name)]);
}

/** A digest of everything a build reads from the interface's folder. */
function interfaceSources() {
  if (sourcesDigest) return sourcesDigest;
  const hash = createHash('sha256');
  const roots = ['src', 'public'].flatMap((d) => filesBelow(join(uiDir, d)));
  const single = ['index.html', 'vite.config.ts', 'tsconfig.json', 'package-lock.json'].map((f) => join(uiDir, f));
  for (const file of [...roots.sort(), ...single].filter((f) => existsSync(f))) {
    hash.update(file.slice(uiDir.length)).update('\0').update(readFileSync(file)).update('\0');
  }
  sourcesDigest = hash.digest('hex').slice(0, 16);
  return sourcesDigest;
}

/** Copies `from` into `to`, each stand-in replaced by its address. */
function copyWithAddresses(from, to, addresses) {
  mkdirSync(to, { recursive: true });
  for (const entry of readdirSync(from, { withFileTypes: true })) {
    const source = join(from, entry.name);
    const target = join(to, entry.name);
    if (entry.isDirectory()) {
      copyWithAddresses(source, target, addresses);
      continue;
    }
    const bytes = readFileSync(source);
    let text = null;
    for (const [name, value] of addresses) {
      const marker = standIn(name);
      if (bytes.includes(marker)) text = (text ?? bytes.toString('utf8')).replaceAll(marker, value);
    }
    writeFileSync(target, text ?? bytes);
  }
}

/** Builds the interface into `out` for `mode` ('fake-bridge', 'test-bridge'), with extra build variables. */
export function buildUi(out, mode, env = {}) {
  const addresses = ADDRESS_VARIABLES.filter((name) => env[name] !== undefined).map((name) => [name, env[name]]);
  const buildEnv = { ...env };
  for (const [name] of addresses) buildEnv[name] = standIn(name);
  const sources = interfaceSources();
  const variant = createHash('sha256').update(JSON.stringify([mode, Object.entries(buildEnv).sort()])).digest('hex').slice(0, 16);
  const cached = join(buildCache, `${sources}-${variant}`);
  if (!existsSync(cached)) {
    mkdirSync(buildCache, { recursive: true });
    // Builds of earlier sources go; a build of these sources that another suite is making stays.
    for (const name of readdirSync(buildCache)) {
      if (!name.startsWith(`${sources}-`)) rmSync(join(buildCache, name), { recursive: true, force: true });
    }
    const building = `${cached}.${process.pid}`;
    viteBuild(building, mode, buildEnv);
    try {
      renameSync(building, cached);
    } catch {
      // Another suite put the same build in place first.
      rmSync(building, { recursive: true, force: true });
    }
  }
  rmSync(out, { recursive: true, force: true });
  copyWithAddresses(cached, out, addresses);
}

/** Builds the interface into `out` and serves it as the shell does; gives the asset server. */
export function serveUi(out, mode, env = {}) {
  buildUi(out, mode, env);
  return startAssetServer(out);
}

// The interface built into `work`/dist for `mode` against the service at `serviceBase` and served.
export const serveUiAgainst = (work, mode, serviceBase, env = {}) =>
  serveUi(join(work, 'dist'), mode, { VITE_API_BASE_URL: serviceBase, VITE_WEB_BASE_URL: serviceBase, ...env });

// The fake service on a free loopback port, with its base address.
export async function startFakeService() {
  const service = await fakeService.start({ port: 0 });
  return { service, serviceBase: `http://127.0.0.1:${service.port}` };
}

// A fake-bridge suite's peers: the screenshot folders, the fake service, the interface served from a new `prefix` folder, and a browser.
export async function startFakeBridgeSuite(prefix, ...shotDirs) {
  for (const dir of shotDirs) mkdirSync(dir, { recursive: true });
  return startingAll(async (keep) => {
    const { service, serviceBase } = await startFakeService();
    keep(service);
    const work = mkdtempSync(join(tmpdir(), prefix));
    const site = keep(await serveUiAgainst(work, 'fake-bridge', serviceBase));
    const browser = keep(await launchChromium());
    return { service, serviceBase, work, site, browser };
  });
}

// POSTs `body` as JSON to the fake service's /__control/`route` at `serviceBase`.
export const postControl = (serviceBase, route, body) =>
  fetch(`${serviceBase}/__control/${route}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body ?? {}) });

/** Ends what a suite started, in the order given (each by its close, else its stop), then removes `work`. */
// Runs a start-up whose steps pass each peer to `keep`; when a step fails, the kept peers are stopped first.
export async function startingAll(body) {
  const kept = [];
  try {
    return await body((part) => {
      kept.push(part);
      return part;
    });
  } catch (error) {
    await shutDown(undefined, ...kept.reverse());
    throw error;
  }
}

export async function shutDown(work, ...parts) {
  for (const part of parts) {
    if (part?.close) await part.close();
    else if (part?.stop) await part.stop();
  }
  if (work) rmSync(work, { recursive: true, force: true });
}

const CHROMIUM = {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-sync'],
};

/** A throwaway browser (each suite opens its own contexts). */
export const launchChromium = () => chromium.launch(CHROMIUM);

/** One context with its profile in `dir` and a 1280×800 window. */
export const launchChromiumProfile = (dir) => chromium.launchPersistentContext(dir, { ...CHROMIUM, viewport: { width: 1280, height: 800 } });

/**
 * Signs in from the login page of `base`: the address the page asked the system browser to open is
 * followed to its deep link, which is handed back to the page. With `bridge` the page runs on the test
 * bridge (waits for its event stream first, and ends in the personal space); `onLink` sees the link first;
 * `loginText` is the sign-in button's text in the page's language.
 */
export async function signIn(page, base, { bridge = false, onLink, loginText = 'Mobile/Email Login' } = {}) {
  await page.goto(`${base}/login`);
  if (bridge) await page.waitForFunction(() => window.__tessoraBridge?.eventsOpen === true);
  await page.getByText(loginText).click();
  await page.waitForURL(`${base}/loading`);
  const [address] = await page.evaluate((real) => (real ? window.__tessoraBridge : window.__tessoraFake).opened, bridge);
  const link = (await fetch(address, { redirect: 'manual' })).headers.get('location');
  await onLink?.(link);
  await page.evaluate((url) => window.__tessoraIpc.emit('deep-link://new-url', [url]), link);
  await page.waitForURL(`${base}/org`);
  if (!bridge) return;
  await page.getByText('Personal Space').click();
  await page.waitForURL(`${base}/material`);
}
