// Nothing lost on quit, against the real core: an upload registered and a download started, then
// tessora-bridge ends by SIGTERM at once (its exit asks the page to write its lists and waits for it).
// Started again on the same HOME, the page finds the lists as they were and registers nothing again.
// Needs build/release/tessora-bridge (TESSORA_BRIDGE overrides).
import assert from 'node:assert/strict';
import { randomBytes, randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { after, before, it } from 'node:test';
import { makeSuiteWork, startStorePeers, startSuiteBridge, startTestBridgeUi, until } from './realPeers.mjs';
import { freePort, repoRoot, shutDown, signIn as signInAt } from './support.mjs';

const require = createRequire(import.meta.url);
const { USER } = require(resolve(repoRoot, 'tests/peers/fake-service/lib/data.js'));
const TOKEN = randomUUID();

let work;
let home;
let target;
let moto;
let proxy;
let service;
let serviceBase;
let site;
let browser;
let bridge;
let bridgePort;
let enginePort;

const dataDir = () => join(home, '.local/share/cc.tessora.sync');

async function launchBridge() {
  bridge = await startSuiteBridge({ home, port: bridgePort, token: TOKEN, enginePort, serviceBase, proxy });
}

async function post(url, body) {
  const response = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  assert.ok(response.ok, `${url}: ${response.status}`);
  return response.json().catch(() => null);
}

before(async () => {
  ({ work, home, target } = makeSuiteWork('tessora-ui-quit-', { chosen: true }));
  ({ moto, proxy, service, serviceBase } = await startStorePeers(work));
  bridgePort = await freePort();
  enginePort = await freePort();
  await launchBridge();
  ({ site, browser } = await startTestBridgeUi(work, serviceBase, enginePort));
});

after(() => shutDown(work, browser, site, bridge, service, proxy, moto));

const serviceLog = async () => (await fetch(`${serviceBase}/__control/log`)).json();
const registrations = async () => (await serviceLog()).filter((e) => e.path === '/velkor-material/upload-batch').flatMap((e) => e.body);
function storedLists() {
  const file = join(dataDir(), 'persist-0.json');
  if (!existsSync(file)) return undefined;
  return JSON.parse(readFileSync(file, 'utf8')).persist;
}

async function newPage() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript((settings) => sessionStorage.setItem('tessora-test-bridge', JSON.stringify(settings)), { base: bridge.base, token: TOKEN });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  return { context, page, problems };
}

const listsOf = (page) => page.evaluate(() => window.__tessoraDev.lists());
/** What must survive the quit: every row, every finished upload, the upload counters (as JSON keeps them). */
const kept = (lists) => JSON.parse(JSON.stringify({
  downloadTasks: lists.downloadTasks,
  uploadTasks: lists.uploadTasks,
  uploadFinishedInfos: lists.uploadFinishedInfos,
  uploadedFolderInfo: lists.uploadedFolderInfo,
  totalUploadTasks: lists.totalUploadTasks,
  completedUploadTaskNum: lists.completedUploadTaskNum,
}));

it('a quit within a second of a registration and a download start keeps both lists and registers nothing twice', async () => {
  const file = join(work, 'files', 'quit-me.txt');
  mkdirSync(join(work, 'files'), { recursive: true });
  writeFileSync(file, randomBytes(4321));

  const first = await newPage();
  await signInAt(first.page, site.base, {
    bridge: true,
    onLink: (link) => {
      const n = Number(/code(\d+)/.exec(link)[1]);
      return post(`${serviceBase}/__control/sts`, { expect: { userId: USER.userId, token: `token-${USER.userId}-${n}` } });
    },
  });
  const page = first.page;
  // The page offered to write its lists at the exit.
  await until('the exit offer', () => page.evaluate(() => window.__tessoraBridge.callsOf('shell.app.exitFlush').length === 1));

  // A file uploaded and registered.
  await page.evaluate((answer) => window.__tessoraBridge.dialogAnswers.push(answer), [file]);
  await page.getByTestId('upload-menu').click();
  await page.getByTestId('upload-file').click();
  await until('the registration', async () => (await registrations()).length === 1);
  const uploaded = await until('the finished upload recorded in the page', async () => {
    const lists = await listsOf(page);
    return lists.uploadFinishedInfos.length === 1 && lists.uploadFinishedInfos[0]._id ? lists : undefined;
  });
  assert.equal(uploaded.uploadTasks.length, 1);

  // One asset downloaded into the chosen folder. The library reloads its assets shortly after a single
  // file registers: the uploaded file then lists first and moves every asset one place on, so which asset
  // a card index names depended on whether it had come. Its result is waited for (nothing reloads after
  // it). The card after the upload is a material group, downloaded as its three members (three rows);
  // the one after that is a single asset.
  const cards = page.getByTestId('asset-card');
  await cards.first().filter({ hasText: 'quit-me' }).waitFor();
  await cards.nth(2).click();
  await page.evaluate((dir) => window.__tessoraBridge.dialogAnswers.push([dir]), target);
  await page.getByTestId('selection-bar').getByRole('button', { name: 'Download' }).click();
  const before = await until('the download recorded in the page', async () => {
    const lists = await listsOf(page);
    return lists.downloadTasks.length === 1 && /^[0-9a-f]{16}$/.test(lists.downloadTasks[0].gid) ? lists : undefined;
  });

  // Quit at once (the lists are otherwise written every 5 s).
  const ended = await bridge.stop();
  assert.equal(ended.code, 0);
  const flushes = await page.evaluate(() => window.__tessoraBridge.callsOf('shell.app.exitFlush').map((c) => c.args.state));
  assert.deepEqual(flushes, ['ready', 'done']);
  assert.deepEqual(kept(storedLists()), kept(before));
  await first.context.close();

  // Started again on the same HOME: the same lists, and the upload is not registered again.
  await launchBridge();
  const second = await newPage();
  await second.page.goto(site.base);
  await until('the lists loaded', async () => (await second.page.evaluate(() => typeof window.__tessoraDev?.lists === 'function')) && (await listsOf(second.page)).downloadTasks.length === 1);
  assert.deepEqual(kept(await listsOf(second.page)), kept(before));
  await second.page.getByRole('link', { name: 'Transfer tasks' }).click();
  await second.page.getByTestId('tab-complete').click();
  await second.page.getByTestId('finished-table').getByTestId('transfer-row').filter({ hasText: 'quit-me' }).waitFor({ timeout: 60000 });
  // The upload tab's poll has run for the restored rows.
  await second.page.getByTestId('tab-upload').click();
  await second.page.getByTestId('upload-list').getByTestId('transfer-empty').waitFor({ timeout: 60000 });
  assert.equal((await registrations()).length, 1);
  assert.deepEqual(first.problems, []);
  assert.deepEqual(second.problems, []);
  await second.context.close();
});
