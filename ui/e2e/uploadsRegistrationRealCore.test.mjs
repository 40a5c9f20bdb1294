// Registration of many small files against the real core: the interface built for the test bridge,
// tessora-bridge, moto behind the fault proxy and the fake service. Small files end in the core before
// (or just after) the page has the answer of their create call; each completed task must still be
// registered exactly once, the folder row must reach the finished list and the batch notice come once.
// TESSORA_REGISTRATION_FILES sets the folder's size (120 by default; the benchmark runs 2,000).
// Needs build/release/tessora-bridge (TESSORA_BRIDGE overrides).
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { after, before, it } from 'node:test';
import { leftOver, makeSuiteWork, startStorePeers, startSuiteBridge, startTestBridgeUi, storedListsIn } from './realPeers.mjs';
import { freePort, repoRoot, shutDown, signIn as signInAt } from './support.mjs';

const require = createRequire(import.meta.url);
const { USER } = require(resolve(repoRoot, 'tests/peers/fake-service/lib/data.js'));
const TOKEN = randomUUID();
const FILES = Number(process.env.TESSORA_REGISTRATION_FILES || 120);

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
  ({ work, home } = makeSuiteWork('tessora-ui-registration-'));
  ({ moto, proxy, service, serviceBase } = await startStorePeers(work));
  bridge = await startSuiteBridge({ home, port: await freePort(), token: TOKEN, enginePort: await freePort(), serviceBase, proxy });
  ({ site, browser } = await startTestBridgeUi(work, serviceBase));
});

after(() => shutDown(work, browser, site, bridge, service, proxy, moto));

async function post(url, body) {
  const response = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  assert.ok(response.ok, `${url}: ${response.status}`);
}

const registrations = async () =>
  (await (await fetch(`${serviceBase}/__control/log`)).json()).filter((e) => e.path === '/velkor-material/upload-batch').flatMap((e) => e.body);

/** Waits until `check` answers a truthy value and returns it; fails with `what` after `tries` tenths of a second. */
async function until(what, check, tries = 3000) {
  for (let i = 0; i < tries; i += 1) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what} did not happen`);
}

/** `n` files of a few bytes in nested folders, some with non-ASCII names. */
function smallTree(root, n) {
  for (let i = 0; i < n; i += 1) {
    const dir = i % 3 === 0 ? '' : i % 3 === 1 ? `sub${i % 7}` : join(`sub${i % 7}`, `深层-${i % 5}`);
    const name = i % 4 === 0 ? `ファイル-${i}.txt` : `f${i}.dat`;
    const p = join(root, dir, name);
    mkdirSync(dirname(p), { recursive: true });
    writeFileSync(p, `file ${i}\n`);
  }
}

it(`a folder of ${FILES} small files: one registration per completed task, the folder finished, one notice`, async () => {
  const root = join(work, 'files', 'Many');
  smallTree(root, FILES);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript((settings) => sessionStorage.setItem('tessora-test-bridge', JSON.stringify(settings)), { base: bridge.base, token: TOKEN });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  await signInAt(page, site.base, {
    bridge: true,
    onLink: (link) => {
      const n = Number(/code(\d+)/.exec(link)[1]);
      return post(`${serviceBase}/__control/sts`, { expect: { userId: USER.userId, token: `token-${USER.userId}-${n}` } });
    },
  });
  await page.evaluate((answer) => window.__tessoraBridge.dialogAnswers.push(answer), [root]);
  await page.getByTestId('upload-menu').click();
  await page.getByTestId('upload-folder').click();
  await page.getByRole('link', { name: 'Transfer tasks' }).click();

  const tasks = await until(`${FILES} tasks completed`, async () => {
    const all = (await bridge.call('get_all_tasks')).filter((t) => t.file_path.startsWith(`${root}/`));
    return all.length === FILES && all.every((t) => t.status === 'Completed') && all;
  });
  // The notice may come while the last registrations still run; the folder row is finished after them.
  let failure;
  try {
    await until('the batch notice', () => page.evaluate(() => window.__tessoraBridge.notifications.length > 0), 1200);
    await until(`${FILES} registrations`, async () => (await registrations()).length >= FILES, 600);
  } catch (error) {
    failure = error;
  }
  const entries = await registrations();
  const paths = entries.map((e) => e.storePath);
  const twice = paths.filter((p, i) => paths.indexOf(p) !== i);
  const missing = tasks.filter((t) => !paths.includes(t.remote_path));
  const counts = `${tasks.length} completed, ${entries.length} registrations, ${missing.length} missing, ${twice.length} twice`;
  console.log(`registration: ${counts}`);
  if (failure) throw new Error(`${failure.message} (${counts})\n${await leftOver(page, bridge, home)}`);
  assert.deepEqual(twice, [], counts);
  assert.deepEqual(paths.sort(), tasks.map((t) => t.remote_path).sort(), counts);

  // The folder row is a finished record; the counters are back to 0 and the notice came once.
  await page.getByTestId('tab-complete').click();
  await page.getByTestId('finished-table').getByTestId('transfer-row').filter({ hasText: 'Many' }).waitFor({ timeout: 30000 });
  await until('counters stored as 0', async () => {
    const lists = storedListsIn(home) ?? {};
    return lists.totalUploadTasks === 0 && lists.completedUploadTaskNum === 0;
  });
  assert.equal(await page.evaluate(() => window.__tessoraBridge.notifications.length), 1);
  assert.deepEqual(problems, []);
  await context.close();
});
