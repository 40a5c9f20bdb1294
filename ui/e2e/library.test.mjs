// The library road in Debian's chromium against the fake service, with the in-page fake bridge:
// sign in, choose a team, scroll a folder of 1,200 assets, search, select, switch space. Screenshots
// of the space chooser, the material page and the folder page are kept under ui/test-output/.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, it } from 'node:test';
import { launchChromiumProfile, serveUi, shutDown, signIn as signInAt, uiDir } from './support.mjs';

const require = createRequire(import.meta.url);
const fakeService = require(resolve(uiDir, '../tests/peers/fake-service/server.js'));
const { UNSAFE_NAME } = require(resolve(uiDir, '../tests/peers/fake-service/lib/data.js'));
const shots = join(uiDir, 'test-output', 'library');

let service;
let serviceBase;
let site;
let context;
let work;

before(async () => {
  mkdirSync(shots, { recursive: true });
  service = await fakeService.start({ port: 0 });
  serviceBase = `http://127.0.0.1:${service.port}`;
  work = mkdtempSync(join(tmpdir(), 'tessora-ui-library-'));
  site = await serveUi(join(work, 'dist'), 'fake-bridge', { VITE_API_BASE_URL: serviceBase, VITE_WEB_BASE_URL: serviceBase });
  context = await launchChromiumProfile(join(work, 'profile'));
});

after(() => shutDown(work, context, site, service));

const serviceLog = async () => (await fetch(`${serviceBase}/__control/log`)).json();

const signIn = (page) => signInAt(page, site.base);

const cardNames = (page) => page.getByTestId('asset-card').locator('.card-name').allTextContents();

it('signs in, browses a team, scrolls 1,200 assets, searches, selects three and switches space', async () => {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('dialog', (dialog) => {
    problems.push(`dialog: ${dialog.message()}`);
    void dialog.dismiss();
  });
  await page.addInitScript(() => sessionStorage.setItem('tessora-fake-bridge-options', JSON.stringify({ locale: 'en-US' })));
  await signIn(page);

  // The chooser: the personal space, then the three teams.
  await page.getByText('Design Team').waitFor();
  assert.equal(await page.getByTestId('space-card').count(), 4);
  assert.equal(await page.locator('.space-name').first().textContent(), 'Personal Space');
  await page.screenshot({ path: join(shots, 'space-chooser-en.png') });

  await page.getByText('Design Team').click();
  await page.waitForURL(`${site.base}/material`);
  await page.getByTestId('asset-card').first().waitFor();
  assert.equal(await page.getByTestId('asset-card').count(), 20);
  assert.ok((await cardNames(page)).every((n) => !n.startsWith('asset-')), 'the team library is shown');
  await page.getByTestId('paging-bar').waitFor();
  await page.waitForTimeout(600);
  await page.screenshot({ path: join(shots, 'material-grid-en.png') });

  // The folder page: open the big folder (double click) and scroll it page by page.
  await page.getByRole('link', { name: 'Shared folders' }).click();
  await page.getByTestId('folder-card').first().waitFor();
  await page.getByTestId('folder-card').filter({ hasText: 'Big folder' }).dblclick();
  await page.getByTestId('folder-title').filter({ hasText: 'Big folder' }).waitFor();
  const cards = page.getByTestId('asset-card');
  await cards.nth(19).waitFor();
  for (const expected of [40, 60]) {
    await page.locator('.page-area').evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await cards.nth(expected - 1).waitFor();
  }
  assert.ok((await cards.count()) < 1200, 'the grid loads in pages');
  assert.equal(await page.locator('.count-line').textContent(), 'Assets (1200)');
  await page.locator('.page-area').evaluate((el) => el.scrollTo(0, 0));
  await page.waitForTimeout(500);
  await page.screenshot({ path: join(shots, 'folder-grid-en.png') });

  // Search (Ctrl+Shift+F focuses the field; Enter commits): only matching assets remain.
  await page.keyboard.press('Control+Shift+F');
  await page.keyboard.type('team101-asset-2-001');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.count-line')?.textContent === 'Assets (10)');
  const found = await cardNames(page);
  assert.equal(found.length, 10);
  assert.ok(found.every((n) => n.includes('team101-asset-2-001')), found.join());

  // Select three.
  for (const i of [0, 1, 2]) await cards.nth(i).click();
  await page.getByText('Selected 3 items').waitFor();

  // An upload under way: the switch asks first.
  await page.evaluate(() =>
    window.__tessoraIpc.emit('upload-event', { metadata: {}, event: { type: 'SystemStatusUpdated', data: { activeTasks: 1, pendingTasks: 0 } } }),
  );
  await page.locator('.task-badge').filter({ hasText: '1' }).waitFor();
  await fetch(`${serviceBase}/__control/log`, { method: 'DELETE' });
  await page.getByTestId('space-menu-trigger').click();
  await page.getByTestId('space-menu').getByText('Personal Space').click();
  await page.getByTestId('switch-alert').waitFor();
  await page.getByRole('button', { name: 'Confirm' }).click();
  await page.getByRole('status').filter({ hasText: 'Switched space successfully' }).waitFor();
  await page.getByTestId('switching-screen').waitFor({ state: 'detached' });
  const switched = await page.evaluate(() => window.__tessoraFake.callsOf('switch_aria2_profile').map((c) => c.args));
  assert.deepEqual(switched, [{ orgId: '0' }]);
  const log = await serviceLog();
  const config = log.find((e) => e.path === '/velkor-user/user/config');
  assert.deepEqual(config.body, { lastSpaceId: 0 });
  const after = log.slice(log.indexOf(config) + 1).filter((e) => e.path === '/velkor-material/assets');
  assert.ok(after.length > 0 && after.every((e) => e.headers['x-org-id'] === '0'));
  assert.equal(await page.getByTestId('selection-bar').count(), 0, 'the selection was cleared');

  // The new space's library (the search is kept across the switch; clear it): the personal folders at the
  // root of the folder page, its assets on the material page.
  await page.getByTestId('folder-title').filter({ hasText: 'Folders' }).waitFor();
  await page.getByTestId('search-field').fill('');
  await page.getByTestId('search-field').press('Enter');
  await page.getByTestId('folder-card').filter({ hasText: /^Small folder/ }).waitFor();
  await page.getByRole('link', { name: 'All assets' }).click();
  await page.waitForFunction(() => document.querySelector('.count-line')?.textContent === 'Assets (1257)');
  const names = await cardNames(page);
  assert.ok(names.includes('asset-1-0000'));

  // A service name is text: the unsafe name shows as itself and builds no element.
  await page.getByTestId('asset-card').getByText(UNSAFE_NAME, { exact: true }).waitFor();
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.deepEqual(problems, []);

  // The same pages in Chinese.
  await page.getByTestId('account-trigger').click();
  await page.getByText('Language').click();
  await page.getByRole('button', { name: '简体中文' }).click();
  await page.getByRole('link', { name: '全部素材' }).waitFor().catch(() => {});
  await page.waitForTimeout(600);
  await page.mouse.move(5, 700);
  await page.screenshot({ path: join(shots, 'material-grid-zh.png') });
  await page.getByRole('link', { name: /文件夹/ }).first().click();
  await page.getByTestId('folder-card').first().waitFor();
  await page.waitForTimeout(600);
  await page.screenshot({ path: join(shots, 'folder-grid-zh.png') });

  // A search that matches nothing shows the empty state.
  await page.getByRole('link', { name: '全部素材' }).click();
  await page.getByTestId('search-field').fill('no-such-asset');
  await page.getByTestId('search-field').press('Enter');
  await page.getByTestId('empty-state').waitFor();
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(shots, 'material-empty-zh.png') });
  await page.close();
});
