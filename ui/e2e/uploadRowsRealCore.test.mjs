// Upload rows that end and actions that reach every file, against the real core: the interface built for
// the test bridge, tessora-bridge, moto behind the fault proxy and the fake service.
// - A folder of 120 small files whose last 10 fail at the store: the row reads failed with the count and
//   offers a Retry; one click on it uploads and registers the 10, so 120 are registered once and the row
//   is finished.
// - Pause all while a pick of many files is still being handed to the core: every task the core holds
//   for them is Paused, and files it had not reached are created only after Continue All.
// - A space switch while a registration waits at the service: one registration, recorded in its space.
// - A kill a second after a single file registered, then a start: the file is not registered again.
// - A sign-in whose store credentials are refused holds a folder row waiting, none of it failed; after a
//   new sign-in every file uploads and registers without a click.
// TESSORA_PICK_FILES sets the pick's size (200 by default; scripts/bench/ui-pick-pause.sh runs 5,000).
// Screenshots at 1024x670 in English and Chinese go to TESSORA_SHOTS (ui/test-output/upload-rows/).
// Needs build/release/tessora-bridge (TESSORA_BRIDGE overrides).
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { after, afterEach, before, it } from 'node:test';
import { leftOver, makeSuiteWork, startStorePeers, startSuiteBridge, startTestBridgeUi, storedListsIn } from './realPeers.mjs';
import { freePort, repoRoot, shutDown, signIn as signInAt, uiDir } from './support.mjs';

const require = createRequire(import.meta.url);
const { USER } = require(resolve(repoRoot, 'tests/peers/fake-service/lib/data.js'));
const TOKEN = randomUUID();
const PICK = Number(process.env.TESSORA_PICK_FILES || 200);
const shots = process.env.TESSORA_SHOTS || join(uiDir, 'test-output', 'upload-rows');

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
let enginePort;

const launchBridge = async () => {
  bridge = await startSuiteBridge({ home, port: bridgePort, token: TOKEN, enginePort, serviceBase, proxy });
};

before(async () => {
  mkdirSync(shots, { recursive: true });
  ({ work, home } = makeSuiteWork('tessora-ui-rows-'));
  ({ moto, proxy, service, serviceBase } = await startStorePeers(work));
  bridgePort = await freePort();
  enginePort = await freePort();
  await launchBridge();
  ({ site, browser } = await startTestBridgeUi(work, serviceBase));
});

// A test that fails half-way leaves no store fault behind for the next one.
afterEach(() => proxy.rules([]));
after(() => shutDown(work, browser, site, bridge, service, proxy, moto));

async function post(url, body) {
  const response = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  assert.ok(response.ok, `${url}: ${response.status}`);
}

const serviceLog = async () => (await fetch(`${serviceBase}/__control/log`)).json();
const registrations = async () => (await serviceLog()).filter((e) => e.path === '/velkor-material/upload-batch').flatMap((e) => e.body);
const clearServiceLog = () => fetch(`${serviceBase}/__control/log`, { method: 'DELETE' });
const tasksUnder = async (dir) => (await bridge.call('get_all_tasks')).filter((t) => t.file_path.startsWith(`${dir}/`));

async function until(what, check, tries = 1800) {
  for (let i = 0; i < tries; i += 1) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what} did not happen`);
}

async function newPage({ width = 1280, height = 800 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  await context.addInitScript((settings) => sessionStorage.setItem('tessora-test-bridge', JSON.stringify(settings)), { base: bridge.base, token: TOKEN });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  return { page, problems };
}

/** The sign-in token of the last sign-in. */
let signedToken;
const signIn = (page) =>
  signInAt(page, site.base, {
    bridge: true,
    onLink: (link) => {
      const n = Number(/code(\d+)/.exec(link)[1]);
      signedToken = `token-${USER.userId}-${n}`;
      return post(`${serviceBase}/__control/sts`, { expect: { userId: USER.userId, token: signedToken } });
    },
  });

/** The names the service lists at the root of the personal space (as the signed-in user). */
async function listedAtRoot() {
  const response = await fetch(`${serviceBase}/velkor-material/assets`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-token': signedToken, 'x-user-id': USER.userId, 'x-org-id': '0' },
    body: JSON.stringify({ folderIds: [], startPoint: 0, endPoint: 50 }),
  });
  return ((await response.json()).result?.assets ?? []).map((a) => a.name);
}

async function choose(page, menuItem, paths) {
  await page.evaluate((answer) => window.__tessoraBridge.dialogAnswers.push(answer), paths);
  await page.getByTestId('upload-menu').click();
  await page.getByTestId(menuItem).click();
}

const rowsShown = (page) => page.getByTestId('upload-table').getByTestId('transfer-row');
const rowNamed = (page, name) => rowsShown(page).filter({ has: page.locator(`.name-cell[data-name="${name}"]`) });

function smallTree(root, n) {
  for (let i = 0; i < n; i += 1) {
    const p = join(root, i % 2 === 0 ? '' : `sub${i % 5}`, `f${String(i).padStart(3, '0')}.dat`);
    mkdirSync(dirname(p), { recursive: true });
    writeFileSync(p, `file ${i}\n`);
  }
}

/** The language of the page as the account menu sets it, then a look at 1024x670. */
async function shoot(page, name) {
  const size = page.viewportSize();
  await page.setViewportSize({ width: 1024, height: 670 });
  await page.screenshot({ path: join(shots, `${name}.png`) });
  if (size) await page.setViewportSize(size);
}

/** The language through the account menu. */
async function setLanguage(page, lang) {
  await page.getByTestId('account-trigger').click();
  await page.getByText(lang === 'zh' ? 'Language' : '语言地区').click();
  await page.getByRole('button', { name: lang === 'zh' ? '简体中文' : 'English' }).click();
  await page.mouse.move(5, 660);
}

it('a folder of 120 files of which 10 fail at the store reads failed with 10, and one Retry registers all 120 once', async () => {
  const root = join(work, 'files', 'Failing');
  smallTree(root, 120);
  await clearServiceLog();
  // After 110 uploads every later one is refused by the store.
  await proxy.rules([{ method: 'PUT', action: 'status', status: 400, code: 'InvalidArgument', skip: 110 }]);
  const { page, problems } = await newPage();
  await signIn(page);
  await choose(page, 'upload-folder', [root]);
  await page.getByRole('link', { name: 'Transfer tasks' }).click();
  const ended = await until('every task ended', async () => {
    const tasks = await tasksUnder(root);
    return tasks.length === 120 && tasks.every((t) => t.status === 'Completed' || t.status === 'Failed') && tasks;
  }, 3000);
  const failed = ended.filter((t) => t.status === 'Failed').length;
  assert.equal(failed, 10, `${failed} failed`);
  const row = rowNamed(page, 'Failing');
  await row.locator('[data-status="error"]').waitFor({ timeout: 60000 });
  await until('the count on the row', async () => /\(10\)/.test(await row.getByTestId('status-cell').textContent()));
  await row.getByTestId('row-retry').waitFor();
  await shoot(page, 'folder-failed-en');
  await setLanguage(page, 'zh');
  await until('the Chinese text', async () => /上传失败（10）/.test(await row.getByTestId('status-cell').textContent()));
  await shoot(page, 'folder-failed-zh');
  await setLanguage(page, 'en');

  await proxy.rules([]);
  await row.getByTestId('row-retry').click();
  let failure;
  try {
    await until('120 registrations', async () => (await registrations()).length >= 120, 1200);
    await page.getByTestId('tab-complete').click();
    await page.getByTestId('finished-table').getByTestId('transfer-row').filter({ hasText: 'Failing' }).waitFor({ timeout: 60000 });
  } catch (error) {
    failure = error;
  }
  const paths = (await registrations()).map((e) => e.storePath);
  const tasks = await tasksUnder(root);
  if (failure) throw new Error(`${failure.message} (${paths.length} registrations)\n${await leftOver(page, bridge, home)}`);
  assert.equal(new Set(paths).size, paths.length, 'a file registered twice');
  assert.deepEqual(paths.sort(), tasks.map((t) => t.remote_path).sort());
  await shoot(page, 'folder-retried-en');
  await setLanguage(page, 'zh');
  await page.getByTestId('finished-table').getByTestId('transfer-row').filter({ hasText: 'Failing' }).waitFor();
  await shoot(page, 'folder-retried-zh');
  // The choice is stored: the next pages are English again.
  await setLanguage(page, 'en');
  await page.getByRole('link', { name: 'Transfer tasks' }).waitFor();
  assert.deepEqual(problems, []);
  await page.context().close();
});

it(`Pause all during a pick of ${PICK} files: every task the core holds reads Paused; Continue All uploads them all`, async () => {
  const dir = join(work, 'files', 'Pick');
  mkdirSync(dir, { recursive: true });
  const paths = Array.from({ length: PICK }, (_, i) => join(dir, `p${String(i).padStart(5, '0')}.txt`));
  for (const [i, p] of paths.entries()) writeFileSync(p, `pick ${i}\n`);
  await clearServiceLog();
  // The store takes no upload yet: whatever the core runs stays under way.
  await proxy.rules([{ method: 'PUT', action: 'hold', count: 1e6, holdMs: 300000 }]);
  const { page, problems } = await newPage();
  await signIn(page);
  await page.getByRole('link', { name: 'Transfer tasks' }).click();
  // The creations after the 20th wait until Pause all has been sent: the click comes during the pick
  // however fast the machine creates them.
  await page.evaluate(() => window.__tessoraBridge.hold('create_upload_task', 20));
  await choose(page, 'upload-file', paths);
  await until('creations under way', async () => (await tasksUnder(dir)).length >= 20);
  const clicked = Date.now();
  await page.getByTestId('pause-all').click();
  await until('the pause sent', () => page.evaluate(() => window.__tessoraBridge.callsOf('batch_pause_tasks').length > 0));
  await page.evaluate(() => window.__tessoraBridge.release());
  // Files whose create call was under way are paused when it answers; the others are not created.
  const paused = await until('every task paused, every created task recorded', async () => {
    const tasks = await tasksUnder(dir);
    const recorded = (storedListsIn(home)?.uploadTasks ?? []).filter((r) => r.path.startsWith(`${dir}/`) && r.taskId).length;
    return tasks.length > 0 && tasks.every((t) => t.status === 'Paused') && recorded === tasks.length && tasks;
  }, 1200);
  console.log(`pause all during a pick of ${PICK}: ${paused.length} tasks paused ${((Date.now() - clicked) / 1000).toFixed(1)} s after the click`);
  assert.ok(paused.length < PICK, `${paused.length} tasks`);
  const rows = (storedListsIn(home)?.uploadTasks ?? []).filter((r) => r.path.startsWith(`${dir}/`));
  assert.equal(rows.length, PICK);

  await proxy.rules([]);
  await page.getByTestId('resume-all').click();
  const resumed = Date.now();
  const tasks = await until(`${PICK} tasks, none paused`, async () => {
    const all = await tasksUnder(dir);
    return all.length === PICK && all.every((t) => t.status !== 'Paused') && all;
  }, 3000);
  console.log(`continue all: ${tasks.length} tasks, none paused, ${((Date.now() - resumed) / 1000).toFixed(1)} s after the click`);
  assert.equal(new Set(tasks.map((t) => t.file_path)).size, PICK, 'one task per file');
  assert.deepEqual(problems, []);
  await page.context().close();
});

/** Whether `lists` hold a finished record of the row named `name`. */
const recordedIn = (lists, name) => {
  const row = (lists?.uploadTasks ?? []).find((r) => r.name === name);
  return row !== undefined && (lists.uploadFinishedInfos ?? []).some((f) => f.id === row.id);
};

/** Switches to space `name` (confirming when transfers run) and waits for the switch to end. */
async function switchTo(page, name) {
  await page.getByTestId('space-menu-trigger').click();
  await page.getByTestId('space-menu').getByText(name).click();
  const alert = page.getByTestId('switch-alert');
  const screen = page.getByTestId('switching-screen');
  await alert.or(screen).first().waitFor();
  if (await alert.count()) await alert.getByRole('button', { name: 'Confirm' }).click();
  await screen.waitFor({ state: 'detached', timeout: 60000 });
}

it('a space switch while a registration waits at the service: one registration, in its space, recorded there', async () => {
  const file = join(work, 'files', 'switch', 'during-switch.txt');
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, 'registered while the space switches\n');
  await clearServiceLog();
  await post(`${serviceBase}/__control/faults`, [{ method: 'POST', path: '/velkor-material/upload-batch', delayMs: 4000 }]);
  const { page, problems } = await newPage();
  await signIn(page);
  await choose(page, 'upload-file', [file]);
  // Files of earlier tests may still register meanwhile: only this file's registrations are looked at.
  const posted = async () => (await serviceLog()).filter((e) => e.path === '/velkor-material/upload-batch' && e.body?.some((x) => x.name === 'during-switch'));
  await until('the registration posted', async () => (await posted()).length > 0);
  await switchTo(page, 'Design Team');
  assert.equal((await posted()).length, 1);
  assert.equal(String((await posted())[0].headers['x-org-id'] ?? '0'), '0');
  // Back in the personal space the file is a finished record, registered once.
  await switchTo(page, 'Personal Space');
  await until('the record stored in the personal space', async () => recordedIn(storedListsIn(home), 'during-switch'));
  assert.equal((await registrations()).filter((e) => e.name === 'during-switch').length, 1);
  assert.deepEqual(problems, []);
  await page.context().close();
});

it('a kill a second after a single file registered, then a start: the file is not registered again', async () => {
  const file = join(work, 'files', 'kill', 'just-registered.txt');
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, 'registered just before the kill\n');
  await clearServiceLog();
  // The service registers the file a while after the request came: the page never learns of it.
  await post(`${serviceBase}/__control/faults`, [{ method: 'POST', path: '/velkor-material/upload-batch', delayMs: 1500 }]);
  let { page } = await newPage();
  await signIn(page);
  await choose(page, 'upload-file', [file]);
  await until('the registration posted', async () => (await registrations()).some((e) => e.name === 'just-registered'));
  assert.equal((await bridge.kill()).signal, 'SIGKILL');
  await page.context().close();
  await until('the file listed by the service', async () => (await listedAtRoot()).includes('just-registered'));
  const row = (storedListsIn(home)?.uploadTasks ?? []).find((r) => r.name === 'just-registered');
  assert.ok(row, 'the row stored');
  assert.ok(!(storedListsIn(home)?.uploadFinishedInfos ?? []).some((f) => f.id === row.id), 'no record stored at the kill');
  await launchBridge();
  ({ page } = await newPage());
  await page.goto(`${site.base}/transmission`);
  await until('the record stored', async () => recordedIn(storedListsIn(home), 'just-registered'));
  assert.equal((await registrations()).filter((e) => e.name === 'just-registered').length, 1);
  await page.context().close();
});

it('a sign-in the store credentials are refused for holds the folder row waiting; a new sign-in registers every file', async () => {
  const root = join(work, 'files', 'Refused');
  smallTree(root, 6);
  await clearServiceLog();
  const { page, problems } = await newPage();
  // The service takes the sign-in, but its credential route refuses it (the core's "sign-in rejected").
  let refused;
  await signInAt(page, site.base, {
    bridge: true,
    onLink: (link) => {
      refused = `token-${USER.userId}-${Number(/code(\d+)/.exec(link)[1])}`;
      return post(`${serviceBase}/__control/sts`, { expect: { userId: USER.userId, token: `${refused}-not` } });
    },
  });
  signedToken = refused;
  await choose(page, 'upload-folder', [root]);
  await page.getByRole('link', { name: 'Transfer tasks' }).click();
  const stsCalls = async () => (await (await fetch(`${serviceBase}/__control/sts`)).json()).requests.filter((r) => r.headers['x-token'] === refused).length;
  await until('the credentials refused, every task held', async () => {
    const tasks = await tasksUnder(root);
    return (await stsCalls()) > 0 && tasks.length === 6 && tasks.every((t) => t.status === 'Queued' || t.status === 'Pending');
  });
  const row = rowNamed(page, 'Refused');
  await row.locator('[data-status="pending"]').first().waitFor();
  assert.equal(await row.locator('[data-status="error"]').count(), 0, 'the row reads failed');
  assert.equal((await tasksUnder(root)).filter((t) => t.status === 'Failed').length, 0);

  // A new sign-in of the same account: the held tasks go on and register without a click.
  await signIn(page);
  await page.getByRole('link', { name: 'Transfer tasks' }).click();
  // The finished list of the whole suite is too long to draw whole: the stored lists tell.
  await until('the row finished', async () => recordedIn(storedListsIn(home), 'Refused')).catch(async (error) => {
    throw new Error(`${error.message}\n${(await registrations()).length} registrations\n${await leftOver(page, bridge, home)}`);
  });
  const paths = (await registrations()).filter((e) => e.storePath && e.name.startsWith('f')).map((e) => e.storePath);
  const tasks = await tasksUnder(root);
  assert.deepEqual(tasks.map((t) => t.status), Array(6).fill('Completed'));
  assert.deepEqual(paths.sort(), tasks.map((t) => t.remote_path).sort(), 'each file registered once');
  assert.deepEqual(problems, []);
  await page.context().close();
});
