#!/usr/bin/env node
// Download benchmarks of the interface, in Debian's chromium (headless, through playwright-core as the
// browser suites do):
//   1. the finished tab with a 20,000-file download folder half done, on the in-page fake bridge: the
//      time from one more finished record (recorded as the engine watch records it) to the committed
//      render (goal: 16 ms); BENCH_PROFILE=1 prints where the page's time went;
//   2. the real core: tessora-bridge starting its own aria2c, the fake service serving a folder of
//      20,000 files; the folder is downloaded from the folder page (every file, exact bytes), then
//      downloaded again with the files held back and "Cancel all" removes all 20,000 from the engine.
// Screenshots of the download and finished tabs at 1024×670 in English and Chinese while the folder
// runs go to ui/test-output/bench/. Every process is started here and stopped by its pid.
//
//   node scripts/bench/ui-downloads.mjs [build/release] [--files N] [--render-only]
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const repoRoot = resolve(new URL('../..', import.meta.url).pathname);
const uiDir = join(repoRoot, 'ui');
const { freePort, launchChromium, serveUi, shutDown, signIn } = await import(join(uiDir, 'e2e/support.mjs'));
const { startBridge } = await import(join(uiDir, 'e2e/realPeers.mjs'));
const require = createRequire(import.meta.url);
const fakeService = require(join(repoRoot, 'tests/peers/fake-service/server.js'));
const { fileBytes } = require(join(repoRoot, 'tests/peers/fake-service/routes/files.js'));

const args = process.argv.slice(2);
const buildDir = resolve(args.find((a) => !a.startsWith('--') && !/^\d+$/.test(a)) ?? join(repoRoot, 'build/release'));
const filesAt = args.indexOf('--files');
const FILES = filesAt >= 0 ? Number(args[filesAt + 1]) : 20000;
const shots = join(uiDir, 'test-output', 'bench');
const VIEW = { width: 1024, height: 670 };

const post = async (url, body) => {
  const r = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  if (!r.ok) throw new Error(`${url}: ${r.status}`);
  return r.json().catch(() => null);
};

/** Waits until `check` answers a truthy value (bounded by `limitMs`, a hang guard only). */
async function until(what, check, limitMs = 30 * 60 * 1000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error(`${what} did not happen`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (ms) => `${ms.toFixed(1)} ms`;
const results = [];
const report = (line) => {
  results.push(line);
  console.log(line);
};

/** The seed: one folder of `n` files, the first half finished; the gids are made up (no engine). */
function halfDoneFolder(n) {
  const gid = (i) => i.toString(16).padStart(16, '0');
  const assets = Array.from({ length: n }, (_, i) => ({
    id: String(500000 + i), _id: String(500000 + i), name: `file-${i}`, type: 'file', extension: ['jpg', 'png', 'pdf', 'psd'][i % 4],
    size: 1000 + i, gid: gid(i + 1), path: `/tmp/bench/Big/file-${i}`, finalFileName: `file-${i}`,
  }));
  const folder = { id: randomUUID(), _id: '4242', name: 'Big folder', path: '/tmp/bench/Big', size: assets.reduce((s, a) => s + a.size, 0), assets, subfolders: [], type: 'folder' };
  const now = Date.now();
  const finished = assets.slice(0, n / 2).map((a, i) => ({ gid: a.gid, finishedTime: now - i, totalLength: a.size }));
  const done = Array.from({ length: 20 }, (_, i) => ({ id: randomUUID(), _id: String(600 + i), name: `done-${i}.png`, type: 'file', extension: 'png', size: 5000, gid: gid(n + 10 + i), path: `/tmp/bench/done-${i}.png` }));
  return {
    downloadTasks: [folder, ...done],
    downloadFinishedTaskInfos: [...finished, ...done.map((d) => ({ gid: d.gid, finishedTime: now, totalLength: 5000 }))],
    next: (k) => ({ gid: assets[n / 2 + k].gid, finishedTime: Date.now(), totalLength: assets[n / 2 + k].size }),
  };
}

async function finishedTabRender(browser, work, service) {
  const base = `http://127.0.0.1:${service.port}`;
  const site = await serveUi(join(work, 'dist-fake'), 'fake-bridge', { VITE_API_BASE_URL: base, VITE_WEB_BASE_URL: base });
  try {
    const context = await browser.newContext({ viewport: VIEW });
    const page = await context.newPage();
    await page.addInitScript(() => sessionStorage.setItem('tessora-fake-bridge-options', JSON.stringify({ locale: 'en-US' })));
    await signIn(page, site.base);
    await page.getByText('Personal Space').click();
    await page.waitForURL(`${site.base}/material`);
    const seed = halfDoneFolder(FILES);
    await page.evaluate((s) => window.__tessoraDev.setLists(s), { downloadTasks: seed.downloadTasks, downloadFinishedTaskInfos: seed.downloadFinishedTaskInfos });
    await page.getByRole('link', { name: 'Transfer tasks' }).click();
    for (const tab of ['complete', 'download']) {
      await page.getByTestId(`tab-${tab}`).click();
      await page.getByTestId(tab === 'complete' ? 'finished-table' : 'download-table').waitFor();
      const times = [];
      const cdp = process.env.BENCH_PROFILE ? await context.newCDPSession(page) : undefined;
      if (cdp) {
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
        await cdp.send('Profiler.start');
      }
      for (let k = 0; k < 30; k += 1) {
        const record = seed.next(tab === 'complete' ? k : 100 + k);
        times.push(
          await page.evaluate(async (r) => {
            const t0 = performance.now();
            window.__tessoraDev.addDownloadFinished([r]);
            await new Promise((done) => setTimeout(done, 0));
            return performance.now() - t0;
          }, record),
        );
      }
      if (cdp) {
        // Self time by function, the top entries: where a render goes.
        const { profile } = await cdp.send('Profiler.stop');
        const self = new Map();
        const dt = new Map();
        profile.samples.forEach((id, i) => dt.set(id, (dt.get(id) ?? 0) + (profile.timeDeltas[i] ?? 0)));
        for (const n of profile.nodes) {
          const name = `${n.callFrame.functionName || '(anonymous)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}`;
          self.set(name, (self.get(name) ?? 0) + (dt.get(n.id) ?? 0));
        }
        console.log([...self].sort((a, b) => b[1] - a[1]).slice(0, 15).map(([n, us]) => `  ${(us / 1000).toFixed(1)} ms ${n}`).join('\n'));
      }
      if (process.env.BENCH_TIMES) console.log(times.map((x) => x.toFixed(1)).join(" "));
      const label = tab === 'complete' ? 'finished tab' : 'download tab';
      report(`${label}, ${FILES}-file folder half done (fake bridge): render median ${fmt(median(times))}, max ${fmt(Math.max(...times))} (goal for the finished tab: 16 ms)`);
    }
    await context.close();
  } finally {
    await site.close();
  }
}

async function engineRpc(port, secret, method, params = []) {
  const r = await fetch(`http://127.0.0.1:${port}/jsonrpc`, { method: 'POST', body: JSON.stringify({ jsonrpc: '2.0', id: 'bench', method, params: [`token:${secret}`, ...params] }) });
  return (await r.json()).result;
}

async function realCore(browser, work, service) {
  const base = `http://127.0.0.1:${service.port}`;
  const home = join(work, 'home');
  const target = join(work, 'chosen');
  mkdirSync(home);
  mkdirSync(target);
  const token = randomUUID();
  const enginePort = await freePort();
  const bridge = await startBridge({
    program: join(buildDir, 'tessora-bridge'),
    home,
    port: await freePort(),
    token,
    env: { TESSORA_ARIA2_PORT: String(enginePort), TESSORA_API_BASE_URL: base, TESSORA_WEB_BASE_URL: base },
  });
  const site = await serveUi(join(work, 'dist-bridge'), 'test-bridge', { VITE_API_BASE_URL: base, VITE_WEB_BASE_URL: base, VITE_ARIA2_URL: `ws://127.0.0.1:${enginePort}/jsonrpc` });
  try {
    const size = 64;
    const { id: folderId } = await post(`${base}/__control/folders`, { orgId: 0, name: 'Twenty thousand', assetCount: FILES, size });
    const context = await browser.newContext({ viewport: VIEW });
    await context.addInitScript((s) => sessionStorage.setItem('tessora-test-bridge', JSON.stringify(s)), { base: bridge.base, token });
    const page = await context.newPage();
    await signIn(page, site.base, { bridge: true });
    const secret = await bridge.call('shell.engine.rpcSecret');
    const held = async () => {
      const stat = await engineRpc(enginePort, secret, 'aria2.getGlobalStat');
      return Number(stat.numActive) + Number(stat.numWaiting);
    };
    const downloadFolder = async (dir) => {
      await page.getByRole('link', { name: 'Folders' }).click();
      const card = page.getByTestId('folder-card').filter({ hasText: 'Twenty thousand' });
      await card.waitFor();
      await card.click();
      await page.evaluate((d) => window.__tessoraBridge.dialogAnswers.push([d]), dir);
      const t0 = Date.now();
      await page.getByTestId('selection-bar').getByRole('button', { name: 'Download' }).click();
      const lists = await until('the folder recorded', async () => {
        const l = await page.evaluate(() => window.__tessoraDev.lists());
        const f = l.downloadTasks.find((e) => e.type === 'folder' && e.path?.startsWith(dir));
        return f && f.assets.length === FILES && f.assets.every((a) => /^[0-9a-f]{16}$/.test(a.gid)) ? f : undefined;
      });
      // Starting a download empties the selection, which closes the bar.
      await page.getByTestId('selection-bar').waitFor({ state: 'hidden' });
      return { folder: lists, recordedMs: Date.now() - t0 };
    };

    // 1. The whole folder through the engine.
    const first = join(target, 'first');
    mkdirSync(first);
    const t0 = Date.now();
    const { folder, recordedMs } = await downloadFolder(first);
    report(`real core: folder of ${FILES} files recorded with its gids ${(recordedMs / 1000).toFixed(1)} s after the click`);
    await page.getByRole('link', { name: 'Transfer tasks' }).click();
    for (const lng of ['en', 'zh']) {
      await page.evaluate((l) => window.__tessoraDev.changeLanguage(l), lng);
      for (const tab of ['download', 'complete']) {
        await page.getByTestId(`tab-${tab}`).click();
        await page.getByTestId(tab === 'download' ? 'download-list' : 'finished-list').waitFor();
        await page.waitForFunction(() => [...document.images].every((i) => i.complete));
        await page.screenshot({ path: join(shots, `${tab}-${FILES}-${lng}.png`) });
      }
      // Inside the running folder: its file rows with their previews.
      await page.getByTestId('tab-download').click();
      const row = page.getByTestId('download-table').getByTestId('transfer-row').filter({ hasText: 'Twenty thousand' });
      if (await row.count()) {
        await row.locator('.name-cell').click();
        await page.waitForFunction(() => document.querySelectorAll('.file-thumb img.loaded').length > 0);
        await page.screenshot({ path: join(shots, `download-inside-${FILES}-${lng}.png`) });
        await page.getByTestId('transfer-back').click();
      }
    }
    await page.evaluate(() => window.__tessoraDev.changeLanguage('en'));
    await until('every file downloaded', async () => (await held()) === 0 && folder.assets.every((a) => existsSync(a.path) && !existsSync(`${a.path}.aria2`)));
    const doneMs = Date.now() - t0;
    let exact = 0;
    for (const a of folder.assets) if (readFileSync(a.path).equals(fileBytes(Number(a._id), a.size))) exact += 1;
    const extra = readdirSync(folder.path).length - FILES;
    report(`real core: ${exact}/${FILES} files with exact bytes, ${extra} other files, in ${(doneMs / 1000).toFixed(1)} s`);
    await until('the folder finished in the page', async () => (await page.evaluate(() => window.__tessoraDev.lists())).downloadFinishedTaskFolderInfos.some((f) => f.id === folder.id));
    await page.getByTestId('tab-complete').click();
    await page.screenshot({ path: join(shots, `complete-${FILES}-done-en.png`) });
    await page.getByTestId('finished-table').getByTestId('transfer-row').filter({ hasText: 'Tw' }).locator('.name-cell').click();
    await page.waitForFunction(() => document.querySelectorAll('.file-thumb img.loaded').length > 0);
    await page.screenshot({ path: join(shots, `complete-inside-${FILES}-done-en.png`) });
    await page.getByTestId('transfer-back').click();

    // 2. Again, the files held back so all stay waiting; Cancel all removes them.
    await post(`${base}/__control/faults`, { path: '/files/*', times: -1, delayMs: 600000 });
    const second = join(target, 'second');
    mkdirSync(second);
    await downloadFolder(second);
    await until(`${FILES} in the engine`, async () => (await held()) === FILES);
    await page.getByRole('link', { name: 'Transfer tasks' }).click();
    await page.getByTestId('tab-download').click();
    const c0 = Date.now();
    await page.getByTestId('cancel-all').click();
    await until('the engine empty', async () => (await held()) === 0);
    const cancelMs = Date.now() - c0;
    await page.getByTestId('download-list').getByTestId('transfer-empty').waitFor({ timeout: 120000 });
    report(`real core: Cancel all of ${FILES} waiting: engine holds 0 after ${(cancelMs / 1000).toFixed(1)} s, the list empty`);
    await context.close();
  } finally {
    await site.close();
    await bridge.stop();
  }
}

mkdirSync(shots, { recursive: true });
const work = mkdtempSync(join(tmpdir(), 'tessora-bench-downloads-'));
const service = await fakeService.start({ port: 0 });
const browser = await launchChromium();
try {
  await finishedTabRender(browser, work, service);
  if (!args.includes('--render-only')) await realCore(browser, work, service);
} finally {
  await shutDown(work, browser, service);
}
console.log('\nsummary:\n' + results.map((l) => '  ' + l).join('\n'));
