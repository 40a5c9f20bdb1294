// The download road against the real core: the interface built for the test bridge, tessora-bridge (the
// shell logic and the core without a window) starting and watching aria2c itself and answering its RPC
// secret, and the fake service serving the files with Range. Only the desktop's dialogs, notifications
// and system browser are answered in the page (the window-less shell has none). One asset and one folder
// of files are downloaded into a folder this suite made, and compared byte for byte.
// Screenshots under ui/test-output/downloads/. Needs build/release/tessora-bridge (TESSORA_BRIDGE overrides).
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { after, before, it } from 'node:test';
import { startDownloadSuite, storedListsIn, until } from './realPeers.mjs';
import { repoRoot, shutDown, signIn as signInAt, uiDir } from './support.mjs';

const require = createRequire(import.meta.url);
const { fileBytes } = require(resolve(repoRoot, 'tests/peers/fake-service/routes/files.js'));
const shots = join(uiDir, 'test-output', 'downloads');
const TOKEN = randomUUID();

let work;
let home;
let target;
let service;
let serviceBase;
let site;
let browser;
let bridge;

before(async () => {
  mkdirSync(shots, { recursive: true });
  ({ work, home, target, service, serviceBase, bridge, site, browser } = await startDownloadSuite('tessora-ui-real-downloads-', TOKEN));
});

after(() => shutDown(work, browser, site, bridge, service));

const storedLists = () => storedListsIn(home);
const filesOf = (e) => (e.type === 'file' ? [e] : [...(e.assets ?? []), ...(e.subfolders ?? []).flatMap(filesOf)]);

const signIn = (page) => signInAt(page, site.base, { bridge: true });

it('downloads an asset and a folder through the engine the shell runs, with exact names and bytes', async () => {
  await fetch(`${serviceBase}/__control/folders`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ orgId: 0, name: 'Pack: one', assetCount: 6, size: 5000 }),
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript((settings) => sessionStorage.setItem('tessora-test-bridge', JSON.stringify(settings)), { base: bridge.base, token: TOKEN });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  await signIn(page);

  // One asset from the library into the chosen folder.
  const cards = page.getByTestId('asset-card');
  await cards.nth(1).waitFor();
  await cards.nth(1).click();
  await page.evaluate((dir) => window.__tessoraBridge.dialogAnswers.push([dir]), target);
  await page.getByTestId('selection-bar').getByRole('button', { name: 'Download' }).click();
  await until('the asset recorded', async () => storedLists()?.downloadTasks?.length === 1);
  // A download from the selection bar empties the selection.
  await page.getByTestId('selection-bar').waitFor({ state: 'detached' });
  assert.equal(await page.locator('.asset-card.ticked').count(), 0);

  // The folder from the folder page, into the folder chosen last.
  await page.getByRole('link', { name: 'Folders' }).click();
  const folderCard = page.getByTestId('folder-card').filter({ hasText: 'Pack: one' });
  await folderCard.waitFor();
  await folderCard.click();
  await page.evaluate((dir) => window.__tessoraBridge.dialogAnswers.push([dir]), target);
  await page.getByTestId('selection-bar').getByRole('button', { name: 'Download' }).click();

  // The dialog opened at the shell's download folder first, then at the folder chosen, offering a new folder.
  const dialogs = await page.evaluate(() => window.__tessoraBridge.callsOf('shell.dialog.open').map((c) => c.args));
  assert.deepEqual(dialogs, [
    { title: 'Choose where to download', directory: true, multiple: false, defaultPath: join(home, 'Downloads'), canCreateDirectories: true },
    { title: 'Choose where to download', directory: true, multiple: false, defaultPath: target, canCreateDirectories: true },
  ]);
  // The engine was asked about and is the shell's: it holds the recorded downloads in the chosen folder.
  assert.ok((await page.evaluate(() => window.__tessoraBridge.callsOf('is_healthy_aria2').length)) >= 2);
  assert.equal(await bridge.call('is_healthy_aria2'), true);

  const lists = await until('both downloads recorded', async () => (storedLists()?.downloadTasks?.length === 2 ? storedLists() : undefined));
  const [asset, folder] = lists.downloadTasks;
  assert.equal(asset.type, 'file');
  assert.equal(folder.type, 'folder');
  assert.equal(folder.path, join(target, 'Pack_ one'));
  assert.equal(folder.assets.length, 6);
  const files = lists.downloadTasks.flatMap(filesOf);
  for (const f of files) assert.match(f.gid, /^[0-9a-f]{16}$/);

  // Every file lands with its exact bytes, no control file left, nothing else in the folders.
  await until('files complete', async () => files.every((f) => existsSync(f.path) && !existsSync(`${f.path}.aria2`)));
  for (const f of files) assert.ok(readFileSync(f.path).equals(fileBytes(Number(f._id), f.size)), f.path);
  assert.deepEqual(readdirSync(target).sort(), [asset.finalFileName, 'Pack_ one'].sort());
  assert.deepEqual(readdirSync(folder.path).sort(), folder.assets.map((a) => a.finalFileName).sort());

  // Both leave the download list and show as finished.
  await page.getByRole('link', { name: 'Transfer tasks' }).click();
  await page.getByTestId('tab-download').click();
  await page.getByTestId('download-list').getByTestId('transfer-empty').waitFor({ timeout: 30000 });
  await page.getByTestId('tab-complete').click();
  const finished = page.getByTestId('finished-table').getByTestId('transfer-row');
  await finished.nth(1).waitFor();
  assert.equal(await finished.count(), 2);
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(shots, 'real-core-finished-en.png') });
  assert.deepEqual(problems, []);
  await context.close();
});
