// The library pages and the frame as drawn, in Debian's chromium at 1024 × 670 with the in-page fake
// bridge, in both languages: an asset whose thumbnail is missing shows its type placeholder in the grid
// and in a normal-height table row; the header has the square upload button right of the search field;
// the account menu shows the plan's end as a local date with the pricing arrow. Screenshots under
// ui/test-output/library/ and ui/test-output/frame/.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { after, before, it } from 'node:test';
import { shutDown, signIn, startFakeBridgeSuite, uiDir } from './support.mjs';

const require = createRequire(import.meta.url);
const { LONG_NAME, USER } = require(resolve(uiDir, '../tests/peers/fake-service/lib/data.js'));
const library = join(uiDir, 'test-output', 'library');
const frame = join(uiDir, 'test-output', 'frame');

let service;
let serviceBase;
let site;
let browser;
let work;

before(async () => {
  ({ service, serviceBase, work, site, browser } = await startFakeBridgeSuite('tessora-ui-screens-', library, frame));
});

after(() => shutDown(work, browser, site, service));

for (const lang of ['en', 'zh']) {
  it(`(${lang}) grid and list with a missing thumbnail, the header, the account menu, the folder page`, async () => {
    // The browser's time zone decides the local date: one far from UTC shows the difference.
    const context = await browser.newContext({ viewport: { width: 1024, height: 670 }, timezoneId: 'America/Los_Angeles' });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    await page.addInitScript((locale) => sessionStorage.setItem('tessora-fake-bridge-options', JSON.stringify({ locale })), lang === 'zh' ? 'zh-CN' : 'en-US');
    await signIn(page, site.base, { loginText: lang === 'zh' ? '手机号/邮箱登录' : 'Mobile/Email Login' });
    await page.getByText(lang === 'zh' ? '个人空间' : 'Personal Space').click();
    await page.waitForURL(`${site.base}/material`);
    await page.getByTestId('asset-card').first().waitFor();

    // Header: search field, then the square upload button, then the avatar.
    const order = await page.locator('.header-tools > *').evaluateAll((els) => els.map((e) => e.className.split(' ')[0]));
    assert.deepEqual(order, ['search-field', 'upload-menu', 'account']);
    const square = await page.locator('.upload-square').boundingBox();
    assert.deepEqual([Math.round(square.width), Math.round(square.height)], [32, 32]);

    // Page 2 holds asset 30 of the first folder (a long name), whose thumbnail answers 404.
    const name30 = `${LONG_NAME}-30`;
    await page.getByTestId('paging-bar').getByRole('button', { name: '2', exact: true }).click();
    const missing = page.getByTestId('asset-card').filter({ hasText: name30 });
    await missing.waitFor();
    await page.waitForFunction(() => document.querySelectorAll('.asset-card .preview-image.loaded').length >= 15);
    assert.equal(await missing.locator('.preview-image').getAttribute('src'), '/placeholder/excel-outlined.svg');
    await missing.scrollIntoViewIfNeeded();
    await page.mouse.move(5, 600);
    await page.screenshot({ path: join(library, `material-grid-404-${lang}.png`) });

    await page.locator('.view-switch button').nth(1).click();
    const row = page.getByTestId('asset-row').filter({ hasText: name30 });
    await row.waitFor();
    assert.equal(await row.locator('.preview-image').getAttribute('src'), '/placeholder/excel-outlined.svg');
    const heights = await page.getByTestId('asset-row').evaluateAll((rows) => rows.map((r) => Math.round(r.getBoundingClientRect().height)));
    assert.ok(heights.every((h) => h === heights[0]) && heights[0] <= 57, `row heights ${heights}`);
    const picture = await row.locator('.preview-image').boundingBox();
    assert.deepEqual([Math.round(picture.width), Math.round(picture.height)], [40, 40]);
    await row.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(library, `material-list-404-${lang}.png`) });
    await page.locator('.view-switch button').nth(0).click();

    // The account menu: the plan's end as the local date, with the pricing arrow.
    await page.getByTestId('account-trigger').click();
    const panel = page.locator('.account-panel');
    await panel.waitFor();
    // Midnight UTC of 2030-01-01 is the evening before in Los Angeles.
    assert.equal(USER.proInvalidDate, Date.UTC(2030, 0, 1));
    assert.match(await panel.locator('.account-role').textContent(), / 2029-12-31$/);
    await panel.getByRole('button', { name: lang === 'zh' ? '跳转到 pricing' : 'Go to pricing' }).waitFor();
    await page.screenshot({ path: join(frame, `account-menu-${lang}.png`) });
    await page.getByTestId('account-trigger').click();
    await panel.waitFor({ state: 'detached' });

    // The folder page at the root.
    await page.getByRole('link', { name: lang === 'zh' ? '文件夹' : 'Folders' }).click();
    await page.getByTestId('folder-card').first().waitFor();
    await page.waitForFunction(() => document.querySelectorAll('.folder-card .preview-image.loaded').length >= 3);
    await page.screenshot({ path: join(library, `folder-root-${lang}.png`) });
    assert.deepEqual(problems, []);
    await context.close();
  });
}
