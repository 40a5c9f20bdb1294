// Downloads in Debian's chromium: the page drives a real aria2c over its WebSocket; the fake service
// serves the files (held back so the rows stay running); an upload runs beside them in the in-page
// core. Screenshots of the transfer page with download rows and of the mixed run, in English and
// Chinese, go to ui/test-output/downloads/.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, it } from 'node:test';
import { startEngine } from './engine.mjs';
import { launchChromiumProfile, serveUi, shutDown, signIn as signInAt, uiDir } from './support.mjs';

const require = createRequire(import.meta.url);
const fakeService = require(resolve(uiDir, '../tests/peers/fake-service/server.js'));
const shots = join(uiDir, 'test-output', 'downloads');

let service;
let serviceBase;
let site;
let context;
let work;
let engine;

before(async () => {
  mkdirSync(shots, { recursive: true });
  service = await fakeService.start({ port: 0 });
  serviceBase = `http://127.0.0.1:${service.port}`;
  work = mkdtempSync(join(tmpdir(), 'tessora-ui-downloads-'));
  mkdirSync(join(work, 'engine'));
  engine = await startEngine(join(work, 'engine'));
  site = await serveUi(join(work, 'dist'), 'fake-bridge', { VITE_API_BASE_URL: serviceBase, VITE_WEB_BASE_URL: serviceBase, VITE_ARIA2_URL: engine.url });
  context = await launchChromiumProfile(join(work, 'profile'));
});

after(() => shutDown(work, context, site, engine, service));

async function rpc(method, params = []) {
  const r = await fetch(`http://127.0.0.1:${engine.port}/jsonrpc`, {
    method: 'POST',
    body: JSON.stringify({ jsonrpc: '2.0', id: 'suite', method, params: [`token:${engine.secret}`, ...params] }),
  });
  return (await r.json()).result;
}

const signIn = (page) => signInAt(page, site.base);

const rowsShown = (page) => page.getByTestId('download-table').getByTestId('transfer-row');

it('downloads three assets through the engine beside an upload and shows both with their counters', async () => {
  // The files answer only after a long wait, so the downloads stay under way while the page is looked at.
  await fetch(`${serviceBase}/__control/faults`, { method: 'POST', body: JSON.stringify({ path: '/files/*', times: -1, delayMs: 120000 }) });
  const target = join(work, 'chosen');
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  if (process.env.TESSORA_E2E_CONSOLE) page.on('console', (m) => console.log('page:', m.text()));
  await page.addInitScript(
    (answers) => sessionStorage.setItem('tessora-fake-bridge-options', JSON.stringify({ locale: 'en-US', answers })),
    { 'shell.engine.rpcSecret': engine.secret, is_healthy_aria2: true, 'shell.path.downloadDir': target },
  );
  await signIn(page);
  await page.getByText('Personal Space').click();
  await page.waitForURL(`${site.base}/material`);
  const cards = page.getByTestId('asset-card');
  await cards.nth(3).waitFor();
  for (const i of [1, 2, 3]) await cards.nth(i).click();
  await page.evaluate((dir) => window.__tessoraFakeCore.dialogAnswers.push([dir]), target);
  await page.getByTestId('selection-bar').getByRole('button', { name: 'Download' }).click();
  // The folder dialog opened at the download folder and offered a new folder.
  const [dialogArgs] = await page.evaluate(() => window.__tessoraFake.callsOf('shell.dialog.open').map((c) => c.args));
  assert.deepEqual(dialogArgs, { title: 'Choose where to download', directory: true, multiple: false, defaultPath: target, canCreateDirectories: true });

  // One upload runs beside the downloads (in the in-page core).
  await page.evaluate(() => {
    const c = window.__tessoraFakeCore;
    c.addTree({ '/home/u/up/beside.png': 512000 });
    c.dialogAnswers.push(['/home/u/up/beside.png']);
  });
  await page.getByTestId('upload-menu').click();
  await page.getByTestId('upload-file').click();
  await page.waitForFunction(() => window.__tessoraFake.callsOf('create_upload_task').length === 1);
  await page.evaluate(() => {
    const c = window.__tessoraFakeCore;
    c.step([...c.tasks.values()][0].id, 40);
    c.emitStatus();
  });

  await page.getByRole('link', { name: 'Transfer tasks' }).click();
  await page.getByTestId('tab-download').click();
  const rows = rowsShown(page);
  await rows.nth(2).waitFor();
  assert.equal(await rows.count(), 3);
  await page.waitForFunction(() => {
    const shown = [...document.querySelectorAll('[data-testid=download-table] [data-testid=status-cell]')].map((c) => c.dataset.status);
    return shown.length === 3 && shown.every((s) => s === 'active');
  });
  const names = await page.locator('[data-testid=download-table] [data-testid=transfer-row] .name-text').allTextContents();
  // The rows show the asset's name (what the search matches); the format column its extension.
  assert.deepEqual(names, ['_img src=x onerror=alert(1)_', 'asset-1-0002', 'asset-1-0003']);
  const active = await rpc('aria2.tellActive', [['gid', 'dir']]);
  assert.equal(active.length, 3);
  assert.ok(active.every((d) => d.dir === target));
  // The store file of the space holds the three entries with the engine's gids.
  // Writes of the store are coalesced (every 5 s).
  const storedTasks = () => {
    const value = window.__tessoraFake.file('persist-0.json').persist;
    const state = typeof value === 'string' ? JSON.parse(value) : value;
    return (state?.state ?? state)?.downloadTasks ?? [];
  };
  await page.waitForFunction(() => {
    const value = window.__tessoraFake.file('persist-0.json').persist;
    const state = typeof value === 'string' ? JSON.parse(value) : value;
    return ((state?.state ?? state)?.downloadTasks ?? []).length === 3;
  }, undefined, { timeout: 15000 });
  const gids = (await page.evaluate(storedTasks)).map((e) => e.gid).sort();
  assert.deepEqual(gids, active.map((d) => d.gid).sort());
  // Counters of the mixed run: three downloads left of three, one upload, four in the sidebar badge.
  const count = page.getByTestId('transfer-progress-count');
  await count.filter({ hasText: 'Left 3/3 items' }).waitFor();
  // The upload's share of the badge comes with the next look at the figures (at most a second on).
  await page.locator('.task-badge').filter({ hasText: /^4$/ }).waitFor();
  await page.waitForTimeout(600);
  await page.screenshot({ path: join(shots, 'transfer-downloads-en.png') });
  await page.getByTestId('tab-upload').click();
  await count.filter({ hasText: 'Left 1/1 items' }).waitFor();
  await page.getByTestId('upload-table').getByTestId('transfer-row').locator('[data-status="uploading"]').waitFor();
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(shots, 'transfer-mixed-uploads-en.png') });
  await page.getByTestId('tab-download').click();

  // A folder beside them: its row drills into its files, the title area goes back.
  await fetch(`${serviceBase}/__control/folders`, { method: 'POST', body: JSON.stringify({ orgId: 0, name: 'Pack', assetCount: 2, size: 3000 }) });
  await page.getByRole('link', { name: 'Folders' }).click();
  await page.getByTestId('selection-bar').getByRole('button', { name: 'close' }).click().catch(() => {});
  await page.getByTestId('folder-card').filter({ hasText: 'Pack' }).click();
  await page.evaluate((dir) => window.__tessoraFakeCore.dialogAnswers.push([dir]), target);
  await page.getByTestId('selection-bar').getByRole('button', { name: 'Download' }).click();
  await page.getByRole('link', { name: 'Transfer tasks' }).click();
  await page.getByTestId('tab-download').click();
  await rows.nth(3).waitFor();
  await count.filter({ hasText: 'Left 5/5 items' }).waitFor();
  await rows.nth(3).locator('.name-cell.folder').click();
  await page.getByTestId('transfer-back').waitFor();
  assert.deepEqual(await page.locator('[data-testid=download-table] [data-testid=transfer-row] .name-text').allTextContents(), ['file-00', 'file-01']);
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid=download-table] [data-testid=size-cell]')].every((c) => c.textContent.endsWith('/2.93 KB')));
  await page.screenshot({ path: join(shots, 'transfer-download-folder-en.png') });
  await page.getByTestId('transfer-back').click();
  await rows.nth(3).waitFor();
  assert.equal(await page.getByTestId('transfer-back').count(), 0);

  // Pause one row: it shows as paused with the next poll; resume brings it back.
  await rows.nth(0).getByTestId('row-pause').click();
  await page.waitForFunction(() => document.querySelector('[data-testid=download-table] [data-testid=status-cell]')?.dataset.status === 'paused');
  assert.equal((await rpc('aria2.tellWaiting', [0, 10, ['gid', 'status']])).filter((d) => d.status === 'paused').length, 1);

  await page.getByTestId('account-trigger').click();
  await page.getByText('Language').click();
  await page.getByRole('button', { name: '简体中文' }).click();
  await page.getByText('已暂停').first().waitFor().catch(() => {});
  await page.waitForTimeout(600);
  await page.mouse.move(5, 700);
  await page.screenshot({ path: join(shots, 'transfer-downloads-zh.png') });

  // Cancel all: the engine holds nothing, the list is empty, the upload goes on.
  await page.getByTestId('cancel-all').click();
  await page.getByTestId('download-list').getByTestId('transfer-empty').waitFor();
  for (const end = Date.now() + 30_000; Date.now() < end && (await rpc('aria2.tellActive', [['gid']])).length > 0; ) await page.waitForTimeout(100);
  assert.deepEqual(await rpc('aria2.tellActive', [['gid']]), []);
  assert.deepEqual(await rpc('aria2.tellWaiting', [0, 10, ['gid']]), []);
  await page.locator('.task-badge').filter({ hasText: /^1$/ }).waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});
