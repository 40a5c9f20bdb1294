// Registration and a cut queue against the real core: the interface built for the test bridge,
// tessora-bridge, moto behind the fault proxy and the fake service.
// - A folder of many small files: they end in the core before (or just after) the page has the answer of
//   their create call; each completed task is still registered exactly once, the folder row reaches the
//   finished list and the batch notice comes once. TESSORA_REGISTRATION_FILES sets the folder's size (120
//   by default; scripts/bench/ui-registration.sh runs 2,000).
// - A queue cut by a kill or a quit goes on at the next start. Two chosen folders: the first of 45 small
//   files (5 uploads held by the proxy, 40 waiting behind them), the second one whose cloud folder is still
//   being made when tessora-bridge ends, so its files never reach the core. After the next start all 48
//   go up and are registered once without a click: the core queues the 45 again, the page goes on with
//   the cut walk of the second folder.
// Needs build/release/tessora-bridge (TESSORA_BRIDGE overrides).
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { after, before, it } from 'node:test';
import { leftOver, makeSuiteWork, startStorePeers, startSuiteBridge, startTestBridgeUi, storedListsIn } from './realPeers.mjs';
import { freePort, repoRoot, shutDown, signIn as signInAt } from './support.mjs';

const require = createRequire(import.meta.url);
const { USER } = require(resolve(repoRoot, 'tests/peers/fake-service/lib/data.js'));
const TOKEN = randomUUID();
const FILES = Number(process.env.TESSORA_REGISTRATION_FILES || 120);
const RESTART_FILES = Number(process.env.TESSORA_RESTART_FILES || 120);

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
const rowNamed = (page, name) => rowsShown(page).filter({ has: page.locator(`.name-cell[data-name="${name}"]`) });
/** The stored file nodes below `dir`. */
const storedFiles = (dir) => {
  const files = [];
  const visit = (n) => (n.type === 'file' ? files.push(n) : (n.children ?? []).forEach(visit));
  (storedListsIn(home)?.uploadTasks ?? []).forEach(visit);
  return files.filter((f) => f.path.startsWith(`${dir}/`));
};

/** The batch ended: the stored counters are back to 0 and its one notice came. */
async function batchEnded(page) {
  await until('counters stored as 0', async () => {
    const lists = storedListsIn(home) ?? {};
    return lists.totalUploadTasks === 0 && lists.completedUploadTaskNum === 0;
  });
  assert.equal(await page.evaluate(() => window.__tessoraBridge.notifications.length), 1);
}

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
  await batchEnded(page);
  assert.deepEqual(problems, []);
  await page.context().close();
});

for (const how of ['kill', 'quit']) {
  it(`after a ${how} mid-queue and a new start, every file goes up and registers once without a click`, async () => {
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

    const restartAt = Date.now();
    await launchBridge();
    // The core queues the 5 uploads under way again with the 40 waiting: none reads failed.
    const restarted = (await bridge.call('get_all_tasks')).filter((t) => t.file_path.startsWith(`${queue}/`));
    assert.deepEqual(restarted.filter((t) => t.status === 'Failed' || t.status === 'Paused').map((t) => t.file_path), []);
    ({ page, problems } = await newPage());
    await page.goto(`${site.base}/transmission`);
    const registeredOnce = async () => {
      const paths = (await registrations()).map((e) => e.storePath);
      assert.deepEqual(paths.filter((p, i) => paths.indexOf(p) !== i), [], 'registered twice');
      return new Set(paths);
    };
    // The 45 of the first folder and the 3 of the second, whose cut walk goes on: no click.
    const all = await until('48 files completed and registered without a click', async () => {
      const tasks = (await bridge.call('get_all_tasks')).filter((t) => t.file_path.startsWith(`${join(work, how)}/`));
      const registered = await registeredOnce();
      const done = tasks.filter((t) => t.status === 'Completed' && registered.has(t.remote_path));
      return done.length === 48 && registered.size === 48 && tasks.length === 48 && done;
    }).catch(async (error) => {
      throw new Error(`${error.message}\n${await leftOver(page, bridge, home)}\n${lines.join('\n')}\nregistrations: ${(await registrations()).length}`);
    });
    assert.equal(new Set(all.map((t) => t.file_path)).size, 48, 'one task per file');
    for (const t of all) assert.ok((await moto.object(t.remote_path))?.equals(readFileSync(t.file_path)), t.file_path);
    // The cloud folder of Later, cut while it was being made, is made once by the new start.
    const folders = (await serviceLog()).filter((e) => e.at >= restartAt && e.method === 'POST' && e.path === '/velkor-material/folders');
    assert.deepEqual(folders.map((e) => e.body?.name), ['Later']);
    console.log(`${how}: ${restarted.filter((t) => t.status !== 'Completed').length} tasks queued again by the core, 3 handed over by the page, 48 registered once`);
    await page.getByTestId('tab-complete').click();
    for (const name of ['Queue', 'Later']) {
      const finished = page.getByTestId('finished-table').getByTestId('transfer-row').filter({ has: page.locator(`.name-cell[data-name="${name}"]`) });
      await until(`${name} in the finished list`, async () => (await finished.count()) >= 1);
    }
    // The batch ended: the counters are back to 0 and one notice came.
    await batchEnded(page);
    assert.deepEqual(problems, []);
    await page.context().close();
  });
}

/** Every asset the service lists below cloud folder `id`, as "dir/name.ext" paths relative to it. */
async function listedBelow(id, auth, dir = '') {
  const headers = { 'content-type': 'application/json', ...auth };
  const body = { folderIds: [Number(id)], startPoint: 0, endPoint: 1e6 };
  const listing = await (await fetch(`${serviceBase}/velkor-material/assets`, { method: 'POST', headers, body: JSON.stringify(body) })).json();
  const own = listing.result.assets.map((a) => join(dir, a.extension ? `${a.name}.${a.extension}` : a.name));
  const subfolders = (await (await fetch(`${serviceBase}/velkor-material/folders?parentId=${id}`, { headers })).json()).result;
  for (const f of subfolders) own.push(...(await listedBelow(f.id, auth, join(dir, f.name))));
  return own;
}

/** Paths of the regular files below `root`, relative to it. */
const localFiles = (root, dir = '') =>
  readdirSync(join(root, dir), { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? localFiles(root, join(dir, e.name)) : [join(dir, e.name)]));

// A folder cut while its files go up (once a twentieth is registered): some registered, some under way,
// some not handed to the core yet
// (TESSORA_RESTART_FILES sets its size, 120 by default; scripts/bench/ui-registration.sh --restart runs 2,000).
// Early: killed at the first registrations, long before the lists' timed write.
for (const [how, early] of [['quit', false], ['kill', false], ['kill', true]]) {
  const cut = early ? `${how} at the first registrations` : how;
  it(`a folder of ${RESTART_FILES} small files cut by a ${cut} while it goes up: after the next start each file is uploaded and registered once`, async () => {
    const name = `Cut-${how}${early ? '-early' : ''}`;
    const root = join(work, `cut-${how}${early ? '-early' : ''}`, name);
    smallTree(root, RESTART_FILES);
    await fetch(`${serviceBase}/__control/log`, { method: 'DELETE' });
    let { page, problems } = await newPage();
    await signIn(page);
    await page.evaluate((answer) => window.__tessoraBridge.dialogAnswers.push(answer), [root]);
    await page.getByTestId('upload-menu').click();
    await page.getByTestId('upload-folder').click();
    await page.getByRole('link', { name: 'Transfer tasks' }).click();
    // Early, so that the walk is usually still handing files to the core; once the lists hold the row (it
    // is written before its first task).
    const first = early ? 3 : Math.max(3, Math.ceil(RESTART_FILES / 20));
    await until(`${first} registrations`, async () => (await registrations()).length >= first && (early || storedFiles(root).length === RESTART_FILES), 6000);
    if (how === 'kill') assert.equal((await bridge.kill()).signal, 'SIGKILL');
    else assert.equal((await bridge.stop()).code, 0);
    const atCut = { registered: (await registrations()).length, stored: storedFiles(root).filter((f) => f.taskId).length };
    await page.context().close();

    await launchBridge();
    const tasksAtStart = (await bridge.call('get_all_tasks')).filter((t) => t.file_path.startsWith(`${root}/`));
    ({ page, problems } = await newPage());
    await page.goto(`${site.base}/transmission`);
    const counts = async () => {
      const tasks = (await bridge.call('get_all_tasks')).filter((t) => t.file_path.startsWith(`${root}/`));
      const entries = await registrations();
      const byKey = new Map(tasks.map((t) => [t.remote_path, t]));
      const registeredFiles = entries.map((e) => byKey.get(e.storePath)?.file_path);
      return {
        tasks: tasks.length,
        completed: tasks.filter((t) => t.status === 'Completed').length,
        registrations: entries.length,
        files: new Set(registeredFiles.filter(Boolean)).size,
        twice: registeredFiles.filter((p, i) => p && registeredFiles.indexOf(p) !== i).length,
        tasks_of_no_row: tasks.filter((t) => !entries.some((e) => e.storePath === t.remote_path)).length,
        byKey,
        entries,
      };
    };
    const end = await until(`${RESTART_FILES} files registered`, async () => {
      const c = await counts();
      return c.files === RESTART_FILES && c.completed >= RESTART_FILES && c;
    }, 6000).catch(async (error) => {
      const { byKey, entries, ...c } = await counts();
      throw new Error(`${error.message}: ${JSON.stringify(c)}\n${await leftOver(page, bridge, home)}\n${lines.join('\n')}`);
    });
    await page.getByTestId('tab-complete').click();
    await page.getByTestId('finished-table').getByTestId('transfer-row').filter({ has: page.locator(`.name-cell[data-name="${name}"]`) }).waitFor({ timeout: 60000 });
    await until('counters stored as 0', async () => {
      const lists = storedListsIn(home) ?? {};
      return lists.totalUploadTasks === 0 && lists.completedUploadTaskNum === 0;
    });
    const { byKey, entries, ...c } = await counts();
    console.log(`${cut} cut: ${RESTART_FILES} files; at the cut ${atCut.registered} registered, ${atCut.stored} task ids stored, ` +
      `${tasksAtStart.length} core tasks (${tasksAtStart.filter((t) => t.status !== 'Completed').length} to go); after the start ${JSON.stringify(c)}; ` +
      lines.filter((l) => /Restored/.test(l)).join(' '));
    assert.equal(c.twice, 0, 'a file registered twice');
    assert.equal(c.registrations, RESTART_FILES, 'one registration per file');
    // Every object byte-exact under its registered key.
    for (const e of entries) assert.ok((await moto.object(e.storePath))?.equals(readFileSync(byKey.get(e.storePath).file_path)), e.storePath);
    // The service lists every file of the tree below the folder's cloud folder.
    const row = (storedListsIn(home)?.uploadTasks ?? []).find((r) => r.path === root);
    const cloudId = storedListsIn(home).uploadedFolderInfo.find((f) => f.id === row.id).remoteId;
    const auth = { 'x-token': entries.length ? (await serviceLog()).find((e) => e.path === '/velkor-material/upload-batch').headers['x-token'] : '', 'x-user-id': String(USER.userId) };
    assert.deepEqual((await listedBelow(cloudId, auth)).sort(), localFiles(root).sort());
    assert.equal(await page.evaluate(() => window.__tessoraBridge.notifications.length), 1);
    assert.deepEqual(problems, []);
    await page.context().close();
  });
}
