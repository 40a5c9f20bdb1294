// Every download entry of the library pages against the real core (tessora-bridge running aria2c) and
// the fake service: the asset card's menu, the asset row's button, the folder row's button, the folder
// card's menu, the header menu of the current folder and a file row inside a folder. Each one downloads
// into its own folder made by this suite; the files are compared byte for byte.
// Needs build/release/tessora-bridge (TESSORA_BRIDGE overrides).
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { after, before, it } from 'node:test';
import { startDownloadSuite, storedListsIn, until } from './realPeers.mjs';
import { repoRoot, shutDown, signIn as signInAt, uiDir } from './support.mjs';

const require = createRequire(import.meta.url);
const { fileBytes } = require(resolve(repoRoot, 'tests/peers/fake-service/routes/files.js'));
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
  ({ work, home, target, service, serviceBase, bridge, site, browser } = await startDownloadSuite('tessora-ui-real-entries-', TOKEN));
});

after(() => shutDown(work, browser, site, bridge, service));

const storedLists = () => storedListsIn(home);
const filesOf = (e) => (e.type === 'file' ? [e] : [...(e.assets ?? []), ...(e.subfolders ?? []).flatMap(filesOf)]);

const signIn = (page) => signInAt(page, site.base, { bridge: true });


const addFolder = (name, assetCount) =>
  fetch(`${serviceBase}/__control/folders`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ orgId: 0, name, assetCount, size: 3000 }),
  });

it('each download entry hands its asset or folder to the engine, into the folder chosen', async () => {
  await addFolder('Entry row', 3);
  await addFolder('Entry card', 2);
  await addFolder('Entry here', 2);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript((settings) => sessionStorage.setItem('tessora-test-bridge', JSON.stringify(settings)), { base: bridge.base, token: TOKEN });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  await signIn(page);

  const recorded = [];
  /** Answers the next folder dialog with a new folder for `entry`, runs `click`, waits for the new record. */
  async function through(entry, type, click) {
    const dir = join(target, entry);
    mkdirSync(dir);
    await page.evaluate((d) => window.__tessoraBridge.dialogAnswers.push([d]), dir);
    await click();
    const record = await until(`${entry} recorded`, async () => storedLists()?.downloadTasks?.[recorded.length]);
    assert.equal(record.type, type, entry);
    assert.ok(record.path.startsWith(dir), `${entry}: ${record.path}`);
    recorded.push(record);
  }
  const cardNamed = (name) => page.getByTestId('asset-card').filter({ has: page.locator('.card-name', { hasText: new RegExp(`^${name}$`) }) });
  const menuDownload = async (card) => {
    await card.hover();
    await card.getByRole('button', { name: 'more' }).click();
    await card.getByRole('menu').getByRole('button', { name: 'Download' }).click();
  };

  // The material page: an asset card's menu, then a row of the table.
  await through('asset card', 'file', () => menuDownload(cardNamed('asset-1-0002')));
  await page.getByRole('button', { name: 'List view' }).click();
  const row = page.getByTestId('asset-row').filter({ hasText: 'asset-1-0003' });
  await through('asset row', 'file', () => row.getByRole('button', { name: 'Download' }).click());

  // The folder page's table: a folder row.
  await page.getByRole('link', { name: 'Folders' }).click();
  const folderRow = page.getByTestId('folder-row').filter({ hasText: 'Entry row' });
  await through('folder row', 'folder', () => folderRow.getByRole('button', { name: 'Download' }).click());

  // The grid: a folder card's menu; then inside a folder its header menu, and a file row of its table.
  await page.getByRole('button', { name: 'Grid view' }).first().click();
  const folderCard = page.getByTestId('folder-card').filter({ hasText: 'Entry card' });
  await through('folder card', 'folder', () => menuDownload(folderCard));
  await page.getByTestId('folder-card').filter({ hasText: 'Entry here' }).dblclick();
  await page.getByTestId('folder-title').filter({ hasText: 'Entry here' }).waitFor();
  const header = page.locator('.folder-header .card-menu');
  await through('current folder', 'folder', async () => {
    await header.getByRole('button', { name: 'more' }).click();
    await header.getByRole('menu').getByRole('button', { name: 'Download' }).click();
  });
  await page.getByRole('button', { name: 'List view' }).first().click();
  const fileRow = page.getByTestId('asset-row').filter({ hasText: 'file-01' });
  await through('file row', 'file', () => fileRow.getByRole('button', { name: 'Download' }).click());

  assert.deepEqual(
    recorded.map((r) => (r.type === 'folder' ? `${r.name}:${r.assets.length}` : r.finalFileName)),
    ['asset-1-0002.psd', 'asset-1-0003.pdf', 'Entry row:3', 'Entry card:2', 'Entry here:2', 'file-01.png'],
  );
  const files = recorded.flatMap(filesOf);
  await until('files complete', async () => files.every((f) => existsSync(f.path) && !existsSync(`${f.path}.aria2`)));
  for (const f of files) assert.ok(readFileSync(f.path).equals(fileBytes(Number(f._id), f.size)), f.path);
  assert.deepEqual(problems, []);
  await context.close();
});
