#!/usr/bin/env node
// The interface's own cost of a 20,000-file upload folder, in Debian's headless chromium with the in-page
// fake bridge (its core stand-in keeps tasks in memory) against the project's fake service:
//   pick: the folder chosen in the dialog until its row is listed; the longest main-thread task from the
//         click until every task is created;
//   poll: with the folder row shown, main-thread time per poll tick (Chromium's TaskDuration over the
//         window, divided by the ticks) and bridge bytes per tick (request and answer of the poll), at 0,
//         10,000 and 19,999 files finished.
// Usage: node scripts/bench/ui-uploads.mjs [--files N] [--window-s S] [--profile [--profile-at N]] [--pick-only]
//        node scripts/bench/ui-uploads.mjs --shots-only [--locale zh-CN]   (screenshots only, see below)
// With --shots (or --shots-only) the upload tab is shot at 1024x670 with the folder running, at the top
// level and opened, into ui/test-output/uploads/upload-tab-20000-<locale>-*.png.
// Prints one line per figure and the goals; exits 1 when a goal is missed.
import { mkdirSync, mkdtempSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { launchChromiumProfile, serveUi, shutDown, signIn, uiDir } from '../../ui/e2e/support.mjs';
import { until as untilFor } from './realCore.mjs';

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const FILES = opt('--files', 20000);
const WINDOW_S = opt('--window-s', 8);
// --profile: the functions with the most main-thread time (self) during the pick and the first poll window.
const PROFILE = args.includes('--profile');
// --profile-at N: profile the poll window at N finished instead (0, files / 2 or files - 1).
const PROFILE_AT = opt('--profile-at', 0);
const SHOTS_ONLY = args.includes('--shots-only');
// --pick-only: ends after the pick figures (the poll phases register every file and take minutes).
const PICK_ONLY = args.includes('--pick-only');
const SHOTS = SHOTS_ONLY || args.includes('--shots');
const LOCALE = args.includes('--locale') ? args[args.indexOf('--locale') + 1] : 'en-US';
const GOALS = { rowsShownMs: 2000, longestTaskMs: 100, tickMs: 20, tickBytes: 200 * 1024 };

const require = createRequire(import.meta.url);
const fakeService = require(resolve(uiDir, '../tests/peers/fake-service/server.js'));

const until = (what, check, ms = 600000) => untilFor(what, check, ms, 100);

const work = mkdtempSync(join(tmpdir(), 'tessora-bench-ui-uploads-'));
const service = await fakeService.start({ port: 0 });
const base = `http://127.0.0.1:${service.port}`;
const site = await serveUi(join(work, 'dist'), 'fake-bridge', { VITE_API_BASE_URL: base, VITE_WEB_BASE_URL: base });
const context = await launchChromiumProfile(join(work, 'profile'));
const results = [];
let failed = false;
const report = (name, value, unit, goal) => {
  const ok = goal === undefined || value <= goal;
  if (!ok) failed = true;
  const line = `${name.padEnd(48)} ${value.toFixed(unit === 'KB' ? 1 : 1).padStart(9)} ${unit}${goal === undefined ? '' : `   goal <= ${goal} ${unit}  ${ok ? 'ok' : 'MISSED'}`}`;
  results.push(line);
  console.log(line);
};

try {
  const page = await context.newPage();
  await page.addInitScript((locale) => sessionStorage.setItem('tessora-fake-bridge-options', JSON.stringify({ locale, persistCore: false })), LOCALE);
  await signIn(page, site.base);
  await page.getByText(LOCALE.startsWith('zh') ? '个人空间' : 'Personal Space').click();
  await page.waitForURL(`${site.base}/material`);
  await page.getByRole('link', { name: LOCALE.startsWith('zh') ? '传输任务' : 'Transfer tasks' }).click();
  await page.evaluate((n) => {
    const tree = {};
    for (let i = 0; i < n; i += 1) tree[`/bench/Big/file-${String(i).padStart(5, '0')}.bin`] = 1000 + i;
    window.__tessoraFakeCore.addTree(tree);
    window.__tessoraFakeCore.dialogAnswers.push(['/bench/Big']);
    // Long tasks, and the spans of the lists' store writes (the whole lists every 5 s; the fake bridge
    // clones the value twice, where the real one encodes it once as JSON): told apart below.
    window.__benchLong = [];
    window.__benchSaves = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__benchLong.push([e.startTime, e.duration]);
    }).observe({ type: 'longtask', buffered: false });
    const shell = window.__tessoraFake;
    const call = shell.call.bind(shell);
    shell.call = (name, request) => {
      if (name !== 'shell.store.set') return call(name, request);
      const t = performance.now();
      const answer = call(name, request);
      window.__benchSaves.push([t, performance.now() - t]);
      return answer;
    };
  }, FILES);

  // pick
  const cdp = await context.newCDPSession(page);
  const printProfile = async () => {
    const { profile } = await cdp.send('Profiler.stop');
    const self = new Map();
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    profile.samples.forEach((id, i) => {
      const n = byId.get(id);
      const key = `${n.callFrame.functionName || '(anonymous)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}:${n.callFrame.columnNumber}`;
      self.set(key, (self.get(key) ?? 0) + (profile.timeDeltas[i] ?? 0) / 1000);
    });
    for (const [k, v] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`  ${v.toFixed(1).padStart(8)} ms  ${k}`);
    // Each stretch of 100 ms or more without an idle or native sample (a long task, roughly): the functions on
    // the stack for most of it (inclusive time).
    const parent = new Map();
    for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
    const nameOf = (n) => `${n.callFrame.functionName || '(anonymous)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}`;
    let stretch = [];
    const flush = () => {
      const ms = stretch.reduce((t, [, d]) => t + d, 0);
      if (ms >= 100) {
        const inclusive = new Map();
        for (const [id, d] of stretch) {
          const seen = new Set();
          for (let at = id; at !== undefined; at = parent.get(at)) {
            const key = nameOf(byId.get(at));
            if (seen.has(key)) continue;
            seen.add(key);
            inclusive.set(key, (inclusive.get(key) ?? 0) + d);
          }
        }
        console.log(`  stretch of ${ms.toFixed(0)} ms:`);
        for (const [k, v] of [...inclusive].sort((a, b) => b[1] - a[1]).slice(0, 30)) console.log(`    ${v.toFixed(1).padStart(8)} ms  ${k}`);
      }
      stretch = [];
    };
    profile.samples.forEach((id, i) => {
      const n = byId.get(id);
      if (n.callFrame.functionName === '(idle)' || n.callFrame.functionName === '(program)') flush();
      else stretch.push([id, (profile.timeDeltas[i + 1] ?? 0) / 1000]);
    });
    flush();
  };
  if (PROFILE) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.start');
  }
  await page.getByTestId('upload-menu').click();
  const clicked = Date.now();
  await page.getByTestId('upload-folder').click();
  await page.getByTestId('upload-table').getByTestId('transfer-row').filter({ hasText: 'Big' }).waitFor({ timeout: 120000 });
  report('pick: rows shown after the click', Date.now() - clicked, 'ms', GOALS.rowsShownMs);
  await until('every task created', () => page.evaluate((n) => window.__tessoraFakeCore.tasks.size >= n, FILES));
  report('pick: every task created after the click', (Date.now() - clicked) / 1000, 's');
  if (PROFILE) await printProfile();
  if (SHOTS) {
    const dir = join(uiDir, 'test-output', 'uploads');
    mkdirSync(dir, { recursive: true });
    await page.setViewportSize({ width: 1024, height: 670 });
    await page.evaluate(() => {
      const tasks = [...window.__tessoraFakeCore.tasks.values()].sort((a, b) => a.file_path.localeCompare(b.file_path));
      for (const t of tasks.slice(0, 7000)) window.__tessoraFakeCore.complete(t.id, { events: false });
      for (const [i, t] of tasks.slice(7000, 7003).entries()) window.__tessoraFakeCore.step(t.id, 20 + 30 * i);
      window.__tessoraFakeCore.emitStatus();
    });
    await page.waitForTimeout(2500);
    const tag = LOCALE.slice(0, 2);
    await page.screenshot({ path: join(dir, `upload-tab-20000-${tag}-top.png`) });
    await page.getByTestId('upload-table').locator('.name-cell').first().click();
    await page.getByTestId('upload-table').getByTestId('transfer-row').nth(5).waitFor();
    await page.getByTestId('upload-table').evaluate((el) => el.scrollTo(0, 7000 * 56 - 100));
    await page.waitForTimeout(1500);
    await page.screenshot({ path: join(dir, `upload-tab-20000-${tag}-opened.png`) });
    // The same in Chinese.
    await page.getByTestId('account-trigger').click();
    await page.getByText('Language').click();
    await page.getByRole('button', { name: '简体中文' }).click();
    await page.getByTestId('tab-upload').filter({ hasText: '上传中' }).waitFor().catch(() => {});
    await page.mouse.move(5, 660);
    await page.waitForTimeout(1000);
    await page.screenshot({ path: join(dir, 'upload-tab-20000-zh-opened.png') });
    await page.getByTestId('transfer-back').click();
    await page.waitForTimeout(1000);
    await page.screenshot({ path: join(dir, 'upload-tab-20000-zh-top.png') });
    if (SHOTS_ONLY) {
      await shutDown(work, context, site, service);
      process.exit(0);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  }
  const long = await page.evaluate(() => {
    const overlaps = ([s, d]) => window.__benchSaves.some(([t, e]) => t < s + d && t + e > s);
    const other = window.__benchLong.filter((x) => !overlaps(x)).map(([, d]) => d);
    const saves = window.__benchLong.filter(overlaps).map(([, d]) => d);
    return { other: Math.max(0, ...other), saves: Math.max(0, ...saves), save: Math.max(0, ...window.__benchSaves.map(([, d]) => d)) };
  });
  report('pick: longest main-thread task but the store writes', long.other, 'ms', GOALS.longestTaskMs);
  // The browser reports tasks of 50 ms and more only.
  if (long.other === 0) console.log('  (no task of 50 ms or more besides the store writes)');
  report('pick: longest task holding a store write (fake bridge)', long.saves, 'ms');
  report('pick: longest store write itself (fake bridge)', long.save, 'ms');
  if (PROFILE) console.log('  long tasks (start ms, duration ms):', JSON.stringify(await page.evaluate(() => window.__benchLong.map(([s, d]) => [Math.round(s), Math.round(d)]))));
  if (PICK_ONLY) {
    await shutDown(work, context, site, service);
    console.log(failed ? 'some goals missed' : 'every goal met');
    process.exit(failed ? 1 : 0);
  }

  // poll
  await cdp.send('Performance.enable');
  const taskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  const measure = async (finished) => {
    const startCalls = await page.evaluate(() => {
      performance.clearMeasures('upload-poll-tick');
      return window.__tessoraFake.calls.length;
    });
    const before = await taskSeconds();
    if (PROFILE && finished === PROFILE_AT) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.start');
    }
    await new Promise((r) => setTimeout(r, WINDOW_S * 1000));
    const busy = (await taskSeconds()) - before;
    if (PROFILE && finished === PROFILE_AT) await printProfile();
    const { ticks, bytes } = await page.evaluate((from) => {
      const polls = window.__tessoraFake.calls.slice(from).filter((c) => c.name === 'get_tasks_batch');
      let total = 0;
      for (const c of polls) {
        const ids = c.args.taskIds ?? [];
        const answer = ids.map((id) => window.__tessoraFakeCore.task(id)).filter(Boolean);
        total += JSON.stringify(c.args).length + JSON.stringify(answer).length;
      }
      return { ticks: polls.length, bytes: total };
    }, startCalls);
    const own = await page.evaluate(() => performance.getEntriesByName('upload-poll-tick').map((e) => e.duration));
    const worst = own.length > 0 ? Math.max(...own) : 0;
    report(`poll at ${finished} finished: page time of a tick, worst of ${own.length}`, worst, 'ms', GOALS.tickMs);
    report(`poll at ${finished} finished: whole page's main thread per tick`, ticks > 0 ? (busy * 1000) / ticks : busy * 1000, 'ms');
    report(`poll at ${finished} finished: bridge bytes per tick`, ticks > 0 ? bytes / ticks / 1024 : 0, 'KB', GOALS.tickBytes / 1024);
  };
  await measure(0);
  const registered = async () => (await (await fetch(`${base}/__control/log`)).json()).filter((e) => e.path === '/velkor-material/upload-batch').length;
  for (const target of [Math.floor(FILES / 2), FILES - 1]) {
    // Completions arrive in steps of 250, each once the page has registered the step before.
    for (;;) {
      const done = await page.evaluate(() => [...window.__tessoraFakeCore.tasks.values()].filter((t) => t.status === 'Completed').length);
      if (done >= target) break;
      await page.evaluate(
        ({ from, to }) => {
          const tasks = [...window.__tessoraFakeCore.tasks.values()].sort((a, b) => a.file_path.localeCompare(b.file_path));
          for (const t of tasks.slice(from, to)) window.__tessoraFakeCore.complete(t.id);
        },
        { from: done, to: Math.min(target, done + 250) },
      );
      await until('the step registered', async () => (await registered()) >= Math.min(target, done + 250));
    }
    await until(`${target} registrations`, async () => (await registered()) >= target);
    await measure(target);
  }
  await page.screenshot({ path: join(work, 'bench.png') });
} finally {
  await shutDown(work, context, site, service);
}
console.log(failed ? 'some goals missed' : 'every goal met');
process.exit(failed ? 1 : 0);
