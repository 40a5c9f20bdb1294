// The figures of a running upload against the real core (tessora-bridge, moto behind the fault proxy, the
// fake service): a folder of 300 small files runs beside a large file whose parts the proxy slows down.
// While the folder has files done and files still to go, its row reads uploading with its pause offered
// and the bytes it moves per second; the header counts every queued file ("Left n/301"), the time left
// follows the files finishing, and the sidebar badge counts what the header counts. Screenshots at
// 1024x670 in English and Chinese under ui/test-output/uploads/.
// Needs build/release/tessora-bridge (TESSORA_BRIDGE overrides).
import assert from 'node:assert/strict';
import { randomBytes, randomUUID } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { after, before, it } from 'node:test';
import { makeSuiteWork, startStorePeers, startSuiteBridge, startTestBridgeUi, until } from './realPeers.mjs';
import { freePort, repoRoot, shutDown, signIn as signInAt, uiDir } from './support.mjs';

const require = createRequire(import.meta.url);
const { USER } = require(resolve(repoRoot, 'tests/peers/fake-service/lib/data.js'));
const shots = join(uiDir, 'test-output', 'uploads');
const MiB = 1024 * 1024;
const TOKEN = randomUUID();
const SMALL = 300;

let work;
let home;
let moto;
let proxy;
let service;
let serviceBase;
let site;
let browser;
let bridge;

before(async () => {
  mkdirSync(shots, { recursive: true });
  ({ work, home } = makeSuiteWork('tessora-ui-figures-'));
  ({ moto, proxy, service, serviceBase } = await startStorePeers(work));
  bridge = await startSuiteBridge({ home, port: await freePort(), token: TOKEN, enginePort: await freePort(), serviceBase, proxy });
  ({ site, browser } = await startTestBridgeUi(work, serviceBase));
});

after(() => shutDown(work, browser, site, bridge, service, proxy, moto));

async function post(url, body) {
  const response = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  assert.ok(response.ok, `${url}: ${response.status}`);
}

function writeFiles(files) {
  for (const [p, size] of Object.entries(files)) {
    mkdirSync(dirname(p), { recursive: true });
    writeFileSync(p, randomBytes(size));
  }
}

async function choose(page, menuItem, paths) {
  await page.evaluate((answer) => window.__tessoraBridge.dialogAnswers.push(answer), paths);
  await page.getByTestId('upload-menu').click();
  await page.getByTestId(menuItem).click();
}

/** "2min", "45s", "1.5h" as seconds. */
function seconds(text) {
  const m = /([\d.]+)\s*(h|min|s)/.exec(text);
  assert.ok(m, `no time in ${JSON.stringify(text)}`);
  return Number(m[1]) * { h: 3600, min: 60, s: 1 }[m[2]];
}

/** What the page shows of the running upload, read in one go. */
const shown = (page, folderName) =>
  page.evaluate((name) => {
    const rows = [...document.querySelectorAll('[data-testid=upload-table] [data-testid=transfer-row]')];
    const row = rows.find((r) => r.textContent.includes(name));
    const cell = row?.querySelector('[data-testid=status-cell]');
    return {
      status: cell?.dataset.status,
      statusText: cell?.textContent ?? '',
      pauseEnabled: row ? row.querySelector('[data-testid=row-pause]')?.disabled === false : false,
      header: document.querySelector('[data-testid=transfer-progress-count]')?.textContent ?? '',
      badge: document.querySelector('.task-badge')?.textContent ?? '',
    };
  }, folderName);

it('a folder of small files beside a large file: status, speed, files left of every queued file, time left and badge', async () => {
  const tree = join(work, 'files', 'Holiday photos 2026');
  const files = {};
  for (let i = 1; i <= SMALL; i += 1) files[join(tree, i % 3 === 0 ? 'Beach' : 'City', `IMG_${String(i).padStart(4, '0')}.jpg`)] = 2000 + 61 * i;
  const big = join(work, 'files', 'Loose', 'render-final-cut.mov');
  files[big] = 120 * MiB;
  writeFiles(files);

  // The large file's parts go slowly, the small files' single PUTs a little: both run for a while.
  await proxy.rules([
    { method: 'PUT', query: { partNumber: true }, action: 'delay', delayMs: 1500 },
    { method: 'PUT', action: 'delay', delayMs: 200 },
  ]);
  const context = await browser.newContext({ viewport: { width: 1024, height: 670 } });
  await context.addInitScript((settings) => sessionStorage.setItem('tessora-test-bridge', JSON.stringify(settings)), { base: bridge.base, token: TOKEN });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  await signInAt(page, site.base, {
    bridge: true,
    onLink: (link) => post(`${serviceBase}/__control/sts`, { expect: { userId: USER.userId, token: `token-${USER.userId}-${Number(/code(\d+)/.exec(link)[1])}` } }),
  });
  await choose(page, 'upload-file', [big]);
  await choose(page, 'upload-folder', [tree]);
  await page.getByRole('link', { name: 'Transfer tasks' }).click();

  const folderTasks = async () => (await bridge.call('get_all_tasks')).filter((t) => t.file_path.startsWith(`${tree}/`));
  const check = async (uploadingText, lang) => {
    // Files done and files still to go in the folder, none failed.
    const view = await until(`the folder mid-way (${lang})`, async () => {
      const tasks = await folderTasks();
      const done = tasks.filter((t) => t.status === 'Completed').length;
      const v = await shown(page, 'Holiday photos 2026');
      return done >= 20 && done <= SMALL - 60 && tasks.every((t) => t.status !== 'Failed') && /\d/.test(v.header) && /[1-9]/.test(v.statusText.split('·')[1] ?? '') && v;
    });
    assert.equal(view.status, 'uploading', JSON.stringify(view));
    assert.ok(view.statusText.startsWith(uploadingText), view.statusText);
    assert.ok(view.pauseEnabled, 'the folder row offers its pause');
    // Every queued file counts: 300 of the folder and the large one.
    const [, left, total] = /(\d+)\s*\/\s*(\d+)/.exec(view.header) ?? [];
    assert.equal(Number(total), SMALL + 1, view.header);
    assert.ok(Number(left) >= 60 && Number(left) <= SMALL + 1, view.header);
    assert.equal(view.badge, left, `badge ${view.badge} beside ${view.header}`);
    return Number(left);
  };

  const left = await check('Uploading', 'en');
  // The time left follows the files finishing: at least what the files left take at twice the rate seen.
  const t0 = Date.now();
  const done0 = (await folderTasks()).filter((t) => t.status === 'Completed').length;
  const header = await until('a time left', async () => {
    const v = await shown(page, 'Holiday photos 2026');
    return Date.now() - t0 > 2000 && v.header.includes('Appr.') && v.header;
  });
  const rate = ((await folderTasks()).filter((t) => t.status === 'Completed').length - done0) / ((Date.now() - t0) / 1000);
  const estimate = seconds(header.split('Appr.')[1]);
  assert.ok(rate > 0, 'files finished meanwhile');
  assert.ok(estimate >= (left - 40) / (2 * rate), `${header}: ${left} files left at ${rate.toFixed(1)} a second`);
  await page.mouse.move(5, 660);
  await page.screenshot({ path: join(shots, 'figures-uploading-en.png') });

  await page.getByTestId('account-trigger').click();
  await page.getByText('Language').click();
  await page.getByRole('button', { name: '简体中文' }).click();
  await check('上传中', 'zh');
  await until('a time left in Chinese', async () => (await shown(page, 'Holiday photos 2026')).header.includes('预计'));
  await page.mouse.move(5, 660);
  await page.screenshot({ path: join(shots, 'figures-uploading-zh.png') });
  assert.deepEqual(problems, []);
  // The store answers at once again, so the peers end without requests held.
  await proxy.rules([]);
  await context.close();
});
