// The frame and the library pages at the window's size (1024 × 670), in both languages, in Debian's
// chromium with the in-page fake bridge against the fake service: the space chooser's columns, the folder
// page after paging back, the account menu and how it closes, the switching screen from the confirm on,
// and the library offline. Screenshots under ui/test-output/pages/.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, it } from 'node:test';
import { postControl, shutDown, signIn, startFakeBridgeSuite, uiDir } from './support.mjs';

const shots = join(uiDir, 'test-output', 'pages');

let service;
let serviceBase;
let site;
let browser;
let work;

before(async () => {
  ({ service, serviceBase, work, site, browser } = await startFakeBridgeSuite('tessora-ui-pages-', shots));
});

after(() => shutDown(work, browser, site, service));

const TEXT = {
  en: { mine: 'Mine', login: 'Mobile/Email Login', personal: 'Personal Space', folders: 'Shared folders', all: 'All assets', confirm: 'Confirm', retry: 'Retry', failed: 'The list could not be loaded' },
  zh: { mine: '我的文件夹', login: '手机号/邮箱登录', personal: '个人空间', folders: '共享文件夹', all: '全部素材', confirm: '确认', retry: '重试', failed: '列表加载失败' },
};

const box = async (locator) => {
  const b = await locator.boundingBox();
  return { left: Math.round(b.x), right: Math.round(b.x + b.width), top: Math.round(b.y), width: Math.round(b.width), height: Math.round(b.height) };
};

// The page after its transitions have ended.
const settle = (page) =>
  page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity));

for (const lang of ['en', 'zh']) {
  it(`(${lang}) chooser, folder page after paging back, account menu, switching screen, library offline`, async () => {
    const t = TEXT[lang];
    await fetch(`${serviceBase}/__control/reset`, { method: 'POST' });
    // Design Team as an enterprise space: the folder page's root shows the enterprise tabs.
    await postControl(serviceBase, 'team', { id: 101, record: { orgFeeType: 4 } });
    const context = await browser.newContext({ viewport: { width: 1024, height: 670 } });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    await page.addInitScript((locale) => sessionStorage.setItem('tessora-fake-bridge-options', JSON.stringify({ locale })), lang === 'zh' ? 'zh-CN' : 'en-US');
    await signIn(page, site.base, { loginText: t.login });

    // The chooser: two columns of one width, the card clear of the illustration and of the window's edge.
    await page.getByText('Design Team').waitFor();
    const [left, right] = await Promise.all([box(page.locator('.sign-in-illustration')), box(page.locator('.sign-in-panel'))]);
    assert.deepEqual([left.width, right.width], [512, 512]);
    const card = await box(page.locator('.sign-in-card'));
    assert.ok(card.left >= right.left + 16 && card.right <= 1024 - 16, `card ${JSON.stringify(card)}`);
    await settle(page);
    await page.screenshot({ path: join(shots, `space-chooser-${lang}.png`) });

    // A team; its folder page as a table: the folder picture is 40 px beside the longest name.
    await page.getByText('Design Team').click();
    await page.waitForURL(`${site.base}/material`);
    await page.getByRole('link', { name: t.folders }).click();
    await page.locator('.view-switch button').nth(1).click();
    // The enterprise tabs' bar slides from the active tab to the one chosen, and lies under it.
    const tabBar = page.getByTestId('enterprise-tab-bar');
    await tabBar.waitFor();
    assert.equal(await tabBar.evaluate((e) => getComputedStyle(e).transitionDuration), '0.3s, 0.3s');
    const under = async (name) => {
      const [b, tab] = await Promise.all([box(tabBar), box(page.getByTestId('enterprise-tabs').getByRole('button', { name, exact: true }))]);
      return b.left === tab.left && b.width === tab.width;
    };
    assert.ok(await under(lang === 'zh' ? '全部' : 'All'));
    await page.getByTestId('enterprise-tabs').getByRole('button', { name: t.mine, exact: true }).click();
    await settle(page);
    assert.ok(await under(t.mine));
    await page.getByTestId('enterprise-tabs').getByRole('button', { name: lang === 'zh' ? '全部' : 'All', exact: true }).click();
    await settle(page);
    const longRow = page.getByTestId('folder-row').filter({ hasText: 'A very long folder name' });
    await longRow.waitFor();
    assert.deepEqual(await longRow.locator('svg').first().evaluate((e) => [e.getBoundingClientRect().width, e.getBoundingClientRect().height]), [40, 40]);

    // The selection bar floats at the window's centre.
    await longRow.locator('input[type="checkbox"]').click();
    const bar = await box(page.getByTestId('selection-bar'));
    assert.ok(Math.abs(bar.left + bar.width / 2 - 512) <= 1, `bar ${JSON.stringify(bar)}`);
    await page.getByTestId('selection-bar').getByRole('button', { name: 'close' }).click();

    // Page 3 of a folder's files, another page, and back: the first page, as the paging bar says.
    await page.getByTestId('folder-row').filter({ hasText: 'Big folder' }).locator('.name-cell').click();
    const firstRow = page.getByTestId('asset-row').first();
    await firstRow.filter({ hasText: 'team101-asset-2-0000' }).waitFor();
    await page.getByTestId('paging-bar').getByRole('button', { name: '3', exact: true }).click();
    await firstRow.filter({ hasText: 'team101-asset-2-0040' }).waitFor();
    await page.getByRole('link', { name: t.all }).click();
    await page.getByTestId('material-page').waitFor();
    await page.getByRole('link', { name: t.folders }).click();
    await firstRow.filter({ hasText: 'team101-asset-2-0000' }).waitFor();
    await page.waitForFunction(() => !document.querySelector('[data-testid="placeholder"]'));
    await settle(page);
    assert.equal(await page.getByTestId('paging-bar').locator('[aria-current="page"]').textContent(), '1');
    assert.match(await firstRow.textContent(), /team101-asset-2-0000/);
    await page.mouse.move(5, 660);
    await page.screenshot({ path: join(shots, `folder-paged-back-${lang}.png`) });

    // The account menu: shown, then closed by Escape and by a click elsewhere.
    await page.getByTestId('account-trigger').click();
    const panel = page.locator('.account-panel');
    await panel.waitFor();
    await settle(page);
    await page.screenshot({ path: join(shots, `account-menu-${lang}.png`) });
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
    await page.getByTestId('account-trigger').click();
    await panel.waitFor();
    await page.mouse.click(600, 400);
    await panel.waitFor({ state: 'detached' });

    // With a transfer under way the switch asks first; from the confirm on the switching screen is up.
    await page.evaluate(() =>
      window.__tessoraIpc.emit('upload-event', { metadata: {}, event: { type: 'SystemStatusUpdated', data: { activeTasks: 1, pendingTasks: 0 } } }),
    );
    await page.locator('.task-badge').waitFor();
    await page.getByTestId('space-menu-trigger').click();
    await page.getByTestId('space-menu').getByText(t.personal).click();
    await page.getByTestId('switch-alert').getByRole('button', { name: t.confirm }).click();
    const screen = page.getByTestId('switching-screen');
    assert.equal(await screen.count(), 1, 'the screen is up at once');
    assert.equal(await page.getByTestId('switch-alert').count(), 0);
    // The picture once a step's text has faded in (the text changes with each step).
    await page
      .waitForFunction(() => {
        const text = document.querySelector('[data-testid="switching-screen"] p');
        return !!text?.textContent && getComputedStyle(text).opacity === '1';
      }, undefined, { timeout: 10000 })
      .catch(() => {});
    await page.screenshot({ path: join(shots, `switching-${lang}.png`) });
    await screen.waitFor({ state: 'detached' });
    await page.evaluate(() =>
      window.__tessoraIpc.emit('upload-event', { metadata: {}, event: { type: 'SystemStatusUpdated', data: { activeTasks: 0, pendingTasks: 0 } } }),
    );

    // The library offline: it says the list could not be loaded, and its retry loads it once it can.
    await page.locator('.view-switch button').nth(0).click();
    await postControl(serviceBase, 'faults', { path: '/velkor-material/assets', drop: true, times: -1 });
    await page.getByRole('link', { name: t.all }).click();
    const failed = page.getByTestId('load-failed');
    await failed.waitFor({ timeout: 30000 });
    assert.match(await failed.textContent(), new RegExp(t.failed));
    assert.equal(await page.getByTestId('empty-state').count(), 0);
    await settle(page);
    await page.screenshot({ path: join(shots, `library-offline-${lang}.png`) });
    await fetch(`${serviceBase}/__control/faults`, { method: 'DELETE' });
    await failed.getByRole('button', { name: t.retry }).click();
    await page.getByTestId('asset-card').first().waitFor();

    assert.deepEqual(problems, []);
    await context.close();
  });
}
