// Peers of the real-core suite: moto_server as the object store (signature checks on, an IAM user and a
// role that may use S3, one bucket), the fault proxy in front of it, and tessora-bridge itself. Every
// process is started here and stopped by its pid.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, createHmac } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createConnection } from 'node:net';
import { join } from 'node:path';
import { freePort, launchChromium, repoRoot, serveUiAgainst, startFakeService, startingAll } from './support.mjs';

export const REGION = 'us-east-1';
export const BUCKET = 'tessora-ui-test';

const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const hmac = (key, text) => createHmac('sha256', key).update(text, 'utf8').digest();
const enc = (s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
const form = (params) => Object.entries(params).map(([k, v]) => `${enc(k)}=${enc(String(v))}`).join('&');
const xmlField = (body, name) => (new RegExp(`<${name}>([^<]*)</${name}>`).exec(body) || [])[1];

/** One Signature V4 request to `endpoint` (path already encoded, query as a sorted text). */
async function signedRequest(endpoint, { service, method, path, query = '', body = '', contentType, key }) {
  const host = new URL(endpoint).host;
  const amzDate = new Date().toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
  const day = amzDate.slice(0, 8);
  const payload = sha256(body);
  const headers = { host, 'x-amz-content-sha256': payload, 'x-amz-date': amzDate };
  if (contentType) headers['content-type'] = contentType;
  const names = Object.keys(headers).sort();
  const canonical = [method, path, query, ...names.map((n) => `${n}:${headers[n]}`), '', names.join(';'), payload].join('\n');
  const scope = `${day}/${REGION}/${service}/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256(canonical)].join('\n');
  let signing = hmac(`AWS4${key.secretAccessKey}`, day);
  for (const part of [REGION, service, 'aws4_request']) signing = hmac(signing, part);
  const signature = createHmac('sha256', signing).update(toSign, 'utf8').digest('hex');
  headers.authorization = `AWS4-HMAC-SHA256 Credential=${key.accessKeyId}/${scope}, SignedHeaders=${names.join(';')}, Signature=${signature}`;
  delete headers.host;
  const response = await fetch(`${endpoint}${path}${query ? `?${query}` : ''}`, { method, headers, body: body === '' ? undefined : body });
  return { status: response.status, bytes: Buffer.from(await response.arrayBuffer()) };
}

const waitFor = async (what, check, tries = 300) => {
  for (let i = 0; i < tries; i += 1) {
    if (await check().catch(() => false)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what} did not happen`);
};

/**
 * A server forked by tests/peers/moto-fork at TESSORA_MOTO_FORK (moto imported once for the whole run), or
 * undefined when there is none or it does not answer. It ends with this process.
 */
async function forkMoto(port, logPath) {
  const socketPath = process.env.TESSORA_MOTO_FORK;
  if (!socketPath) return undefined;
  const answer = await new Promise((resolve) => {
    const socket = createConnection(socketPath);
    let text = '';
    socket.setTimeout(30000, () => socket.destroy());
    socket.on('connect', () => socket.write(`${JSON.stringify({ host: '127.0.0.1', port, log: logPath, no_auth_count: 5, owner: process.pid })}\n`));
    socket.on('data', (chunk) => { text += chunk; });
    socket.on('close', () => resolve(text));
    socket.on('error', () => resolve(''));
  });
  const pid = (() => { try { return JSON.parse(answer).pid; } catch { return undefined; } })();
  if (!Number.isInteger(pid)) return undefined;
  return { stop: () => { try { process.kill(pid, 'SIGTERM'); } catch { /* already gone */ } } };
}

/** moto_server on a free port, prepared like the C++ peer: user key, role, bucket; then checks on. */
export async function startMoto(logDir) {
  const port = await freePort();
  const endpoint = `http://127.0.0.1:${port}`;
  const logPath = join(logDir, 'moto.log');
  const child = (await forkMoto(port, logPath)) ?? (() => {
    const log = openSync(logPath, 'w');
    const spawned = spawn('moto_server', ['-H', '127.0.0.1', '-p', String(port)], {
      env: { ...process.env, PATH: `${process.env.PATH}:/root/.pyenv/shims`, INITIAL_NO_AUTH_ACTION_COUNT: '5' },
      stdio: ['ignore', log, log],
    });
    return { stop: () => spawned.kill('SIGTERM') };
  })();
  await waitFor('moto_server start', async () => (await fetch(`${endpoint}/moto-api/data.json`)).ok);
  const bootstrap = { accessKeyId: 'AKIABOOTSTRAP0000000', secretAccessKey: 'bootstrap' };
  const iam = async (params) => {
    const reply = await signedRequest(endpoint, {
      service: 'iam', method: 'POST', path: '/', body: form({ ...params, Version: '2010-05-08' }),
      contentType: 'application/x-www-form-urlencoded; charset=utf-8', key: bootstrap,
    });
    if (reply.status !== 200) throw new Error(`IAM ${params.Action} failed: ${reply.bytes}`);
    return reply.bytes.toString('utf8');
  };
  const allow = (action) => JSON.stringify({ Version: '2012-10-17', Statement: [{ Effect: 'Allow', Action: action, Resource: '*' }] });
  await iam({ Action: 'CreateUser', UserName: 'tessora' });
  const keyXml = await iam({ Action: 'CreateAccessKey', UserName: 'tessora' });
  const userKey = { accessKeyId: xmlField(keyXml, 'AccessKeyId'), secretAccessKey: xmlField(keyXml, 'SecretAccessKey') };
  await iam({ Action: 'PutUserPolicy', UserName: 'tessora', PolicyName: 'all', PolicyDocument: allow('*') });
  const trust = JSON.stringify({ Version: '2012-10-17', Statement: [{ Effect: 'Allow', Principal: { AWS: '*' }, Action: 'sts:AssumeRole' }] });
  const roleXml = await iam({ Action: 'CreateRole', RoleName: 'uploader', AssumeRolePolicyDocument: trust });
  await iam({ Action: 'PutRolePolicy', RoleName: 'uploader', PolicyName: 's3', PolicyDocument: allow('s3:*') });
  await fetch(`${endpoint}/moto-api/reset-auth`, { method: 'POST', body: '0' });
  const s3 = (method, path, query = '') => signedRequest(endpoint, { service: 's3', method, path, query, key: userKey });
  const refused = await signedRequest(endpoint, { service: 's3', method: 'GET', path: '/', key: { ...userKey, secretAccessKey: `${userKey.secretAccessKey}x` } });
  if (refused.status !== 403) throw new Error('moto_server does not check signatures');
  const made = await s3('PUT', `/${BUCKET}`);
  if (made.status !== 200) throw new Error(`cannot create the bucket: ${made.bytes}`);
  return {
    endpoint,
    /** The body of the fake service's POST /__control/sts-moto. */
    stsMoto: { endpoint, ...userKey, roleArn: xmlField(roleXml, 'Arn'), bucket: BUCKET, region: REGION },
    /** The object's bytes, or null when it is not there. */
    async object(key) {
      const reply = await s3('GET', `/${BUCKET}/${key.split('/').map(enc).join('/')}`);
      return reply.status === 200 ? reply.bytes : null;
    },
    /** Keys of the multipart uploads still open. */
    async openUploads() {
      const reply = await s3('GET', `/${BUCKET}`, 'uploads=');
      return [...reply.bytes.toString('utf8').matchAll(/<Key>([^<]*)<\/Key>/g)].map((m) => m[1]);
    },
    stop: () => child.stop(),
  };
}

/** The fault proxy in front of `target`; `rules(list)` replaces its rules, `log()` its request log. */
export async function startFaultProxy(repoRoot, target) {
  const child = spawn(process.execPath, [join(repoRoot, 'tests/peers/fault-proxy/server.js'), '0', '--target', target], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const m = /PORT (\d+)/.exec(text);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', () => reject(new Error('fault proxy ended')));
  });
  const base = `http://127.0.0.1:${port}`;
  const control = async (path, body) => (await fetch(`${base}/__control/${path}`, { method: 'POST', body: JSON.stringify(body ?? {}) })).json();
  return {
    base,
    rules: (rules) => control('rules', { rules }),
    log: async () => (await control('log')).requests,
    stop: () => child.kill('SIGTERM'),
  };
}

/**
 * tessora-bridge on `port` with `home` as HOME; resolves once it listens. `stop()` ends it with SIGTERM,
 * `kill()` with SIGKILL; both resolve when it has ended.
 */
export async function startBridge({ program, home, port, token, env }) {
  if (!existsSync(program)) throw new Error(`${program} is missing: build it with cmake --build build/release --target tessora-bridge`);
  const err = openSync(join(home, `bridge-${Date.now()}.err`), 'w');
  const child = spawn(program, ['--port', String(port)], {
    env: { HOME: home, PATH: process.env.PATH, LANG: 'en_US.UTF-8', TESSORA_TEST_BRIDGE_TOKEN: token, ...env },
    stdio: ['ignore', 'pipe', err],
  });
  const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('bridge listening on')) resolve();
    });
    ended.then(({ code }) => reject(new Error(`tessora-bridge ended with ${code} before listening`)));
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    /** One call over the bridge; the reply value, or throws with the failure text. */
    async call(name, args = {}) {
      const response = await fetch(`${base}/ipc/${encodeURIComponent(name)}`, {
        method: 'POST',
        headers: { 'content-type': 'application/json', 'x-tessora-bridge-token': token },
        body: JSON.stringify(args),
      });
      const text = await response.text();
      const value = text === '' ? null : JSON.parse(text);
      if (!response.ok) throw new Error(`${name}: ${text}`);
      return value;
    },
    stop: () => (child.kill('SIGTERM'), ended),
    kill: () => (child.kill('SIGKILL'), ended),
    ended,
  };
}

// Where tessora-bridge is: TESSORA_BRIDGE, else build/release/tessora-bridge of this checkout.
export const bridgeProgram = process.env.TESSORA_BRIDGE ?? join(repoRoot, 'build/release/tessora-bridge');

// A new `prefix` folder in the temporary directory with home/ in it, and chosen/ (`target`) when `chosen`.
export function makeSuiteWork(prefix, { chosen = false } = {}) {
  const work = mkdtempSync(join(tmpdir(), prefix));
  const home = join(work, 'home');
  const target = join(work, 'chosen');
  mkdirSync(home);
  if (chosen) mkdirSync(target);
  return { work, home, target };
}

// moto (logging into `work`), the fault proxy in front of it, and the fake service handing out moto's credentials.
export async function startStorePeers(work) {
  return startingAll(async (keep) => {
    const moto = keep(await startMoto(work));
    const proxy = keep(await startFaultProxy(repoRoot, moto.endpoint));
    const { service, serviceBase } = await startFakeService();
    keep(service);
    const url = `${serviceBase}/__control/sts-moto`;
    const response = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(moto.stsMoto) });
    assert.ok(response.ok, `${url}: ${response.status}`);
    await response.arrayBuffer();
    return { moto, proxy, service, serviceBase };
  });
}

// tessora-bridge against the fake service with its engine on `enginePort`, and the object store behind `proxy` when given.
export const startSuiteBridge = ({ home, port, token, enginePort, serviceBase, proxy }) =>
  startBridge({
    program: bridgeProgram,
    home,
    port,
    token,
    env: {
      TESSORA_ARIA2_PORT: String(enginePort),
      TESSORA_API_BASE_URL: serviceBase,
      TESSORA_WEB_BASE_URL: serviceBase,
      ...(proxy ? { AWS_ENDPOINT_URL_S3: proxy.base, AWS_REGION: REGION } : {}),
    },
  });

// The interface built for the test bridge against the fake service (the engine's RPC on `enginePort` when given), served, and a browser.
export async function startTestBridgeUi(work, serviceBase, enginePort) {
  const aria2 = enginePort === undefined ? {} : { VITE_ARIA2_URL: `ws://127.0.0.1:${enginePort}/jsonrpc` };
  const site = await serveUiAgainst(work, 'test-bridge', serviceBase, aria2);
  return { site, browser: await launchChromium() };
}

// A download suite's peers: its `prefix` folder (home/, chosen/), the fake service, tessora-bridge with its engine, the interface, a browser.
export async function startDownloadSuite(prefix, token) {
  const { work, home, target } = makeSuiteWork(prefix, { chosen: true });
  return startingAll(async (keep) => {
    const { service, serviceBase } = await startFakeService();
    keep(service);
    const enginePort = await freePort();
    const bridge = keep(await startSuiteBridge({ home, port: await freePort(), token, enginePort, serviceBase }));
    const { site, browser } = await startTestBridgeUi(work, serviceBase, enginePort);
    return { work, home, target, service, serviceBase, bridge, site, browser };
  });
}

// Waits until `check` answers a truthy value and returns it; fails with `what` after `tries` tenths of a second (about a minute).
export async function until(what, check, tries = 600) {
  for (let i = 0; i < tries; i += 1) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what} did not happen`);
}

// The space's lists as the store file under `home` holds them (written at most every 5 s); undefined before it is written.
export function storedListsIn(home) {
  const file = join(home, '.local/share/cc.tessora.sync', 'persist-0.json');
  if (!existsSync(file)) return undefined;
  const value = JSON.parse(readFileSync(file, 'utf8')).persist;
  const state = typeof value === 'string' ? JSON.parse(value) : value;
  return state?.state ?? state;
}

// What the core and the page still hold: each unfinished core task (name, status, error, parts), the rows
// shown, and the lines the core logged as warnings or errors. Written into a failure so that a CI run
// says why a list did not empty.
export async function leftOver(page, bridge, home) {
  const lines = [];
  try {
    const tasks = await bridge.call('get_all_tasks');
    const byStatus = {};
    for (const t of tasks) byStatus[t.status] = (byStatus[t.status] ?? 0) + 1;
    lines.push(`core tasks: ${tasks.length} ${JSON.stringify(byStatus)}`);
    for (const t of tasks.filter((task) => task.status !== 'Completed')) {
      const parts = (t.chunks ?? []).map((c) => c.status?.[0] ?? '?').join('');
      lines.push(`  ${t.file_path.split('/').pop()}: ${t.status}, retries ${t.retry_count}, upload id ${t.upload_id ?? '-'}, parts ${parts}, error ${JSON.stringify(t.error ?? null)}`);
    }
    lines.push(`core status: ${JSON.stringify(await bridge.call('get_system_status'))}`);
  } catch (error) {
    lines.push(`core tasks unreadable: ${error.message}`);
  }
  try {
    const rows = await page.getByTestId('transfer-row').evaluateAll((all) =>
      all.map((row) => `${row.innerText.replace(/\s+/g, ' ').trim()} [${[...row.querySelectorAll('[data-status]')].map((e) => e.dataset.status).join(',')}]`));
    lines.push(`rows shown: ${rows.length}`, ...rows.map((r) => `  ${r}`));
    const head = await page.getByTestId('transfer-progress-count').allInnerTexts();
    if (head.length) lines.push(`header: ${head.join(' ')}`);
    // Whether the row poll still asks the core, and for which tasks.
    const polls = () => page.evaluate(() => {
      const calls = window.__tessoraBridge.callsOf('get_tasks_batch');
      return { count: calls.length, last: calls.at(-1)?.args };
    });
    const first = await polls();
    await new Promise((r) => setTimeout(r, 3000));
    const second = await polls();
    lines.push(`row polls: ${first.count}, 3 s later ${second.count}; last asked: ${JSON.stringify(second.last)}`);
  } catch (error) {
    lines.push(`rows unreadable: ${error.message}`);
  }
  if (home) {
    const logs = join(home, '.local/state/cc.tessora.sync', 'logs');
    const files = existsSync(logs) ? readdirSync(logs).map((f) => join(logs, f)) : [];
    for (const file of [...files, ...readdirSync(home).filter((f) => f.endsWith('.err')).map((f) => join(home, f))]) {
      const warnings = readFileSync(file, 'utf8').split('\n').filter((l) => / (WARN|ERROR) /.test(l));
      if (warnings.length) lines.push(`${file} (last warnings):`, ...warnings.slice(-40).map((l) => `  ${l}`));
    }
  }
  return lines.join('\n');
}

// Waits for the empty transfer list; a timeout says what was left.
export async function waitForEmptyList(page, bridge, { home, timeout }) {
  try {
    await page.getByTestId('transfer-empty').waitFor({ timeout });
  } catch (error) {
    throw new Error(`${error.message}\n${await leftOver(page, bridge, home)}`);
  }
}
