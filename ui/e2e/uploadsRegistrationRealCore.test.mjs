// Registration and a cut queue against the real core: the interface built for the test bridge,
// tessora-bridge, moto behind the fault proxy and the fake service.
// - A folder of many small files: they end in the core before (or just after) the page has the answer of
//   their create call; each completed task is still registered exactly once, the folder row reaches the
//   finished list and the batch notice comes once. TESSORA_REGISTRATION_FILES sets the folder's size (120
//   by default; scripts/bench/ui-registration.sh runs 2,000).
// - A queue cut by a kill or a quit goes on at the next start. Two chosen folders: the first of 45 small
//   files (5 uploads held by the proxy, 40 waiting behind them), the second one whose cloud folder is still
//   being made when tessora-bridge ends, so its files never reach the core. After the next start the 40
//   waiting files go up and are registered without a click; the 5 under way read failed, as the core's
//   start-up pass leaves them, and the 3 never started read failed too; Retry uploads all 8.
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
let bridgePort;
/** What the page logged (errors, warnings, the restore). */
const lines = [];

const launchBridge = async () => {
  bridge = await startSuiteBridge({ home, port: bridgePort, token: TOKEN, enginePort: await freePort(), serviceBase, proxy });
};

before(async () => {
  ({ work, home } = makeSuiteWork('tessora-ui-restart-'));
  ({ moto, proxy, service, serviceBase } = await startStorePeers(work));
  bridgePort = await freePort();
  await launchBridge();
  ({ site, browser } = await startTestBridgeUi(work, serviceBase));
});

after(() => shutDown(work, browser, site, bridge, service, proxy, moto));

async function post(url, body) {
  const response = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  assert.ok(response.ok, `${url}: ${response.status}`);
}

const serviceLog = async () => (await fetch(`${serviceBase}/__control/log`)).json();
const registrations = async () => (await serviceLog()).filter((e) => e.path === '/velkor-material/upload-batch').flatMap((e) => e.body);

async function until(what, check, tries = 1800) {
  for (let i = 0; i < tries; i += 1) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what} did not happen`);
}

async function newPage() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript((settings) => sessionStorage.setItem('tessora-test-bridge', JSON.stringify(settings)), { base: bridge.base, token: TOKEN });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  lines.length = 0;
  page.on('console', (msg) => {
    if (msg.type() === 'error' || msg.type() === 'warning' || /Restored|monitoring/.test(msg.text())) lines.push(msg.text());
  });
  return { page, problems };
}

const rowsShown = (page) => page.getByTestId('upload-table').getByTestId('transfer-row');
const rowNamed = (page, name) => rowsShown(page).filter({ has: page.locator(`.name-cell[title="${name}"]`) });
/** The stored file nodes below `dir`. */
const storedFiles = (dir) => {
  const files = [];
  const visit = (n) => (n.type === 'file' ? files.push(n) : (n.children ?? []).forEach(visit));
  (storedListsIn(home)?.uploadTasks ?? []).forEach(visit);
  return files.filter((f) => f.path.startsWith(`${dir}/`));
};

// Signs in through the fake web site; the storage-credential route then expects that sign-in.
const signIn = (page) =>
  signInAt(page, site.base, {
    bridge: true,
    onLink: (link) => {
      const n = Number(/code(\d+)/.exec(link)[1]);
      return post(`${serviceBase}/__control/sts`, { expect: { userId: USER.userId, token: `token-${USER.userId}-${n}` } });
    },
  });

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
  const { page, problems } = await newPage();
  await signIn(page);
  await page.evaluate((answer) => window.__tessoraBridge.dialogAnswers.push(answer), [root]);
  await page.getByTestId('upload-menu').click();
  const clicked = Date.now();
  await page.getByTestId('upload-folder').click();
  await page.getByRole('link', { name: 'Transfer tasks' }).click();

  const tasks = await until(`${FILES} tasks completed`, async () => {
    // The counts first: every task of a 2,000-file folder in each poll would load the core it measures.
    if ((await bridge.call('get_task_status_statistics')).completed < FILES) return false;
    const all = (await bridge.call('get_all_tasks')).filter((t) => t.file_path.startsWith(`${root}/`));
    return all.length === FILES && all.every((t) => t.status === 'Completed') && all;
  }, 6000);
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
  const seconds = (Date.now() - clicked) / 1000;
  console.log(`registration: ${counts}; ${seconds.toFixed(1)} s from the click (${(entries.length / seconds).toFixed(2)} files/s)`);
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
  await page.context().close();
});

// The quit round runs when TESSORA_RESTART_QUIT is set (the kill round covers the same interface code).
for (const how of process.env.TESSORA_RESTART_QUIT ? ['kill', 'quit'] : ['kill']) {
  it(`after a ${how} mid-queue and a new start, the waiting files go up and register without a click; Retry uploads the rest`, async () => {
    const queue = join(work, how, 'Queue');
    const later = join(work, how, 'Later');
    mkdirSync(queue, { recursive: true });
    mkdirSync(later, { recursive: true });
    for (let i = 0; i < 45; i += 1) writeFileSync(join(queue, `q${i}.txt`), `queued ${i}\n`);
    for (let i = 0; i < 3; i += 1) writeFileSync(join(later, `l${i}.txt`), `later ${i}\n`);
    await fetch(`${serviceBase}/__control/log`, { method: 'DELETE' });
    // Every PUT waits in the proxy; the second chosen folder's cloud folder takes a minute.
    await proxy.rules([{ method: 'PUT', action: 'hold', count: 1e6, holdMs: 300000 }]);
    await post(`${serviceBase}/__control/faults`, [
      { method: 'POST', path: '/velkor-material/folders', times: 1 },
      { method: 'POST', path: '/velkor-material/folders', times: 1, delayMs: 60000 },
    ]);
    let { page, problems } = await newPage();
    await signIn(page);
    await page.evaluate((answer) => window.__tessoraBridge.dialogAnswers.push(answer), [queue, later]);
    await page.getByTestId('upload-menu').click();
    await page.getByTestId('upload-folder').click();
    const underway = await until('45 tasks, 5 under way', async () => {
      const tasks = (await bridge.call('get_all_tasks')).filter((t) => t.file_path.startsWith(`${queue}/`));
      return tasks.length === 45 && tasks.filter((t) => t.status === 'Uploading').length === 5 && tasks;
    });
    assert.equal(underway.length, 45);
    // The lists are stored with every task id of the first folder (written within 5 s).
    await until('the lists stored', async () => storedFiles(join(work, how)).filter((f) => f.taskId).length === 45 && storedFiles(join(work, how)).length === 48);
    if (how === 'kill') assert.equal((await bridge.kill()).signal, 'SIGKILL');
    else assert.equal((await bridge.stop()).code, 0);
    await page.context().close();
    await proxy.rules([]);
    await post(`${serviceBase}/__control/faults`, []);

    await launchBridge();
    ({ page, problems } = await newPage());
    await page.goto(`${site.base}/transmission`);
    // The uploads under way at the end read Failed (the core's start-up pass); every other one goes up.
    const failed = (await bridge.call('get_all_tasks')).filter((t) => t.file_path.startsWith(`${queue}/`) && t.status === 'Failed').length;
    assert.ok(failed >= 5 && failed < 45, `${failed} failed`);
    const registeredOnce = async () => {
      const paths = (await registrations()).map((e) => e.storePath);
      assert.deepEqual(paths.filter((p, i) => paths.indexOf(p) !== i), [], 'registered twice');
      return new Set(paths);
    };
    const queued = await until(`${45 - failed} files completed and registered without a click`, async () => {
      const tasks = (await bridge.call('get_all_tasks')).filter((t) => t.file_path.startsWith(`${queue}/`) && t.status === 'Completed');
      const registered = await registeredOnce();
      return tasks.length === 45 - failed && tasks.every((t) => registered.has(t.remote_path)) && tasks;
    }).catch(async (error) => {
      throw new Error(`${error.message}\n${await leftOver(page, bridge, home)}\n${lines.join('\n')}\nregistrations: ${(await registrations()).length}`);
    });
    console.log(`${how}: ${failed} under way read failed, ${queued.length} went up and registered without a click`);

    // The failed rows of the first folder, and the 3 of the second; Retry uploads each.
    for (const folder of ['Queue', 'Later']) {
      await rowNamed(page, folder).first().locator('.name-cell').click();
      const retry = rowsShown(page).getByTestId('row-retry');
      const count = await until(`failed rows in ${folder}`, async () => retry.count());
      for (let left = count; left > 0; left -= 1) {
        await retry.first().click();
        await until('the row retried', async () => (await retry.count()) < left);
      }
      await page.getByTestId('transfer-back').click();
    }
    const all = await until('48 files registered', async () => {
      const tasks = (await bridge.call('get_all_tasks')).filter((t) => t.file_path.startsWith(`${join(work, how)}/`));
      const registered = await registeredOnce();
      const done = tasks.filter((t) => registered.has(t.remote_path));
      return done.length === 48 && registered.size === 48 && done;
    }).catch(async (error) => {
      throw new Error(`${error.message}\n${await leftOver(page, bridge, home)}\nregistrations: ${(await registrations()).length}`);
    });
    assert.equal(new Set(all.map((t) => t.file_path)).size, 48, 'one registration per file');
    for (const t of all) assert.ok((await moto.object(t.remote_path)) !== null, t.file_path);
    await page.getByTestId('tab-complete').click();
    for (const name of ['Queue', 'Later']) {
      const finished = page.getByTestId('finished-table').getByTestId('transfer-row').filter({ has: page.locator(`.name-cell[title="${name}"]`) });
      await until(`${name} in the finished list`, async () => (await finished.count()) >= 1);
    }
    assert.deepEqual(problems, []);
    await page.context().close();
  });
}
