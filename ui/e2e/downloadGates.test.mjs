// Who may download, in Debian's chromium against the fake service with the in-page fake bridge: the
// selection bar offers download only when every selected file's role allows it; a folder without the
// download permission offers no download anywhere; the permissions are asked again after a space
// switch made at the root. Screenshots under ui/test-output/library/.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { after, before, it } from 'node:test';
import { postControl, shutDown, signIn, startFakeBridgeSuite, uiDir } from './support.mjs';

const require = createRequire(import.meta.url);
const { CJK_NAME } = require(resolve(uiDir, '../tests/peers/fake-service/lib/data.js'));
const shots = join(uiDir, 'test-output', 'library');

let service;
let serviceBase;
let site;
let browser;
let work;

before(async () => {
  ({ service, serviceBase, work, site, browser } = await startFakeBridgeSuite('tessora-ui-gates-', shots));
});

after(() => shutDown(work, browser, site, service));

const control = (route, body) => postControl(serviceBase, route, body);

async function openTeam(lang, teamName) {
  const context = await browser.newContext({ viewport: { width: 1024, height: 670 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  await page.addInitScript((locale) => sessionStorage.setItem('tessora-fake-bridge-options', JSON.stringify({ locale })), lang === 'zh' ? 'zh-CN' : 'en-US');
  await signIn(page, site.base, { loginText: lang === 'zh' ? '手机号/邮箱登录' : 'Mobile/Email Login' });
  await page.getByText(teamName, { exact: true }).click();
  await page.waitForURL(`${site.base}/material`);
  await page.getByTestId('asset-card').first().waitFor();
  return { context, page, problems };
}

const card = (page, name) => page.getByTestId('asset-card').filter({ has: page.locator('.card-name', { hasText: new RegExp(`^${name}$`) }) });

for (const lang of ['en', 'zh']) {
  const download = lang === 'zh' ? '下载' : 'Download';
  it(`(${lang}) a view-only member's selection: download only while every selected file's role allows it`, async () => {
    await control('reset');
    await control('team', { id: 101, roleId: 4 });
    const { context, page, problems } = await openTeam(lang, 'Design Team');
    const bar = page.getByTestId('selection-bar');
    // Roles cycle with the asset's index: 2 is "administrator", 4 is "view-only".
    const cases = [
      { pick: ['team101-asset-1-0002'], offered: true },
      { pick: ['team101-asset-1-0002', 'team101-asset-1-0004'], offered: false },
      { pick: ['team101-asset-1-0004'], offered: false },
    ];
    for (const { pick, offered } of cases) {
      for (const name of pick) await card(page, name).click();
      await bar.waitFor();
      assert.equal(await bar.getByRole('button', { name: download }).count(), offered ? 1 : 0, pick.join(' + '));
      if (!offered && pick.length === 2) {
        await page.mouse.move(5, 600);
        await page.screenshot({ path: join(shots, `view-only-selection-${lang}.png`) });
      }
      await bar.getByRole('button', { name: 'close' }).click();
      await bar.waitFor({ state: 'detached' });
    }
    // The view-only file's card has no download entry either; the administrator's has.
    for (const [name, has] of [['team101-asset-1-0004', false], ['team101-asset-1-0002', true]]) {
      await card(page, name).hover();
      await card(page, name).getByRole('button', { name: 'more' }).click();
      await card(page, name).getByRole('menu').waitFor();
      assert.equal(await card(page, name).getByRole('menu').getByRole('button', { name: download }).count(), has ? 1 : 0, name);
      await page.mouse.move(5, 600);
    }
    assert.deepEqual(problems, []);
    await context.close();
  });
}

it('a folder without download permission offers no download: header menu, cards, selection bar', async () => {
  await control('reset');
  const { context, page, problems } = await openTeam('en', 'Design Team');
  await page.getByRole('link', { name: 'Shared folders' }).click();
  // The root of a team: folder cards offer download (the root allows it).
  const folder = page.getByTestId('folder-card').filter({ hasText: CJK_NAME });
  await folder.waitFor();
  await folder.hover();
  await folder.getByRole('button', { name: 'more' }).click();
  assert.equal(await folder.getByRole('menu').getByRole('button', { name: 'Download' }).count(), 1);
  await page.mouse.move(5, 600);
  // Folder 4 answers "no" to every permission question.
  await folder.dblclick();
  await page.getByTestId('folder-title').filter({ hasText: CJK_NAME }).waitFor();
  const cards = page.getByTestId('asset-card');
  await cards.first().waitFor();
  await page.getByTestId('folder-header-menu').waitFor({ state: 'detached' });
  assert.equal(await page.locator('.folder-header .card-menu').count(), 0, 'no "..." menu of the current folder');
  // Even an administrator's file (index 2) offers no download here.
  const admin = card(page, `team101-asset-4-0002`);
  await admin.hover();
  await admin.getByRole('button', { name: 'more' }).click();
  await admin.getByRole('menu').waitFor();
  assert.equal(await admin.getByRole('menu').getByRole('button', { name: 'Download' }).count(), 0);
  await page.mouse.move(5, 600);
  await admin.click();
  await page.getByTestId('selection-bar').waitFor();
  assert.equal(await page.getByTestId('selection-bar').getByRole('button', { name: 'Download' }).count(), 0);
  await page.screenshot({ path: join(shots, 'folder-no-download-en.png') });
  await page.getByTestId('selection-bar').getByRole('button', { name: 'close' }).click();

  // A folder with the permission: the header's menu downloads the folder itself.
  await page.getByTitle('Backward').click();
  await page.getByTestId('folder-card').filter({ hasText: 'Small folder' }).dblclick();
  await page.getByTestId('folder-title').filter({ hasText: 'Small folder' }).waitFor();
  await page.locator('.folder-header .card-menu').waitFor();
  await page.screenshot({ path: join(shots, 'folder-page-en.png') });
  assert.deepEqual(problems, []);
  await context.close();
});

it('after a space switch at the root the permissions are asked again in the new space', async () => {
  await control('reset');
  const { context, page, problems } = await openTeam('en', 'Design Team');
  await page.getByTestId('upload-menu').waitFor();
  // From now on the service denies every permission; the switch must ask again and hide the upload button.
  await control('faults', { method: 'POST', path: '/velkor-material/folderMember/hasAuth', times: -1, refuse: { code: '403', message: 'no' } });
  const before = (await (await fetch(`${serviceBase}/__control/log`)).json()).length;
  await page.getByTestId('space-menu-trigger').click();
  // The user refresh is held, so the switching screen stays up: its top strip moves the window.
  await control('faults', { method: 'GET', path: '/velkor-user/user', delayMs: 2000 });
  await page.getByTestId('space-menu').getByText('Personal Space').click();
  const strip = page.getByTestId('switching-drag-strip');
  await strip.waitFor();
  const box = await strip.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  await page.waitForFunction(() => window.__tessoraFake.callsOf('shell.window.startDragging').length > 0);
  await page.getByTestId('switching-screen').waitFor({ state: 'detached' });
  await page.getByTestId('upload-menu').waitFor({ state: 'detached' });
  const asked = (await (await fetch(`${serviceBase}/__control/log`)).json()).slice(before).filter((e) => e.path === '/velkor-material/folderMember/hasAuth');
  assert.ok(asked.length >= 3 && asked.every((e) => e.headers['x-org-id'] === '0'), JSON.stringify(asked.map((e) => e.headers['x-org-id'])));
  assert.deepEqual(problems, []);
  await context.close();
});

it('an enterprise tab change at the root restarts the folder paging; a team without a logo shows the wide logo', async () => {
  await control('reset');
  await control('team', { id: 103, record: { orgFeeType: 4, logo: null } });
  for (let i = 0; i < 12; i += 1) await control('folders', { orgId: 103, name: `Extra ${String(i).padStart(2, '0')}`, assetCount: 0 });
  const { context, page, problems } = await openTeam('en', CJK_NAME);
  await page.getByTestId('space-wide-logo').waitFor();
  await page.getByRole('link', { name: 'Shared folders' }).click();
  await page.getByRole('button', { name: 'All', exact: true }).waitFor();
  await page.locator('.view-switch button').nth(1).click();
  await page.getByTestId('folder-row').first().waitFor();
  const bar = page.getByTestId('paging-bar');
  await bar.getByRole('combobox').selectOption('10');
  await bar.getByRole('button', { name: '2', exact: true }).click();
  await bar.locator('[aria-current="page"]').filter({ hasText: '2' }).waitFor();
  const folderQueries = async () =>
    (await (await fetch(`${serviceBase}/__control/log`)).json()).filter((e) => e.path === '/velkor-material/assets' && e.body?.filterMaterialFlag === true);
  const before = (await folderQueries()).length;
  await page.getByRole('button', { name: 'Favorites', exact: true }).click();
  await bar.locator('[aria-current="page"]').filter({ hasText: '1' }).waitFor();
  const after = (await folderQueries()).slice(before);
  assert.ok(after.length > 0, 'the folders are asked again');
  assert.deepEqual(
    after.map((e) => [e.body.startPoint, e.body.typesFolderToMe]),
    after.map(() => [0, '3']),
  );
  assert.deepEqual(problems, []);
  await context.close();
});
