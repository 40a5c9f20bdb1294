// A folder download in Debian's chromium while the page's connection to the real aria2c is cut: a TCP
// relay between the page and the engine drops the socket and refuses new ones while the folder's last
// files complete, then lets the page reconnect. The folder row ends from the engine's own state, with its
// finished record and one notice. Screenshots at the window's size (1024×670) of the downloading tab
// during the cut and of the finished tab after it go to ui/test-output/download-reconnects/.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, it } from 'node:test';
import { startEngine } from './engine.mjs';
import { launchChromiumProfile, serveUi, shutDown, signIn as signInAt, uiDir } from './support.mjs';

const require = createRequire(import.meta.url);
const fakeService = require(resolve(uiDir, '../tests/peers/fake-service/server.js'));
const shots = join(uiDir, 'test-output', 'download-reconnects');

/** Relays loopback TCP to `port`; `cut()` drops every connection and refuses new ones until `mend()`. */
async function startRelay(port) {
  const open = new Set();
  let cut = false;
  const server = createServer((client) => {
    if (cut) return void client.destroy();
    const engine = connect(port, '127.0.0.1');
    open.add(client).add(engine);
    const end = () => {
      client.destroy();
      engine.destroy();
      open.delete(client);
      open.delete(engine);
    };
    client.on('error', end).on('close', end).pipe(engine);
    engine.on('error', end).on('close', end).pipe(client);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    cut: () => {
      cut = true;
      for (const s of open) s.destroy();
    },
    mend: () => {
      cut = false;
    },
    close: () => {
      for (const s of open) s.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

let service;
let serviceBase;
let site;
let context;
let work;
let engine;
let relay;

before(async () => {
  mkdirSync(shots, { recursive: true });
  service = await fakeService.start({ port: 0 });
  serviceBase = `http://127.0.0.1:${service.port}`;
  work = mkdtempSync(join(tmpdir(), 'tessora-ui-download-reconnects-'));
  mkdirSync(join(work, 'engine'));
  engine = await startEngine(join(work, 'engine'));
  relay = await startRelay(engine.port);
  site = await serveUi(join(work, 'dist'), 'fake-bridge', {
    VITE_API_BASE_URL: serviceBase,
    VITE_WEB_BASE_URL: serviceBase,
    VITE_ARIA2_URL: `ws://127.0.0.1:${relay.port}/jsonrpc`,
  });
  context = await launchChromiumProfile(join(work, 'profile'));
});

after(() => shutDown(work, context, site, relay, engine, service));

async function rpc(method, params = []) {
  const r = await fetch(`http://127.0.0.1:${engine.port}/jsonrpc`, {
    method: 'POST',
    body: JSON.stringify({ jsonrpc: '2.0', id: 'suite', method, params: [`token:${engine.secret}`, ...params] }),
  });
  return (await r.json()).result;
}
const control = (route, body) => fetch(`${serviceBase}/__control/${route}`, { method: 'POST', body: JSON.stringify(body) });
const until = async (ok) => {
  while (!(await ok())) await new Promise((r) => setTimeout(r, 100));
};

it('a folder whose last files complete while the socket is cut ends after the reconnect: finished record, one notice', async () => {
  const target = join(work, 'chosen');
  const page = await context.newPage();
  await page.setViewportSize({ width: 1024, height: 670 });
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  if (process.env.TESSORA_E2E_CONSOLE) page.on('console', (m) => console.log('page:', m.text()));
  await page.addInitScript(
    (answers) => sessionStorage.setItem('tessora-fake-bridge-options', JSON.stringify({ locale: 'en-US', answers })),
    { 'shell.engine.rpcSecret': engine.secret, is_healthy_aria2: true, 'shell.path.downloadDir': target, 'shell.notification.isPermissionGranted': true },
  );
  const folder = await (await control('folders', { orgId: 0, name: 'Cut', assetCount: 12, size: 3000 })).json();
  // The folder's last four files are answered late: they are still under way when the socket is cut.
  const late = [8, 9, 10, 11].map((i) => `/files/${folder.id * 10000 + i}.${['jpg', 'png', 'pdf', ''][i % 4]}`);
  await control('faults', late.map((path) => ({ path, times: 1, delayMs: 4000 })));

  await signInAt(page, site.base);
  await page.getByText('Personal Space').click();
  await page.waitForURL(`${site.base}/material`);
  await page.getByRole('link', { name: 'Folders' }).click();
  await page.getByTestId('folder-card').filter({ hasText: 'Cut' }).click();
  await page.evaluate((dir) => window.__tessoraFakeCore.dialogAnswers.push([dir]), target);
  await page.getByTestId('selection-bar').getByRole('button', { name: 'Download' }).click();
  await page.getByRole('link', { name: 'Transfer tasks' }).click();
  await page.getByTestId('tab-download').click();
  const row = page.getByTestId('download-table').getByTestId('transfer-row').filter({ hasText: 'Cut' });
  await row.waitFor();
  await until(async () => (await rpc('aria2.tellActive', [['gid']])).length === 4);
  // The list has shown the running folder under its progress header, with the bytes of its finished
  // files (its running files have none yet).
  await page.getByTestId('transfer-progress-count').filter({ hasText: 'Left 4/12 items' }).waitFor();
  await row.locator('[data-status=active]').waitFor();
  await page.waitForFunction(() => /^2[0-9.]+ KB\//.test(document.querySelector('[data-testid=download-table] [data-testid=size-cell]')?.textContent ?? ''));

  // The cut: the page's socket drops and its reconnects are refused while the late files complete.
  relay.cut();
  await until(async () => (await rpc('aria2.tellActive', [['gid']])).length === 0);
  await until(async () => readdirSync(join(target, 'Cut')).filter((n) => !n.endsWith('.aria2')).length === 12);
  assert.equal(await row.count(), 1);
  await page.mouse.move(5, 660);
  await page.screenshot({ path: join(shots, 'downloading-during-reconnect-en.png') });

  relay.mend();
  await page.getByTestId('download-list').getByTestId('transfer-empty').waitFor();
  await page.getByTestId('tab-complete').click();
  const done = page.getByTestId('finished-table').getByTestId('transfer-row').filter({ hasText: 'Cut' });
  await done.waitFor();
  await page.waitForFunction(() => window.__tessoraFake.callsOf('shell.notification.send').length > 0);
  const notices = await page.evaluate(() => window.__tessoraFake.callsOf('shell.notification.send').map((c) => c.args));
  assert.deepEqual(notices, [{ title: 'Download tasks', body: 'Download tasks completed' }]);
  // The counts come back from the engine with the reconnect: nothing left, no badge.
  await page.locator('.task-badge').waitFor({ state: 'detached' });
  await page.mouse.move(5, 660);
  await page.screenshot({ path: join(shots, 'finished-after-reconnect-en.png') });
  assert.deepEqual(problems, []);
  await page.close();
});
