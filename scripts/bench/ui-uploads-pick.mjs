#!/usr/bin/env node
// 5,000 single files chosen at once in the file dialog, then 5,000 dropped on the window, in Debian's
// headless chromium: with the in-page fake bridge (default), or with the real core through
// tessora-bridge (--real; moto behind the fault proxy and the fake service). For each:
//   rows: from the click (the drop) until the first row is shown and until every file is listed (the
//         virtual table's height counts the rows);
//   tasks: until the core holds a task of every file;
//   long tasks: the longest main-thread task meanwhile, the longest apart from the lists' store
//         writes (every 5 s, the whole lists, encoded in slices before the call; the call's part: a
//         parse and a copy in the fake bridge, the body's bytes and fetch in the real one), and the
//         longest holding one of them;
//   listed: rows stored, rows with an error, rows without their extension (all files are "*.bin").
// Usage: node scripts/bench/ui-uploads-pick.mjs [--files N] [--real [build/release]]
// Exits 1 when a goal is missed: every file listed and none in error, rows shown <= 2 s, no main-thread
// task > 100 ms.
import { randomUUID } from 'node:crypto';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { storedListsIn } from '../../ui/e2e/realPeers.mjs';
import { launchChromium, repoRoot, serveUi, shutDown, signIn } from '../../ui/e2e/support.mjs';
import { post, profiler, startBenchBridge, startStore, until as untilFor, writeSmallFiles } from './realCore.mjs';

const args = process.argv.slice(2);
const at = args.indexOf('--files');
const FILES = at >= 0 ? Number(args[at + 1]) : 5000;
const REAL = args.includes('--real');
const buildDir = REAL ? (args[args.indexOf('--real') + 1]?.startsWith('--') ? undefined : args[args.indexOf('--real') + 1]) ?? 'build/release' : undefined;
// --profile: the functions with the most main-thread time (self) during the pick.
const PROFILE = args.includes('--profile');
const GOALS = { rowsShownMs: 2000, longestTaskMs: 100 };

const require = createRequire(import.meta.url);
const fakeService = require(resolve(repoRoot, 'tests/peers/fake-service/server.js'));
const { USER } = require(resolve(repoRoot, 'tests/peers/fake-service/lib/data.js'));
const until = (what, check, ms = 600000) => untilFor(what, check, ms, 50);

const work = mkdtempSync(join(tmpdir(), 'tessora-bench-pick-'));
const home = join(work, 'home');
mkdirSync(home);
const TOKEN = randomUUID();
const parts = [];
let failed = false;
const report = (name, value, unit, goal) => {
  const ok = goal === undefined || value <= goal;
  if (!ok) failed = true;
  console.log(`${name.padEnd(52)} ${String(typeof value === 'number' ? Math.round(value * 10) / 10 : value).padStart(9)} ${unit}${goal === undefined ? '' : `   goal <= ${goal} ${unit}  ${ok ? 'ok' : 'MISSED'}`}`);
};
const check = (name, ok, text) => {
  if (!ok) failed = true;
  console.log(`${name.padEnd(52)} ${text}  ${ok ? 'ok' : 'MISSED'}`);
};

try {
  let serviceBase;
  let bridge;
  if (REAL) {
    const store = await startStore(work);
    parts.push(store.service, store.proxy, store.moto);
    serviceBase = store.serviceBase;
    bridge = await startBenchBridge({ buildDir, home, token: TOKEN, serviceBase, proxy: store.proxy });
    parts.unshift(bridge);
  } else {
    const service = await fakeService.start({ port: 0 });
    parts.push(service);
    serviceBase = `http://127.0.0.1:${service.port}`;
  }
  const site = await serveUi(join(work, 'dist'), REAL ? 'test-bridge' : 'fake-bridge', { VITE_API_BASE_URL: serviceBase, VITE_WEB_BASE_URL: serviceBase });
  parts.unshift(site);
  const browser = await launchChromium();
  parts.unshift(browser);
  const context = await browser.newContext({ viewport: { width: 1024, height: 670 } });
  if (REAL) await context.addInitScript((s) => sessionStorage.setItem('tessora-test-bridge', JSON.stringify(s)), { base: bridge.base, token: TOKEN });
  else await context.addInitScript(() => sessionStorage.setItem('tessora-fake-bridge-options', JSON.stringify({ persistCore: false })));
  const page = await context.newPage();
  if (REAL) {
    await signIn(page, site.base, {
      bridge: true,
      onLink: (link) => post(`${serviceBase}/__control/sts`, { expect: { userId: USER.userId, token: `token-${USER.userId}-${Number(/code(\d+)/.exec(link)[1])}` } }),
    });
  } else {
    await signIn(page, site.base);
    await page.getByText('Personal Space').click();
    await page.waitForURL(`${site.base}/material`);
  }

  // The files: real ones for the real core, the core stand-in's tree for the fake bridge.
  const pathsOf = (tag) => {
    if (REAL) return writeSmallFiles(join(work, tag), FILES);
    return Array.from({ length: FILES }, (_, i) => `/bench/${tag}/f${String(i).padStart(5, '0')}.bin`);
  };
  const picked = pathsOf('picked');
  const dropped = pathsOf('dropped');
  if (!REAL) await page.evaluate((all) => window.__tessoraFakeCore.addTree(Object.fromEntries(all.map((p) => [p, 2048]))), [...picked, ...dropped]);

  await page.evaluate(() => {
    window.__benchLong = [];
    window.__benchSaves = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__benchLong.push([e.startTime, e.duration]);
    }).observe({ type: 'longtask', buffered: false });
    // The spans of the lists' store writes, told apart below.
    const shell = window.__tessoraFake ?? window.__tessoraBridge;
    const call = shell.call.bind(shell);
    shell.call = (name, request) => {
      if (name !== 'shell.store.set') return call(name, request);
      const t = performance.now();
      const answer = call(name, request);
      Promise.resolve(answer).finally(() => window.__benchSaves.push([t, performance.now() - t]));
      return answer;
    };
  });
  const coreTasks = async () => {
    if (!REAL) return page.evaluate(() => window.__tessoraFakeCore.tasks.size);
    const s = await bridge.call('get_system_status');
    return s.activeTasks + s.pendingTasks + s.completedTasks + s.failedTasks;
  };
  const rowsListed = () =>
    page.evaluate(() => {
      const inner = document.querySelector('[data-testid="upload-table"] > div:nth-child(2)');
      return inner ? Math.round(parseFloat(inner.style.height) / 56) : 0;
    });
  const longestSince = (from) =>
    page.evaluate((t0) => {
      const mine = window.__benchLong.filter(([s]) => s >= t0);
      const overlaps = ([s, d]) => window.__benchSaves.some(([t, e]) => t < s + d && t + e > s);
      const other = mine.filter((x) => !overlaps(x)).map(([, d]) => d);
      const writes = mine.filter(overlaps).map(([, d]) => d);
      return { all: Math.max(0, ...mine.map(([, d]) => d)), other: Math.max(0, ...other), writes: Math.max(0, ...writes), saves: window.__benchSaves.filter(([t]) => t >= t0).length };
    }, from);
  const storedRows = async () => {
    if (REAL) {
      // Written at most every 5 s.
      await new Promise((r) => setTimeout(r, 6000));
      return storedListsIn(home);
    }
    return page.evaluate(async () => {
      await new Promise((r) => setTimeout(r, 6000));
      const value = window.__tessoraFake.file('persist-0.json').persist;
      const state = typeof value === 'string' ? JSON.parse(value) : value;
      return state?.state ?? state;
    });
  };
  const listed = async (label, paths, before) => {
    const lists = await storedRows();
    const wanted = new Set(paths);
    const mine = (lists?.uploadTasks ?? []).filter((r) => wanted.has(r.path));
    const errors = new Set((lists?.uploadError ?? []).map((e) => e.id));
    check(`${label}: rows stored`, mine.length === paths.length, `${mine.length} of ${paths.length}`);
    check(`${label}: rows in error`, mine.filter((r) => errors.has(r.id)).length === 0, String(mine.filter((r) => errors.has(r.id)).length));
    check(`${label}: rows without their extension`, mine.every((r) => r.extension === 'bin'), String(mine.filter((r) => r.extension !== 'bin').length));
    check(`${label}: rows with a task`, mine.every((r) => r.taskId), `${mine.filter((r) => r.taskId).length} of ${paths.length}`);
    check(`${label}: tasks in the core`, (await coreTasks()) - before >= paths.length, `${(await coreTasks()) - before} of ${paths.length}`);
  };

  const profile = PROFILE ? profiler(context, page) : undefined;

  // pick
  await page.getByRole('link', { name: 'Transfer tasks' }).click();
  if (PROFILE) await profile.start();
  await page.evaluate((answer) => (window.__tessoraFake ? window.__tessoraFakeCore : window.__tessoraBridge).dialogAnswers.push(answer), picked);
  await page.getByTestId('upload-menu').click();
  const t0 = await page.evaluate(() => performance.now());
  const clicked = Date.now();
  await page.getByTestId('upload-file').click();
  await page.getByTestId('upload-table').getByTestId('transfer-row').first().waitFor({ timeout: 120000 });
  report('pick: first row shown after the click', Date.now() - clicked, 'ms', GOALS.rowsShownMs);
  await until('every row listed', async () => (await rowsListed()) >= FILES);
  report('pick: every row listed after the click', Date.now() - clicked, 'ms', GOALS.rowsShownMs);
  await until('every task created', async () => (await coreTasks()) >= FILES);
  report('pick: every task created after the click', (Date.now() - clicked) / 1000, 's');
  if (PROFILE) {
    await profile.stop('pick');
    profile.print();
  }
  if (PROFILE) console.log('  long tasks (ms after the click, duration):', JSON.stringify(await page.evaluate((from) => window.__benchLong.filter(([s]) => s >= from).map(([s, d]) => [Math.round(s - from), Math.round(d)]), t0)));
  let long = await longestSince(t0);
  report('pick: longest main-thread task but the store writes', long.other, 'ms', GOALS.longestTaskMs);
  report('pick: longest main-thread task', long.all, 'ms');
  report(`pick: longest task holding one of ${long.saves} store writes`, long.writes, 'ms');
  await listed('pick', picked, 0);
  await page.screenshot({ path: join(work, 'pick.png') });

  // drop, on the library page
  const before = await coreTasks();
  await page.getByRole('link', { name: 'All assets' }).click();
  await page.waitForURL(`${site.base}/material`);
  // The frame listens to drops on the library page once it is shown.
  await page.getByTestId('asset-card').first().waitFor();
  const t1 = await page.evaluate(() => performance.now());
  const droppedAt = Date.now();
  await page.evaluate((paths) => window.__tessoraIpc.emit('window://drag-drop', { paths, position: { x: 300, y: 300 } }), dropped);
  // The library page shows no rows: the launcher's mark after each batch of rows listed tells.
  const listedMarks = () =>
    page.evaluate((from) => performance.getEntriesByName('upload-files-listed').filter((m) => m.startTime >= from).map((m) => [m.startTime - from, m.detail.listed, m.detail.of]), t1);
  const marks = await until('every dropped row listed', async () => {
    const all = await listedMarks();
    return all.some(([, listed, of]) => listed === of && of === FILES) && all;
  });
  report('drop: first rows listed after the drop', marks[0][0], 'ms', GOALS.rowsShownMs);
  report('drop: every row listed after the drop', marks.find(([, listed]) => listed === FILES)[0], 'ms', GOALS.rowsShownMs);
  await until('every dropped task created', async () => (await coreTasks()) - before >= FILES);
  report('drop: every task created after the drop', (Date.now() - droppedAt) / 1000, 's');
  long = await longestSince(t1);
  report('drop: longest main-thread task but the store writes', long.other, 'ms', GOALS.longestTaskMs);
  report('drop: longest main-thread task', long.all, 'ms');
  report(`drop: longest task holding one of ${long.saves} store writes`, long.writes, 'ms');
  await listed('drop', dropped, before);
  await context.close();
} finally {
  await shutDown(work, ...parts);
}
console.log(failed ? 'some goals missed' : 'every goal met');
process.exit(failed ? 1 : 0);
