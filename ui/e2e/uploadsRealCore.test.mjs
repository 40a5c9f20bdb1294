// The upload road against the real core: the interface built for the test bridge, tessora-bridge (the
// shell logic and the core without a window), moto as the object store behind the fault proxy, and the
// fake service handing out moto's temporary credentials. Only the desktop's dialogs, notifications and
// system browser are answered in the page (the window-less shell has none). A chosen tree of three levels
// with 40 files and two chosen files are uploaded, acted on and registered; then tessora-bridge is killed
// during a 40 MiB upload, started again on the same HOME, and the upload goes on by itself.
// Screenshots under ui/test-output/uploads/. Needs build/release/tessora-bridge (TESSORA_BRIDGE overrides).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes, randomUUID } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { after, before, it } from 'node:test';
import { makeSuiteWork, startStorePeers, startSuiteBridge, startTestBridgeUi, storedListsIn, waitForEmptyList } from './realPeers.mjs';
import { freePort, repoRoot, shutDown, signIn as signInAt, uiDir } from './support.mjs';

const require = createRequire(import.meta.url);
const { USER } = require(resolve(repoRoot, 'tests/peers/fake-service/lib/data.js'));
const shots = join(uiDir, 'test-output', 'uploads');
const MiB = 1024 * 1024;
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
let bridgePort;


async function launchBridge() {
  bridge = await startSuiteBridge({ home, port: bridgePort, token: TOKEN, enginePort: await freePort(), serviceBase, proxy });
}

before(async () => {
  mkdirSync(shots, { recursive: true });
  ({ work, home } = makeSuiteWork('tessora-ui-real-core-'));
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
const registrations = async () =>
  (await serviceLog()).filter((e) => e.path === '/velkor-material/upload-batch').flatMap((e) => e.body);

/** Waits until `check` answers a truthy value and returns it; fails with `what` after about a minute. */
async function until(what, check, tries = 600) {
  let last;
  for (let i = 0; i < tries; i += 1) {
    last = await check().catch((error) => (console.log(`${what}: ${error.message}`), undefined));
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what} did not happen`);
}

const allTasks = () => bridge.call('get_all_tasks');
// Part numbers in the task's checkpoint in tasks.db (read while no core runs).
function checkpointParts(taskId) {
  const db = join(home, '.local/share/cc.tessora.sync', 'tasks.db');
  const text = execFileSync('sqlite3', [db, `SELECT value FROM kv WHERE key = 'checkpoint:${taskId}'`], { encoding: 'utf8' }).trim();
  return new Set(text === '' ? [] : JSON.parse(text).completed_chunks.map((c) => String(c.index + 1)));
}
const taskOf = async (filePath) => (await allTasks()).find((t) => t.file_path === filePath);
const storedLists = () => storedListsIn(home) ?? {};

async function newPage() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(
    (settings) => sessionStorage.setItem('tessora-test-bridge', JSON.stringify(settings)),
    { base: bridge.base, token: TOKEN },
  );
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  return { page, problems };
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

async function choose(page, menuItem, paths) {
  await page.evaluate((answer) => window.__tessoraBridge.dialogAnswers.push(answer), paths);
  await page.getByTestId('upload-menu').click();
  await page.getByTestId(menuItem).click();
}

const createdTasks = (page) => page.evaluate(() => window.__tessoraBridge.callsOf('create_upload_task').length);
const rowsShown = (page) => page.getByTestId('upload-table').getByTestId('transfer-row');

function writeFiles(files) {
  for (const [p, size] of Object.entries(files)) {
    mkdirSync(dirname(p), { recursive: true });
    writeFileSync(p, randomBytes(size));
  }
}

it('uploads a chosen tree of 40 files and two chosen files into moto, acts on the core tasks and registers each file once', async () => {
  const tree = join(work, 'files', 'Tree');
  const files = {};
  for (let i = 1; i <= 12; i += 1) files[join(tree, `a${i}.txt`)] = 500 * i;
  for (let i = 1; i <= 13; i += 1) files[join(tree, 'Level2', `b${i}.dat`)] = 3000 * i;
  for (let i = 1; i <= 14; i += 1) files[join(tree, 'Level2', 'Level3', `c${i}`)] = 7000 * i;
  files[join(tree, 'Level2', 'Level3', 'big.bin')] = 40 * MiB;
  const one = join(work, 'files', 'Loose', 'one.txt');
  const two = join(work, 'files', 'Loose', 'two.bin');
  files[one] = 1234;
  files[two] = 3 * MiB;
  writeFiles(files);
  assert.equal(Object.keys(files).filter((p) => p.startsWith(tree)).length, 40);

  // The store answers no upload until the rules are replaced below (a guard lets them go after 10
  // minutes): the first tasks stay uploading, the rest pending.
  await proxy.rules([{ method: 'PUT', action: 'hold', count: 1e6, holdMs: 600000 }]);
  const { page, problems } = await newPage();
  await signIn(page);
  await choose(page, 'upload-file', [one, two]);
  await until('two file tasks', async () => (await createdTasks(page)) === 2);
  await choose(page, 'upload-folder', [tree]);
  await until('42 tasks', async () => (await createdTasks(page)) === 42);
  const folders = (await serviceLog()).filter((e) => e.path === '/velkor-material/folders').map((e) => e.body.name);
  assert.deepEqual(folders, ['Tree', 'Level2', 'Level3']);

  await page.getByRole('link', { name: 'Transfer tasks' }).click();
  await rowsShown(page).nth(2).waitFor();
  assert.equal(await rowsShown(page).count(), 3);
  const oneRow = rowsShown(page).filter({ hasText: 'one' });
  const twoRow = rowsShown(page).filter({ hasText: 'two' });
  await twoRow.locator('[data-status="uploading"]').waitFor();
  await page.screenshot({ path: join(shots, 'real-core-transfer-page.png') });

  // Row actions reach the core's tasks.
  await twoRow.getByTestId('row-pause').click();
  await until('two paused in the core', async () => (await taskOf(two)).status === 'Paused');
  await twoRow.getByTestId('row-resume').click();
  await until('two resumed in the core', async () => (await taskOf(two)).status !== 'Paused');
  const oneTask = await taskOf(one);
  await oneRow.getByTestId('row-cancel').click();
  await until('the row of one gone', async () => (await rowsShown(page).count()) === 2);
  await until('the task of one deleted', async () => !(await allTasks()).some((t) => t.id === oneTask.id));

  // The folder row pauses every task below it; resume all continues them.
  const treeTasks = async () => (await allTasks()).filter((t) => t.file_path.startsWith(`${tree}/`));
  await rowsShown(page).filter({ hasText: 'Tree' }).getByTestId('row-pause').click();
  await until('the tree paused in the core', async () => (await treeTasks()).every((t) => t.status === 'Paused' || t.status === 'Completed'));
  await page.getByTestId('resume-all').click();
  await until('the tree resumed by resume all', async () => (await treeTasks()).every((t) => t.status !== 'Paused'));

  // Pause all pauses every unfinished task. The header with the bulk buttons hides once nothing runs or
  // waits, so the selection bar resumes them.
  await page.getByTestId('pause-all').click();
  await until('all paused in the core', async () => {
    const tasks = await allTasks();
    return tasks.length === 41 && tasks.every((t) => t.status === 'Paused' || t.status === 'Completed');
  });
  await page.getByTestId('upload-table').locator('.transfer-head input.row-check').check();
  await page.getByTestId('transfer-selection-bar').getByRole('button', { name: 'Continue' }).click();
  await until('none paused in the core', async () => (await allTasks()).every((t) => t.status !== 'Paused'));
  await until('the lists stored with the batch counted', async () => storedLists().totalUploadTasks > 0);

  // The store answers again: everything completes.
  await proxy.rules([]);
  await waitForEmptyList(page, bridge, { home, timeout: 120000 });
  await until('one notification', () => page.evaluate(() => window.__tessoraBridge.notifications.length === 1));
  const tasks = await allTasks();
  assert.equal(tasks.length, 41);
  assert.ok(tasks.every((t) => t.status === 'Completed'), JSON.stringify(tasks.map((t) => t.status)));

  // One registration per file, under its task's key; every object byte-identical to its file.
  const entries = await until('41 registrations', async () => {
    const all = await registrations();
    return all.length >= 41 && all;
  });
  assert.equal(entries.length, 41);
  assert.deepEqual(entries.map((e) => e.storePath).sort(), tasks.map((t) => t.remote_path).sort());
  for (const t of tasks) {
    const stored = await moto.object(t.remote_path);
    assert.ok(stored?.equals(readFileSync(t.file_path)), `object of ${t.file_path}`);
  }
  assert.deepEqual(await moto.openUploads(), []);

  // Counters back to 0 in the stored lists; still one notification.
  await until('counters stored as 0', async () => {
    const lists = storedLists();
    return lists.totalUploadTasks === 0 && lists.completedUploadTaskNum === 0;
  });
  assert.equal(await page.evaluate(() => window.__tessoraBridge.notifications.length), 1);

  // The finished list; deleting the record of two deletes its core task.
  await page.getByTestId('tab-complete').click();
  const finished = page.getByTestId('finished-table').getByTestId('transfer-row');
  await finished.nth(1).waitFor();
  assert.equal(await finished.count(), 2);
  await page.screenshot({ path: join(shots, 'real-core-finished-list.png') });
  const twoTask = await taskOf(two);
  await finished.filter({ hasText: 'two' }).getByTestId('finished-delete').click();
  await until('the task of two deleted', async () => !(await allTasks()).some((t) => t.id === twoTask.id));
  assert.equal(await finished.count(), 1);
  assert.deepEqual(problems, []);
  await page.context().close();
});

it('after a kill of tessora-bridge during a 40 MiB upload and a new start, the upload goes on from the checkpoint by itself and registers once', async () => {
  const small = join(work, 'files', 'Again', 'small.txt');
  const big = join(work, 'files', 'Again', 'big40.bin');
  writeFiles({ [small]: 321, [big]: 40 * MiB });
  await fetch(`${serviceBase}/__control/log`, { method: 'DELETE' });
  // The first three parts go through; the others hang until the kill, so it lands mid-upload.
  await proxy.rules([
    { method: 'PUT', query: { partNumber: true }, times: 3, action: 'delay', delayMs: 300 },
    { method: 'PUT', query: { partNumber: true }, action: 'delay', delayMs: 600000 },
  ]);
  let { page } = await newPage();
  await signIn(page);
  await choose(page, 'upload-file', [small, big]);
  await until('two tasks', async () => (await createdTasks(page)) === 2);
  await page.getByRole('link', { name: 'Transfer tasks' }).click();
  await rowsShown(page).filter({ hasText: 'big40' }).waitFor();
  const bigTask = await until('the big task', () => taskOf(big));
  await until('a part of the big file stored', async () => (await bridge.call('get_task', { taskId: bigTask.id })).progress.percentage >= 20);
  // Killed once the lists hold the big row and the small file's registration: a kill between a single
  // file's registration and the next write of the lists registers it again at the next start.
  const smallRow = await until('the small row', async () => (storedLists().uploadTasks ?? []).find((r) => r.path === small));
  await until('the lists stored with the big row and the small registration', async () => {
    const lists = storedLists();
    return JSON.stringify(lists.uploadTasks ?? []).includes('big40') && (lists.uploadFinishedInfos ?? []).some((f) => f.id === smallRow.id);
  });
  const { signal } = await bridge.kill();
  assert.equal(signal, 'SIGKILL');
  const killedAt = Date.now();
  // The parts the core had written down when it was killed (a part the store took in its last moments
  // may not be among them and goes out again).
  const recorded = checkpointParts(bigTask.id);
  await page.context().close();

  // A new start on the same HOME: the core's start-up pass queues the upload again and it goes on; the
  // page follows it without a click.
  await proxy.rules([]);
  await launchBridge();
  assert.ok(['Queued', 'Uploading', 'Completed'].includes((await taskOf(big)).status), (await taskOf(big)).status);
  ({ page } = await newPage());
  await page.goto(`${site.base}/transmission`);
  await until('the big task completed', async () => (await taskOf(big)).status === 'Completed', 1200);
  await waitForEmptyList(page, bridge, { home, timeout: 30000 });
  await page.screenshot({ path: join(shots, 'real-core-after-restart.png') });

  // Only the parts not stored before the kill went out again, and the object is whole.
  const partsOf = (requests) => new Set(requests.filter((r) => r.method === 'PUT' && r.query.partNumber && r.path.endsWith(bigTask.remote_path)).map((r) => r.query.partNumber));
  const log = await proxy.log();
  const storedBefore = partsOf(log.filter((r) => r.start < killedAt && r.status === 200));
  const sentAfter = partsOf(log.filter((r) => r.start >= killedAt));
  const seen = `stored before: ${[...storedBefore]}, recorded: ${[...recorded]}, sent after: ${[...sentAfter]}`;
  assert.ok(recorded.size > 0 && sentAfter.size > 0, seen);
  assert.ok([...recorded].every((n) => storedBefore.has(n)), seen);
  assert.deepEqual([...recorded].filter((n) => sentAfter.has(n)), [], `no recorded part is sent again (${seen})`);
  assert.deepEqual([...new Set([...storedBefore, ...sentAfter])].sort(), ['1', '2', '3', '4', '5']);
  assert.ok((await moto.object(bigTask.remote_path))?.equals(readFileSync(big)));

  const entries = await until('two registrations', async () => {
    const all = await registrations();
    return all.length >= 2 && all;
  });
  await new Promise((r) => setTimeout(r, 1500));
  const smallTask = await taskOf(small);
  assert.deepEqual((await registrations()).map((e) => e.storePath).sort(), [smallTask.remote_path, bigTask.remote_path].sort());
  assert.equal(entries.length, 2);
  await page.context().close();
});
