// The upload road in Debian's chromium against the fake service, with the in-page fake bridge and its
// core stand-in: a folder tree and a file chosen in the dialog, rows with live status, row and bulk
// actions, registration once per file, a reload that misses a completion, a restart with an interrupted
// upload continued by Retry, the finished list. Screenshots (en + zh) under ui/test-output/uploads/.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, it } from 'node:test';
import { launchChromiumProfile, serveUi, shutDown, signIn as signInAt, uiDir } from './support.mjs';

const require = createRequire(import.meta.url);
const fakeService = require(resolve(uiDir, '../tests/peers/fake-service/server.js'));
const shots = join(uiDir, 'test-output', 'uploads');

let service;
let serviceBase;
let site;
let context;
let work;

before(async () => {
  mkdirSync(shots, { recursive: true });
  service = await fakeService.start({ port: 0 });
  serviceBase = `http://127.0.0.1:${service.port}`;
  work = mkdtempSync(join(tmpdir(), 'tessora-ui-uploads-'));
  site = await serveUi(join(work, 'dist'), 'fake-bridge', { VITE_API_BASE_URL: serviceBase, VITE_WEB_BASE_URL: serviceBase });
  context = await launchChromiumProfile(join(work, 'profile'));
});

after(() => shutDown(work, context, site, service));

const serviceLog = async () => (await fetch(`${serviceBase}/__control/log`)).json();
const registrations = async () =>
  (await serviceLog()).filter((e) => e.path === '/velkor-material/upload-batch').flatMap((e) => e.body);

const signIn = (page) => signInAt(page, site.base);

// A tree of three levels and a lone file in the in-page file system.
const TREE = {
  '/home/u/up/Tree/top.txt': 1200,
  '/home/u/up/Tree/.DS_Store': 10,
  '/home/u/up/Tree/Level2/photo.JPG': 204800,
  '/home/u/up/Tree/Level2/Level3/deep.bin': 3 * 1024 * 1024,
  '/home/u/up/Tree/Level2/Level3/notes': 77,
  '/home/u/up/single.png': 51200,
};

const rowsShown = (page) => page.getByTestId('upload-table').getByTestId('transfer-row');
const core = (page, fn, arg) => page.evaluate(fn, arg);

// At the window's smallest size (1024×670), the progress header and the shown rows: what reaches past
// the list's right edge, buttons whose text does not fit their box (wrapped labels) and a header summary
// that takes more than one line. The page at that size is kept as `shot`.
async function cutOffAtSmallestWindow(page, shot) {
  const size = page.viewportSize();
  await page.setViewportSize({ width: 1024, height: 670 });
  try {
    await page.waitForFunction(() => window.innerWidth === 1024);
    // The buttons' width change is animated.
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="transfer-progress"] button')].every((b) => b.getAnimations().length === 0));
    await page.screenshot({ path: join(shots, shot) });
    return await page.evaluate(() => {
      const list = document.querySelector('[data-testid="upload-list"]').getBoundingClientRect();
      const out = [];
      const count = document.querySelector('[data-testid="transfer-progress-count"]');
      const line = Number.parseFloat(getComputedStyle(count).fontSize) * 2;
      if (count.getBoundingClientRect().height >= line) out.push(`the summary "${count.textContent}" takes more than one line`);
      for (const el of document.querySelectorAll('[data-testid="transfer-progress"] *, [data-testid="upload-table"] .transfer-row *')) {
        const box = el.getBoundingClientRect();
        if (box.width === 0) continue;
        const name = el.getAttribute('data-testid') ?? el.textContent?.trim().slice(0, 20) ?? el.tagName;
        if (box.right > list.right + 0.5) out.push(`${name} ends at ${Math.round(box.right)} of ${Math.round(list.right)}`);
        if (el.tagName === 'BUTTON' && el.scrollHeight > el.clientHeight + 1) out.push(`${name}: label wraps`);
      }
      return out;
    });
  } finally {
    if (size) await page.setViewportSize(size);
  }
}

it('uploads a chosen tree and file, acts on rows, registers each file once and lists them as finished', async () => {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  await page.addInitScript(() => sessionStorage.setItem('tessora-fake-bridge-options', JSON.stringify({ locale: 'en-US' })));
  await signIn(page);
  await page.getByText('Personal Space').click();
  await page.waitForURL(`${site.base}/material`);

  // Choose the folder, then the file, in the native dialog (answered by the stand-in).
  await core(page, (tree) => {
    const c = window.__tessoraFakeCore;
    c.addTree(tree);
    c.dialogAnswers.push(['/home/u/up/Tree'], ['/home/u/up/single.png']);
  }, TREE);
  await page.getByTestId('upload-menu').click();
  // No tooltip over the open menu.
  assert.equal(await page.getByTestId('upload-menu').getAttribute('title'), null);
  await page.getByTestId('upload-folder').click();
  assert.equal(await page.getByTestId('upload-menu').getAttribute('title'), 'Upload files');
  await page.waitForFunction(() => window.__tessoraFake.callsOf('create_upload_task').length === 4);
  await page.getByTestId('upload-menu').click();
  await page.getByTestId('upload-file').click();
  await page.waitForFunction(() => window.__tessoraFake.callsOf('create_upload_task').length === 5);

  // Folders first, in pre-order, from the root of the space; .DS_Store was neither listed nor uploaded.
  const folders = (await serviceLog()).filter((e) => e.path === '/velkor-material/folders').map((e) => e.body);
  assert.deepEqual(folders.map((f) => f.name), ['Tree', 'Level2', 'Level3']);
  assert.equal(folders[0].parentId, '0');
  const requests = await page.evaluate(() => window.__tessoraFake.callsOf('create_upload_task').map((c) => c.args.request));
  assert.deepEqual(requests.map((r) => r.file_path.split('/').pop()), ['top.txt', 'photo.JPG', 'deep.bin', 'notes', 'single.png']);
  for (const r of requests) assert.match(r.remote_path, /^sync\/[0-9a-z]{32}\.[A-Za-z]*$/);
  assert.ok(requests.find((r) => r.file_path.endsWith('notes')).remote_path.endsWith('.'));
  assert.ok(requests.find((r) => r.file_path.endsWith('photo.JPG')).remote_path.endsWith('.JPG'));

  // The transfer page: two rows, live status from the core.
  await page.getByRole('link', { name: 'Transfer tasks' }).click();
  await rowsShown(page).nth(1).waitFor();
  assert.equal(await rowsShown(page).count(), 2);
  await core(page, () => {
    const c = window.__tessoraFakeCore;
    const tasks = [...c.tasks.values()];
    c.step(tasks[0].id, 100);
    c.complete(tasks[0].id);
    c.step(tasks[2].id, 40);
    c.step(tasks[4].id, 60);
    c.emitStatus();
  });
  await page.getByTestId('transfer-progress').waitFor();
  await page.locator('[data-status="uploading"]').nth(1).waitFor();
  await page.waitForTimeout(400);
  await page.screenshot({ path: join(shots, 'transfer-page-en.png') });
  assert.deepEqual(await cutOffAtSmallestWindow(page, 'transfer-page-1024-en.png'), []);

  // Pause and resume of one row act on its core task; pause all and resume all on every one.
  const singleRow = rowsShown(page).filter({ hasText: 'single' });
  await singleRow.getByTestId('row-pause').click();
  await page.waitForFunction(() => [...window.__tessoraFakeCore.tasks.values()][4].status === 'Paused');
  await singleRow.locator('[data-status="paused"]').waitFor();
  await singleRow.getByTestId('row-resume').click();
  await page.waitForFunction(() => [...window.__tessoraFakeCore.tasks.values()][4].status === 'Pending');
  await page.getByTestId('pause-all').click();
  await page.waitForFunction(() => [...window.__tessoraFakeCore.tasks.values()].filter((t) => t.status === 'Paused').length === 4);
  await page.getByTestId('resume-all').click();
  await page.waitForFunction(() => [...window.__tessoraFakeCore.tasks.values()].filter((t) => t.status === 'Paused').length === 0);

  // The rest completes on its own: every file is registered once, under its task's key.
  await core(page, () => window.__tessoraFakeCore.auto(150, 34));
  await page.getByTestId('transfer-empty').waitFor({ timeout: 15000 });
  await core(page, () => window.__tessoraFakeCore.stopAuto());
  await page.waitForFunction(() => window.__tessoraFake.notifications.length === 1);
  const entries = await registrations();
  const keys = await page.evaluate(() => [...window.__tessoraFakeCore.tasks.values()].map((t) => t.remote_path));
  assert.deepEqual(entries.map((e) => e.storePath).sort(), [...keys].sort());
  assert.equal(new Set(entries.map((e) => e.storePath)).size, 5);
  const byName = Object.fromEntries(entries.map((e) => [e.name, e]));
  assert.deepEqual(byName.single.folderIds, []);
  assert.equal(byName.photo.extension, 'JPG');
  assert.ok(!('extension' in byName.notes));
  const notes = await page.evaluate(() => window.__tessoraFake.notifications);
  assert.equal(notes.length, 1);

  // Finished list.
  await page.getByTestId('tab-complete').click();
  await page.getByTestId('finished-table').getByTestId('transfer-row').nth(1).waitFor();
  assert.equal(await page.getByTestId('finished-table').getByTestId('transfer-row').count(), 2);
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(shots, 'finished-list-en.png') });

  // The same pages in Chinese.
  await page.getByTestId('account-trigger').click();
  await page.getByText('Language').click();
  await page.getByRole('button', { name: '简体中文' }).click();
  await page.getByTestId('tab-complete').filter({ hasText: '已完成' }).waitFor().catch(() => {});
  await page.mouse.move(5, 700);
  await page.waitForTimeout(500);
  await page.screenshot({ path: join(shots, 'finished-list-zh.png') });
  await core(page, (tree) => {
    const c = window.__tessoraFakeCore;
    c.addTree(tree);
    c.dialogAnswers.push(['/home/u/up/single.png'], ['/home/u/up/Tree']);
  }, TREE);
  await page.getByTestId('upload-menu').click();
  await page.getByTestId('upload-file').click();
  await page.getByTestId('upload-menu').click();
  await page.getByTestId('upload-folder').click();
  await page.waitForFunction(() => window.__tessoraFake.callsOf('create_upload_task').length === 10);
  await core(page, () => {
    const c = window.__tessoraFakeCore;
    const tasks = [...c.tasks.values()].slice(5);
    c.step(tasks[0].id, 30);
    c.fail(tasks[2].id, 'Network error: connection reset');
    c.emitStatus();
  });
  await page.getByTestId('tab-upload').click();
  await page.getByTestId('transfer-progress').waitFor();
  await page.locator('[data-status="uploading"]').first().waitFor();
  // Slow steady progress until the header shows its estimate (the longest summary).
  await core(page, () => window.__tessoraFakeCore.auto(250, 1));
  await page.getByTestId('transfer-progress-count').filter({ hasText: '后完成' }).waitFor({ timeout: 20000 });
  await core(page, () => window.__tessoraFakeCore.stopAuto());
  await page.waitForTimeout(400);
  await page.screenshot({ path: join(shots, 'transfer-page-zh.png') });
  assert.deepEqual(await cutOffAtSmallestWindow(page, 'transfer-page-1024-zh.png'), []);

  // Cancel all: rows gone, their core tasks deleted.
  await page.getByTestId('cancel-all').click();
  await page.getByTestId('transfer-empty').waitFor();
  await page.waitForFunction(() => window.__tessoraFakeCore.tasks.size === 5);
  assert.deepEqual(problems, []);
  await page.close();
});

it('the library page shown reloads shortly after a single file registers: the file is listed without leaving it', async () => {
  const page = await context.newPage();
  await page.addInitScript(() => sessionStorage.setItem('tessora-fake-bridge-options', JSON.stringify({ locale: 'en-US' })));
  await signIn(page);
  await page.getByText('Personal Space').click();
  await page.waitForURL(`${site.base}/material`);
  await page.getByTestId('asset-card').first().waitFor();
  const cards = page.getByTestId('asset-card').filter({ hasText: 'shown-later' });
  assert.equal(await cards.count(), 0);
  const before = await page.evaluate(() => window.__tessoraFake.callsOf('create_upload_task').length);
  await core(page, () => {
    const c = window.__tessoraFakeCore;
    c.addTree({ '/home/u/later/shown-later.png': 2048 });
    c.dialogAnswers.push(['/home/u/later/shown-later.png']);
  });
  await page.getByTestId('upload-menu').click();
  await page.getByTestId('upload-file').click();
  await page.waitForFunction((n) => window.__tessoraFake.callsOf('create_upload_task').length === n + 1, before);
  await core(page, () => {
    const c = window.__tessoraFakeCore;
    const task = [...c.tasks.values()].find((t) => t.file_path.endsWith('/shown-later.png'));
    c.step(task.id, 100);
    c.complete(task.id);
  });
  await cards.first().waitFor({ timeout: 15000 });
  assert.equal(page.url(), `${site.base}/material`);
  await page.close();
});

it('a completion missed across a reload is registered once, and an upload cut by a restart goes on by itself', async () => {
  const page = await context.newPage();
  await page.addInitScript(() => sessionStorage.setItem('tessora-fake-bridge-options', JSON.stringify({ locale: 'en-US' })));
  await signIn(page);
  await page.getByText('Personal Space').click();
  await page.waitForURL(`${site.base}/material`);
  await fetch(`${serviceBase}/__control/log`, { method: 'DELETE' });
  await core(page, () => {
    const c = window.__tessoraFakeCore;
    c.addTree({ '/home/u/r/a.txt': 10, '/home/u/r/big.bin': 40 * 1024 * 1024 });
    c.dialogAnswers.push(['/home/u/r/a.txt', '/home/u/r/big.bin']);
  });
  await page.getByTestId('upload-menu').click();
  await page.getByTestId('upload-file').click();
  await page.waitForFunction(() => window.__tessoraFake.callsOf('create_upload_task').length === 2);
  await page.getByRole('link', { name: 'Transfer tasks' }).click();
  await rowsShown(page).nth(1).waitFor();
  // The store's 5 s save has written both rows, then: a.txt completes while the page is away; big.bin is
  // cut half way by a kill and the core's start-up pass queues it again.
  await page.waitForFunction(() => window.__tessoraFake.callsOf('shell.store.set').some((c) => {
    const text = JSON.stringify(c.args);
    return text.includes('/home/u/r/a.txt') && text.includes('/home/u/r/big.bin');
  }), null, { timeout: 60_000 });
  const ids = await core(page, () => {
    const c = window.__tessoraFakeCore;
    // Files chosen at once reach the core in no promised order: each task is found by its path.
    const [a, big] = ['/home/u/r/a.txt', '/home/u/r/big.bin'].map((p) => [...c.tasks.values()].find((t) => t.file_path === p));
    c.step(big.id, 50);
    return { a: a.id, big: big.id };
  });
  await page.reload();
  await page.waitForFunction(() => window.__tessoraFakeCore !== undefined);
  await core(page, (t) => {
    const c = window.__tessoraFakeCore;
    c.complete(t.a, { events: false });
    c.restart();
  }, ids);
  await page.getByRole('link', { name: 'Transfer tasks' }).click().catch(() => {});
  const bigRow = rowsShown(page).filter({ hasText: 'big' });
  await bigRow.locator('[data-status="pending"]').waitFor();
  assert.equal(await bigRow.getByTestId('row-retry').count(), 0);
  // a.txt was registered from the row poll.
  for (const end = Date.now() + 30_000; Date.now() < end && (await registrations()).length < 1; ) await page.waitForTimeout(100);
  assert.equal((await registrations()).length, 1);

  // The queued task goes on from its checkpoint without a click.
  const resumedAt = await core(page, (id) => window.__tessoraFakeCore.task(id), ids.big);
  assert.deepEqual([resumedAt.status, resumedAt.progress.percentage], ['Queued', 50], 'queued again at its checkpoint');
  await core(page, (id) => window.__tessoraFakeCore.step(id, 75), ids.big);
  await bigRow.locator('[data-status="uploading"]').waitFor();
  await core(page, (id) => window.__tessoraFakeCore.complete(id), ids.big);
  await page.getByTestId('transfer-empty').waitFor();
  for (const end = Date.now() + 30_000; Date.now() < end && (await registrations()).length < 2; ) await page.waitForTimeout(100);
  await page.waitForTimeout(500);  // room for a second registration of either, which must not come
  const entries = await registrations();
  const keys = await core(page, (t) => [window.__tessoraFakeCore.task(t.a).remote_path, window.__tessoraFakeCore.task(t.big).remote_path], ids);
  assert.deepEqual(entries.map((e) => e.storePath).sort(), [...keys].sort());
  await page.close();
});

it('finished rows are dragged out with their existing local files and the drag picture', async () => {
  const page = await context.newPage();
  const now = Date.now();
  const file = (id, name, path, extra = {}) => ({ id, _id: id, name, type: 'file', gid: `g-${id}`, path, ...extra });
  const lists = {
    downloadTasks: [
      file('d1', 'photo', '/home/u/dl/photo.png', { extension: 'png', size: 2048, previewUrl: `${serviceBase}/thumbs/d1.svg` }),
      {
        id: 'd2', _id: 'f2', name: 'Shots', type: 'folder', path: '/home/u/dl/Shots', size: 3,
        assets: [file('s1', 's1', '/home/u/dl/Shots/s1.jpg'), file('s2', 's2', '/home/u/dl/Shots/s2-moved.jpg')],
        subfolders: [{ id: 'd3', _id: 'f3', name: 'Deeper', type: 'folder', path: '/home/u/dl/Shots/Deeper', size: 1, assets: [file('s3', 's3', '/home/u/dl/Shots/Deeper/s3.jpg')], subfolders: [] }],
      },
      file('d4', 'gone', '/home/u/dl/gone.txt', { extension: 'txt' }),
    ],
    downloadFinishedTaskInfos: ['d1', 's1', 's2', 's3', 'd4'].map((id) => ({ gid: `g-${id}`, finishedTime: now })),
    uploadTasks: [{ id: 'u1', name: 'report', type: 'file', path: '/home/u/up/report.pdf', size: 10, extension: 'pdf' }],
    uploadFinishedInfos: [{ id: 'u1', finishedTime: now, totalLength: 10 }],
  };
  await page.addInitScript((seed) => {
    sessionStorage.setItem('tessora-fake-bridge-options', JSON.stringify({ locale: 'en-US' }));
    if (!sessionStorage.getItem('tessora-fake-bridge-stores')) {
      sessionStorage.setItem('tessora-fake-bridge-stores', JSON.stringify({ 'persist-0.json': { persist: seed } }));
    }
  }, lists);
  await signIn(page);
  await page.getByText('Personal Space').click();
  await page.waitForURL(`${site.base}/material`);
  await core(page, () =>
    window.__tessoraFakeCore.addTree({
      '/home/u/dl/photo.png': 2048,
      '/home/u/dl/Shots/s1.jpg': 1,
      '/home/u/dl/Shots/Deeper/s3.jpg': 1,
      '/home/u/up/report.pdf': 10,
    }),
  );
  await page.getByRole('link', { name: 'Transfer tasks' }).click();
  await page.getByTestId('tab-complete').click();
  const finished = page.getByTestId('finished-table').getByTestId('transfer-row');
  await finished.nth(3).waitFor();
  const rowOf = (name) => finished.filter({ hasText: name });
  const drags = () => page.evaluate(() => window.__tessoraFake.drags);
  const dragOut = async (name) => {
    await rowOf(name).locator('.name-text').hover();
    await page.mouse.down();
    await page.mouse.move(600, 650, { steps: 5 });
    await page.mouse.up();
  };
  const cache = '/home/user/.cache/cc.tessora.sync/drag-icons';

  // One file with a preview: the preview drawn into 40 x 40 with rounded corners.
  await dragOut('photo');
  await page.waitForFunction(() => window.__tessoraFake.drags.length === 1);
  assert.deepEqual(await drags(), [{ items: ['/home/u/dl/photo.png'], icon: `${cache}/previews/current-preview.png` }]);
  const picture = await page.evaluate(async (path) => {
    const image = new Image();
    image.src = `data:image/png;base64,${window.__tessoraFake.files.get(path)}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const c = canvas.getContext('2d');
    c.drawImage(image, 0, 0);
    const alpha = (x, y) => c.getImageData(x, y, 1, 1).data[3];
    return { width: image.width, height: image.height, corner: alpha(0, 0), middle: alpha(20, 20), edge: alpha(0, 20) };
  }, `${cache}/previews/current-preview.png`);
  assert.deepEqual(picture, { width: 40, height: 40, corner: 0, middle: 255, edge: 255 });

  // Two selected rows, dragging one of them: the files of both that still exist, the placeholder.
  await rowOf('photo').locator('input.row-check').check();
  await rowOf('Shots').locator('input.row-check').check();
  await dragOut('Shots');
  await page.waitForFunction(() => window.__tessoraFake.drags.length === 2);
  assert.deepEqual((await drags())[1], {
    items: ['/home/u/dl/photo.png', '/home/u/dl/Shots/s1.jpg', '/home/u/dl/Shots/Deeper/s3.jpg'],
    icon: `${cache}/placeholder.png`,
  });
  const placeholder = await page.evaluate((path) => window.__tessoraFake.files.get(path), `${cache}/placeholder.png`);
  assert.equal(Buffer.from(placeholder, 'base64').length, 67);
  await page.getByTestId('transfer-selection-bar').getByRole('button', { name: 'Close' }).click();

  // An upload row drags its own file; a row whose file is gone tells the user and drags nothing.
  await dragOut('report');
  await page.waitForFunction(() => window.__tessoraFake.drags.length === 3);
  assert.deepEqual((await drags())[2], { items: ['/home/u/up/report.pdf'], icon: `${cache}/placeholder.png` });
  await dragOut('gone');
  await page.getByText('File not found, may have been moved or deleted').waitFor();
  assert.equal((await drags()).length, 3);
  await page.close();
});
