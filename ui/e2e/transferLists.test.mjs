// The three transfer lists at the window's size (1024 x 670) in both languages, in Debian's chromium
// with the in-page fake bridge: the name column takes the free width, download rows show the name the
// search matches, a row's tooltip goes with its row, and a drop of what cannot be uploaded is said.
// Screenshots with long names go to ui/test-output/transfer-lists/.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, it } from 'node:test';
import { shutDown, signIn, startFakeBridgeSuite, uiDir } from './support.mjs';

const shots = join(uiDir, 'test-output', 'transfer-lists');
let suite;
before(async () => {
  suite = await startFakeBridgeSuite('tessora-ui-transfer-lists-', shots);
});
after(() => shutDown(suite?.work, suite?.browser, suite?.site, suite?.service));

const LONG = 'Holiday photos from the summer trip to the mountains, uncut originals';
const now = Date.now();
const file = (id, name, extra = {}) => ({ id, _id: id, name, type: 'file', gid: `g-${id}`, path: `/home/u/dl/${name}.jpg`, extension: 'jpg', size: 3_400_000, ...extra });
const lists = {
  downloadTasks: [
    file('d1', LONG, { finalFileName: `${LONG}.jpg` }),
    file('d2', 'zebra', { finalFileName: 'zebra(1).jpg', path: '/home/u/dl/zebra(1).jpg' }),
    { id: 'd3', _id: 'f3', name: `${LONG} (folder)`, type: 'folder', path: `/home/u/dl/${LONG} (folder)`, size: 9_000_000, assets: [file('d4', 'inside')], subfolders: [] },
    file('d5', `${LONG} — finished`, { finalFileName: `${LONG} — finished(1).jpg` }),
    file('d6', 'b', { finalFileName: 'b(2).png', extension: 'png' }),
  ],
  downloadFinishedTaskInfos: ['d5', 'd6'].map((id) => ({ gid: `g-${id}`, finishedTime: now })),
  uploadTasks: [{ id: 'u1', name: `${LONG} — uploaded`, type: 'file', path: '/home/u/up/x.pdf', size: 10_000, extension: 'pdf' }],
  uploadFinishedInfos: [{ id: 'u1', finishedTime: now, totalLength: 10_000 }],
};

const TEXTS = {
  en: { login: 'Mobile/Email Login', space: 'Personal Space', transfers: 'Transfer tasks', cancel: 'Cancel', pause: 'Pause', resume: 'Continue', delete: 'Delete' },
  zh: { login: '手机号/邮箱登录', space: '个人空间', transfers: '传输任务' },
};

async function openPage(lang) {
  const context = await suite.browser.newContext({ viewport: { width: 1024, height: 670 } });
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
  await signIn(page, suite.site.base, { loginText: TEXTS[lang].login });
  await page.getByText(TEXTS[lang].space).click();
  await page.waitForURL(`${suite.site.base}/material`);
  return { context, page, problems };
}

/** Widths of the cells of the first row of `table`, by column order. */
const cellWidths = (page, table) =>
  page.getByTestId(table).getByTestId('transfer-row').first().locator('.transfer-cell').evaluateAll((cells) => cells.map((c) => Math.round(c.getBoundingClientRect().width)));

/** Two long-named uploads in the in-page core, one of them running. */
async function startUploads(page) {
  await page.evaluate((long) => {
    const c = window.__tessoraFakeCore;
    c.addTree({ [`/home/u/up/${long}.mov`]: 300_000_000, '/home/u/up/short.png': 4096 });
    c.dialogAnswers.push([`/home/u/up/${long}.mov`, '/home/u/up/short.png']);
  }, LONG);
  await page.getByTestId('upload-menu').click();
  await page.getByTestId('upload-file').click();
  await page.waitForFunction(() => window.__tessoraFakeCore.tasks.size === 2);
  await page.evaluate(() => {
    const c = window.__tessoraFakeCore;
    for (const t of c.tasks.values()) c.step(t.id, t.file_path.endsWith('.mov') ? 35 : 10);
    c.emitStatus();
  });
}

for (const lang of ['en', 'zh']) {
  it(`(${lang}) every tab gives the name the free width at 1024 x 670; download rows show the name the search finds`, async () => {
    const { context, page, problems } = await openPage(lang);
    await startUploads(page);
    await page.getByRole('link', { name: TEXTS[lang].transfers }).click();

    // Uploading: select 16, name, format 90, size 170, status 200, actions 100.
    const uploads = page.getByTestId('upload-table').getByTestId('transfer-row');
    await uploads.locator('[data-status="uploading"]').first().waitFor();
    await page.mouse.move(5, 660);
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(shots, `upload-${lang}.png`) });
    let w = await cellWidths(page, 'upload-table');
    assert.deepEqual([w[0], ...w.slice(2)], [16, 90, 170, 200, 100], `upload columns ${w}`);
    assert.ok(w[1] > 130, `upload name ${w[1]} px`);

    // Downloading: the name, not the file name on disk.
    await page.getByTestId('tab-download').click();
    const downloads = page.getByTestId('download-table').getByTestId('transfer-row');
    await downloads.nth(2).waitFor();
    assert.deepEqual(await downloads.locator('.name-text').allTextContents(), [LONG, 'zebra', `${LONG} (folder)`]);
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(shots, `download-${lang}.png`) });
    w = await cellWidths(page, 'download-table');
    assert.deepEqual([w[0], ...w.slice(2)], [16, 90, 180, 190, 100], `download columns ${w}`);
    assert.ok(w[1] > 130, `download name ${w[1]} px`);
    // What a row shows is what the search matches.
    await page.getByTestId('search-field').fill('zebra');
    await page.getByTestId('search-field').press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=download-table] [data-testid=transfer-row]').length === 1);
    assert.deepEqual(await downloads.locator('.name-text').allTextContents(), ['zebra']);
    await page.getByTestId('search-field').fill('');
    await page.getByTestId('search-field').press('Enter');
    await downloads.nth(2).waitFor();

    // Finished: select 16, name, format 90, size 100, status 150 (90 in Chinese), completed 150, actions 100.
    await page.getByTestId('tab-complete').click();
    const finished = page.getByTestId('finished-table').getByTestId('transfer-row');
    await finished.nth(2).waitFor();
    assert.deepEqual(await finished.locator('.name-text').allTextContents(), [`${LONG} — finished`, 'b', `${LONG} — uploaded`]);
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(shots, `finished-${lang}.png`) });
    w = await cellWidths(page, 'finished-table');
    assert.deepEqual([w[0], ...w.slice(2)], [16, 90, 100, lang === 'zh' ? 90 : 150, 150, 100], `finished columns ${w}`);
    assert.ok(w[1] > 100, `finished name ${w[1]} px`);
    assert.deepEqual(problems, []);
    await context.close();
  });
}

it("a row's tooltip follows its button's label and goes with its row", async () => {
  const { context, page, problems } = await openPage('en');
  await startUploads(page);
  await page.getByRole('link', { name: TEXTS.en.transfers }).click();
  const rowOf = (name) => page.getByTestId('upload-table').getByTestId('transfer-row').filter({ hasText: name });
  const tip = page.getByTestId('row-tip');
  await rowOf('short').locator('[data-status="uploading"]').waitFor();

  await rowOf('short').getByTestId('row-pause').hover();
  await tip.filter({ hasText: TEXTS.en.pause }).waitFor();
  // The core pauses the task: the same button now resumes, and its tip says so.
  await page.evaluate(() => {
    const c = window.__tessoraFakeCore;
    const t = c.taskByPath('/home/u/up/short.png')[0];
    return window.__tessoraFake.call('pause_task', { kind: 'json', args: { taskId: t.id } });
  });
  await rowOf('short').getByTestId('row-resume').waitFor();
  await tip.filter({ hasText: TEXTS.en.resume }).waitFor();
  // The row finishes and leaves the list: its tip goes with it.
  await page.evaluate(() => {
    const c = window.__tessoraFakeCore;
    c.complete(c.taskByPath('/home/u/up/short.png')[0].id);
  });
  await rowOf('short').waitFor({ state: 'detached' });
  await tip.waitFor({ state: 'detached' });

  // The finished list's buttons have the same tips; a change of tab takes the tip away.
  await page.getByTestId('tab-complete').click();
  const finished = page.getByTestId('finished-table').getByTestId('transfer-row');
  await finished.first().getByTestId('finished-delete').hover();
  await tip.filter({ hasText: TEXTS.en.delete }).waitFor();
  await page.getByTestId('tab-download').click();
  await tip.waitFor({ state: 'detached' });

  // A folder row's name has its tip too (drawn by the page): a click opens the folder and the tip goes
  // with the row clicked.
  await page.evaluate(() => {
    const c = window.__tessoraFakeCore;
    c.addTree({ '/home/u/Drill/Inner/x.txt': 10, '/home/u/Drill/y.txt': 5 });
    c.dialogAnswers.push(['/home/u/Drill']);
  });
  await page.getByTestId('upload-menu').click();
  await page.getByTestId('upload-folder').click();
  await page.getByTestId('tab-upload').click();
  const name = rowOf('Drill').locator('.name-cell');
  await name.hover();
  await tip.filter({ hasText: 'Drill' }).waitFor();
  await name.click();
  await rowOf('Inner').waitFor();
  // Gone, or the tip of the name now under the pointer.
  await page.waitForFunction(() => document.querySelector('[data-testid="row-tip"]')?.textContent !== 'Drill');
  assert.deepEqual(problems, []);
  await context.close();
});

it('a dropped symbolic link and a vanished path are said in toasts; the dropped file is uploaded', async () => {
  const { context, page, problems } = await openPage('en');
  await page.getByTestId('asset-card').first().waitFor();
  await page.evaluate(() => window.__tessoraFakeCore.addTree({ '/home/u/drop/link.png': 'link', '/home/u/drop/real.txt': 12 }));
  await page.evaluate(() =>
    window.__tessoraIpc.emit('window://drag-drop', { paths: ['/home/u/drop/link.png', '/home/u/drop/gone.txt', '/home/u/drop/real.txt'], position: { x: 400, y: 300 } }),
  );
  await page.getByText('“link.png” was not uploaded: symbolic links are not followed').waitFor();
  await page.getByText('“gone.txt” was not uploaded: it can no longer be found').waitFor();
  await page.waitForFunction(() => window.__tessoraFakeCore.taskByPath('/home/u/drop/real.txt').length === 1);
  assert.equal(await page.evaluate(() => window.__tessoraFakeCore.tasks.size), 1);
  assert.deepEqual(problems, []);
  await context.close();
});
