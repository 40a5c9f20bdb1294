// Local copies on the library pages, in Debian's chromium with the in-page fake bridge: the cards and
// rows of downloaded assets (and of a group whose every member was downloaded) show the mark and are
// dragged out with their files; a selection drags every selected copy. Screenshots under
// ui/test-output/library/.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, it } from 'node:test';
import { shutDown, signIn, startFakeBridgeSuite, uiDir } from './support.mjs';

const shots = join(uiDir, 'test-output', 'library');
const NOT_FOUND_ZH = JSON.parse(readFileSync(join(uiDir, 'public/locales/zh/transmission.json'), 'utf8'))['drag-file-not-found'];

let service;
let serviceBase;
let site;
let browser;
let work;

before(async () => {
  ({ service, serviceBase, work, site, browser } = await startFakeBridgeSuite('tessora-ui-copies-', shots));
});

after(() => shutDown(work, browser, site, service));

const now = Date.now();
const file = (id, path, gid = `g-${id}`) => ({ id: `e-${id}-${gid}`, _id: String(id), name: String(id), type: 'file', gid, path });
// Assets 10002 and 10003, and every member (15000-15002) of the group shown as asset 10000; an older
// copy of 10002 loses to the newer one.
const lists = {
  downloadTasks: [
    file(10002, '/home/u/dl/old-a2.psd', 'g-old'),
    file(10002, '/home/u/dl/a2.psd'),
    file(10003, '/home/u/dl/a3.pdf'),
    { id: 'e-f', _id: '77', name: 'G', type: 'folder', path: '/home/u/dl/G', size: 3, assets: [15000, 15001, 15002].map((id) => file(id, `/home/u/dl/G/m${id}.jpg`)), subfolders: [] },
  ],
  downloadFinishedTaskInfos: [
    { gid: 'g-old', finishedTime: now - 5000 },
    ...['g-10002', 'g-10003', 'g-15000', 'g-15001', 'g-15002'].map((gid) => ({ gid, finishedTime: now })),
  ],
};

for (const lang of ['en', 'zh']) {
  it(`(${lang}) downloaded assets show the mark and drag out their files`, async () => {
    const context = await browser.newContext({ viewport: { width: 1024, height: 670 } });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    await page.addInitScript(
      ({ seed, locale }) => {
        sessionStorage.setItem('tessora-fake-bridge-options', JSON.stringify({ locale }));
        if (!sessionStorage.getItem('tessora-fake-bridge-stores')) sessionStorage.setItem('tessora-fake-bridge-stores', JSON.stringify({ 'persist-0.json': { persist: seed } }));
      },
      { seed: lists, locale: lang === 'zh' ? 'zh-CN' : 'en-US' },
    );
    await signIn(page, site.base, { loginText: lang === 'zh' ? '手机号/邮箱登录' : 'Mobile/Email Login' });
    await page.getByText(lang === 'zh' ? '个人空间' : 'Personal Space').click();
    await page.waitForURL(`${site.base}/material`);
    await page.evaluate(() =>
      window.__tessoraFakeCore.addTree({ '/home/u/dl/a2.psd': 10, '/home/u/dl/G/m15000.jpg': 1, '/home/u/dl/G/m15001.jpg': 1, '/home/u/dl/G/m15002.jpg': 1 }),
    );
    const card = (name) => page.getByTestId('asset-card').filter({ has: page.locator('.card-name', { hasText: new RegExp(`^${name}$`) }) });
    await card('asset-1-0000').getByTestId('local-copy-mark').waitFor();
    const marked = await page.getByTestId('asset-card').evaluateAll((cards) =>
      cards.filter((c) => c.querySelector('[data-testid="local-copy-mark"]')).map((c) => c.querySelector('.card-name').textContent),
    );
    // 0, 9 and 18 are the same group (901).
    assert.deepEqual(marked, ['asset-1-0000', 'asset-1-0002', 'asset-1-0003', 'asset-1-0009', 'asset-1-0018']);
    assert.equal(await card('asset-1-0004').getAttribute('draggable'), null, 'a card without a copy is not dragged');
    await page.mouse.move(5, 600);
    await page.screenshot({ path: join(shots, `local-copy-mark-${lang}.png`) });

    const drags = () => page.evaluate(() => window.__tessoraFake.drags);
    const dragOut = async (target, count) => {
      await target.hover();
      await page.mouse.down();
      await page.mouse.move(900, 640, { steps: 5 });
      await page.mouse.up();
      await page.waitForFunction((n) => window.__tessoraFake.drags.length === n, count);
    };
    const cache = '/home/user/.cache/cc.tessora.sync/drag-icons';
    // One asset: its newest copy, with its preview as the picture.
    await dragOut(card('asset-1-0002').locator('.card-name'), 1);
    assert.deepEqual((await drags())[0], { items: ['/home/u/dl/a2.psd'], icon: `${cache}/previews/current-preview.png` });
    // The group and the asset ticked, dragging the asset: every selected copy in the page's order.
    await card('asset-1-0000').click();
    await card('asset-1-0002').click();
    await dragOut(card('asset-1-0002').locator('.card-name'), 2);
    assert.deepEqual((await drags())[1], { items: ['/home/u/dl/G/m15000.jpg', '/home/u/dl/G/m15001.jpg', '/home/u/dl/G/m15002.jpg', '/home/u/dl/a2.psd'], icon: `${cache}/placeholder.png` });
    await page.getByTestId('selection-bar').getByRole('button', { name: 'close' }).click();

    // A copy whose file is gone: told, nothing dragged.
    await card('asset-1-0003').locator('.card-name').hover();
    await page.mouse.down();
    await page.mouse.move(900, 640, { steps: 5 });
    await page.mouse.up();
    await page.getByText(lang === 'zh' ? NOT_FOUND_ZH : 'File not found, may have been moved or deleted').first().waitFor();
    assert.equal((await drags()).length, 2);

    // The table: the row shows the mark and drags the same way.
    await page.locator('.view-switch button').nth(1).click();
    const row = page.getByTestId('asset-row').filter({ hasText: 'asset-1-0002' });
    await row.getByTestId('local-copy-mark').waitFor();
    await page.screenshot({ path: join(shots, `material-list-${lang}.png`) });
    await dragOut(row.locator('.ellipsis'), 3);
    assert.deepEqual((await drags())[2].items, ['/home/u/dl/a2.psd']);
    assert.deepEqual(problems, []);
    await context.close();
  });
}
