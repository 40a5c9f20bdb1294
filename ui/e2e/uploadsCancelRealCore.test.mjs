// Cancel and the batch counters against the real core: the interface built for the test bridge,
// tessora-bridge (the shell logic and the core without a window), moto behind the fault proxy and the
// fake service. A folder row cancelled while its walk runs, Cancel all during a walk, a partly finished
// folder cancelled before the next folder, a folder cancelled while its files upload and register, and a
// file cancelled inside the drilled-in folder.
// Needs build/release/tessora-bridge (TESSORA_BRIDGE overrides).
import assert from 'node:assert/strict';
import { randomBytes, randomUUID } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { after, before, it } from 'node:test';
import { leftOver, makeSuiteWork, startStorePeers, startSuiteBridge, startTestBridgeUi, storedListsIn, waitForEmptyList } from './realPeers.mjs';
import { freePort, repoRoot, shutDown, signIn as signInAt } from './support.mjs';

const require = createRequire(import.meta.url);
const { USER } = require(resolve(repoRoot, 'tests/peers/fake-service/lib/data.js'));
const TOKEN = randomUUID();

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
  ({ work, home } = makeSuiteWork('tessora-ui-cancel-'));
  ({ moto, proxy, service, serviceBase } = await startStorePeers(work));
  bridge = await startSuiteBridge({ home, port: await freePort(), token: TOKEN, enginePort: await freePort(), serviceBase, proxy });
  ({ site, browser } = await startTestBridgeUi(work, serviceBase));
});

after(() => shutDown(work, browser, site, bridge, service, proxy, moto));

async function post(url, body) {
  const response = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  assert.ok(response.ok, `${url}: ${response.status}`);
}

const serviceLog = async () => (await fetch(`${serviceBase}/__control/log`)).json();
const folderPosts = async () => (await serviceLog()).filter((e) => e.method === 'POST' && e.path === '/velkor-material/folders').map((e) => e.body.name);
const serviceFaults = (rules) => post(`${serviceBase}/__control/faults`, rules);
const clearServiceFaults = () => fetch(`${serviceBase}/__control/faults`, { method: 'DELETE' });

/** Waits until `check` answers a truthy value and returns it; fails with `what` after about two minutes. */
async function until(what, check, tries = 1200) {
  let last;
  for (let i = 0; i < tries; i += 1) {
    last = await check().catch((error) => (console.log(`${what}: ${error.message}`), undefined));
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what} did not happen`);
}

// Uploads wait in the fault proxy until its rules are replaced (a guard lets them go after 10 minutes).
const holdUploads = (extra = {}) => proxy.rules([{ method: 'PUT', action: 'hold', count: 1e6, holdMs: 600000, ...extra }]);

const allTasks = () => bridge.call('get_all_tasks');
const tasksUnder = async (dir) => (await allTasks()).filter((t) => t.file_path.startsWith(`${dir}/`));
const idle = async () => {
  const s = await bridge.call('get_system_status');
  return (s.activeTasks ?? 0) + (s.pendingTasks ?? 0) === 0;
};

async function newPage() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript((settings) => sessionStorage.setItem('tessora-test-bridge', JSON.stringify(settings)), { base: bridge.base, token: TOKEN });
  const page = await context.newPage();
  const problems = [];
  const lines = [];
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('console', (msg) => lines.push(msg.text()));
  await signInAt(page, site.base, {
    bridge: true,
    onLink: (link) => {
      const n = Number(/code(\d+)/.exec(link)[1]);
      return post(`${serviceBase}/__control/sts`, { expect: { userId: USER.userId, token: `token-${USER.userId}-${n}` } });
    },
  });
  return { page, problems, lines };
}

async function chooseFolder(page, paths) {
  await page.evaluate((answer) => window.__tessoraBridge.dialogAnswers.push(answer), paths);
  await page.getByTestId('upload-menu').click();
  await page.getByTestId('upload-folder').click();
}

const createdTasks = (page) => page.evaluate(() => window.__tessoraBridge.callsOf('create_upload_task').length);
const notifications = (page) => page.evaluate(() => window.__tessoraBridge.notifications.length);
const rowsShown = (page) => page.getByTestId('upload-table').getByTestId('transfer-row');
// The stored lists (written within 5 s of a change).
const counters = async () => {
  const lists = storedListsIn(home) ?? {};
  return { total: lists.totalUploadTasks, completed: lists.completedUploadTaskNum };
};
const countersAre = (total, completed) =>
  until(`counters ${total}/${completed}`, async () => {
    const c = await counters();
    return c.total === total && c.completed === completed;
  });

function writeTree(root, files) {
  for (const [rel, size] of Object.entries(files)) {
    const p = join(root, rel);
    mkdirSync(dirname(p), { recursive: true });
    writeFileSync(p, randomBytes(size));
  }
}

/** A tree of `n` subfolders with one small file each. */
function deepTree(name, n) {
  const root = join(work, 'files', name);
  writeTree(root, Object.fromEntries(Array.from({ length: n }, (_, i) => [`sub${i}/f${i}.txt`, 100 + i])));
  return root;
}

const cancels = [
  ['the folder row', (page) => rowsShown(page).first().getByTestId('row-cancel').click()],
  ['Cancel all', (page) => page.getByTestId('cancel-all').click()],
];

for (const [name, cancel] of cancels) {
  it(`cancelling ${name} while the walk runs creates no further cloud folder or task, and the core keeps none`, async () => {
    const root = deepTree(`Walk-${name.replace(/\W/g, '')}`, 10);
    await fetch(`${serviceBase}/__control/log`, { method: 'DELETE' });
    // Uploads hang, so tasks stay pending (the header with Cancel all shows); each folder takes a while.
    await holdUploads();
    await serviceFaults({ method: 'POST', path: '/velkor-material/folders', delayMs: 400 });
    const { page, problems, lines } = await newPage();
    await chooseFolder(page, [root]);
    await page.getByRole('link', { name: 'Transfer tasks' }).click();
    await rowsShown(page).first().waitFor();
    await until('three cloud folders', async () => (await folderPosts()).length >= 3);
    await until('a task of the tree', async () => (await createdTasks(page)) >= 1);
    await cancel(page);
    // Counted once the click has been handled.
    const foldersAtCancel = (await folderPosts()).length;
    // The walk says when it stops; one that does not stop ends with every folder made.
    await until('the walk to stop', async () => lines.some((l) => l.startsWith('Folder upload cancelled:')) || (await folderPosts()).length === 11);
    // At most the folder being created at the click is added.
    const folders = (await folderPosts()).length;
    assert.ok(folders <= foldersAtCancel + 1, `${folders} folders after the cancel, ${foldersAtCancel} at it`);
    const created = await createdTasks(page);
    assert.ok(created <= foldersAtCancel, `${created} tasks created`);
    await until('no task of the tree in the core', async () => (await tasksUnder(root)).length === 0);
    await until('the core idle', idle);
    await waitForEmptyList(page, bridge, { home, timeout: 30000 });
    // The page counts no task once the core's last status has reached it (the header goes with the count);
    // only then does an offer to clear invalid tasks mean the core holds a task no row shows.
    await page
      .getByTestId('upload-list')
      .getByTestId('transfer-progress')
      .waitFor({ state: 'detached', timeout: 30000 })
      .catch(async () => {
        throw new Error(`the page still counts tasks: ${await page.getByTestId('transfer-progress-count').textContent()}; offer shown: ${await page.getByText('Invalid tasks found').count()}`);
      });
    assert.equal(await page.getByText('Invalid tasks found').count(), 0);
    assert.equal((await folderPosts()).length, folders);
    assert.deepEqual(problems, []);
    await clearServiceFaults();
    // The next test's page starts from the stored counters (written within 5 s, not at a context's close).
    await countersAre(0, 0);
    await page.context().close();
  });
}

it('a partly finished folder cancelled leaves both counters at 0: the next folder notifies once, after its last file', async () => {
  const first = join(work, 'files', 'Part');
  writeTree(first, { 'p1.txt': 100, 'p2.txt': 200, 'p3.txt': 300 });
  const next = join(work, 'files', 'Next');
  writeTree(next, { 'n1.txt': 100, 'n2.txt': 200 });
  // One upload goes through, the others hang.
  await holdUploads({ skip: 1 });
  const { page, problems } = await newPage();
  await chooseFolder(page, [first]);
  await page.getByRole('link', { name: 'Transfer tasks' }).click();
  await until('one file of the folder completed', async () => (await tasksUnder(first)).filter((t) => t.status === 'Completed').length === 1);
  await countersAre(3, 1);
  await rowsShown(page).first().getByTestId('row-cancel').click();
  await until('the tasks deleted', async () => (await tasksUnder(first)).length === 0);
  await countersAre(0, 0);

  // The next folder's cloud folder takes a while: the core is idle meanwhile, which would raise the
  // notice at once if the counters had kept the cancelled folder's file.
  await proxy.rules([]);
  await serviceFaults({ method: 'POST', path: '/velkor-material/folders', delayMs: 1500, times: 1 });
  await chooseFolder(page, [next]);
  const done = await until('the notice', async () => {
    if ((await notifications(page)) === 0) return undefined;
    return tasksUnder(next);
  }).catch(async (error) => {
    const status = await page.evaluate(() => window.__tessoraBridge.callsOf('get_system_status').length);
    throw new Error(`${error.message}; counters ${JSON.stringify(await counters())}, status asked ${status} times\n${await leftOver(page, bridge, home)}`);
  });
  assert.deepEqual(
    done.map((t) => t.status),
    ['Completed', 'Completed'],
    'the notice follows the last file',
  );
  await countersAre(0, 0);
  assert.equal(await notifications(page), 1);
  assert.deepEqual(problems, []);
  await clearServiceFaults();
  await page.context().close();
});

it('a folder row cancelled while its files upload and register: each object left in the store is registered, once', async () => {
  const N = 60;
  const root = join(work, 'files', 'Kept');
  writeTree(root, Object.fromEntries(Array.from({ length: N }, (_, i) => [`k${String(i).padStart(2, '0')}.txt`, 100 + i])));
  await fetch(`${serviceBase}/__control/log`, { method: 'DELETE' });
  // Each upload and each registration takes a little while, so the cancel lands among both.
  await proxy.rules([{ method: 'PUT', action: 'delay', delayMs: 150, count: 1e6 }]);
  await serviceFaults({ method: 'POST', path: '/velkor-material/upload-batch', delayMs: 300 });
  const { page, problems } = await newPage();
  await chooseFolder(page, [root]);
  await page.getByRole('link', { name: 'Transfer tasks' }).click();
  const keys = new Set();
  const posted = async () => (await serviceLog()).filter((e) => e.path === '/velkor-material/upload-batch').flatMap((e) => e.body.map((x) => x.storePath));
  await until('some files registered', async () => {
    for (const t of await tasksUnder(root)) keys.add(t.remote_path);
    return (await posted()).length >= N / 3;
  });
  await rowsShown(page).first().getByTestId('row-cancel').click();
  await until('the tasks deleted', async () => {
    const left = await tasksUnder(root);
    for (const t of left) keys.add(t.remote_path);
    return left.length === 0;
  });
  await until('the core idle', idle);
  const stored = async () => (await Promise.all([...keys].map(async (k) => ((await moto.object(k)) ? k : undefined)))).filter(Boolean);
  const unnamed = async () => {
    const names = new Set(await posted());
    return (await stored()).filter((k) => !names.has(k));
  };
  await until('every object in the store registered', async () => (await unnamed()).length === 0, 300).catch(async (error) => {
    throw new Error(`${error.message}: ${(await stored()).length} objects, ${(await posted()).length} registrations, unregistered ${await unnamed()}`);
  });
  const paths = await posted();
  assert.ok(paths.length < N, `${paths.length} registered: the cancel came too late`);
  assert.equal(new Set(paths).size, paths.length, 'a file registered twice');
  assert.deepEqual(problems, []);
  await clearServiceFaults();
  await proxy.rules([]);
  await countersAre(0, 0);
  await page.context().close();
});

it('a file cancelled inside the opened folder deletes its core task; the batch still completes and notifies once', async () => {
  const root = join(work, 'files', 'Drill');
  writeTree(root, { 'a.txt': 100, 'b.txt': 200, 'c.txt': 300 });
  await holdUploads();
  // The folder is opened in the list before its cloud folder exists, so the view's copy has no task ids.
  await serviceFaults({ method: 'POST', path: '/velkor-material/folders', delayMs: 1500, times: 1 });
  const { page, problems } = await newPage();
  await chooseFolder(page, [root]);
  await page.getByRole('link', { name: 'Transfer tasks' }).click();
  await rowsShown(page).filter({ has: page.locator('.name-cell[data-name="Drill"]') }).locator('.name-cell').click();
  await rowsShown(page).nth(2).waitFor();
  await until('three tasks', async () => (await tasksUnder(root)).length === 3);
  const b = (await tasksUnder(root)).find((t) => t.file_path.endsWith('/b.txt'));
  await rowsShown(page).filter({ has: page.locator('.name-cell[data-name="b"]') }).getByTestId('row-cancel').click();
  await until('the task of b deleted', async () => !(await allTasks()).some((t) => t.id === b.id));
  await countersAre(2, 0);
  await proxy.rules([]);
  await until('the notice', async () => (await notifications(page)) === 1);
  const rest = await tasksUnder(root);
  assert.deepEqual(rest.map((t) => t.status), ['Completed', 'Completed']);
  await countersAre(0, 0);
  assert.equal(await notifications(page), 1);
  assert.deepEqual(problems, []);
  await clearServiceFaults();
  await page.context().close();
});
