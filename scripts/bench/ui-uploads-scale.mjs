#!/usr/bin/env node
// Uploads at the sizes of a large library, end to end on one page: the interface built for the test bridge
// in Debian's headless chromium, tessora-bridge (the real core), moto behind the fault proxy and the fake
// service. Three cases, one after the other; for each the main-thread tasks of 50 ms or more (count and
// longest) over its span:
//   folder:  a folder of small files (20,000 of 2 KiB, nested) picked in the folder dialog and uploaded at
//            the core's pace; the span runs from the click until the folder's finished record (the row
//            leaves the list once every file is completed and registered); files per second; a line per
//            tenth of the files done;
//   select:  10,000 single files chosen in the file dialog while the fault proxy holds every upload, then
//            "select all" (the list's header box: until the selection bar is shown; the span runs until
//            the Cancel's click) and the selection bar's Cancel (until no row is left; the span runs until
//            the core holds none of the tasks and a store write of the lists has followed);
//   refused: a folder of 5,000 files whose cloud folder the fake service refuses to create: from the click
//            until its row reads failed and the stored lists hold every file in error.
// Usage: node scripts/bench/ui-uploads-scale.mjs [build/release] [--files N] [--rows N] [--refused N]
//          [--only folder,select,refused] [--profile] [--trace] [--profile-at N] [--gc]
// --files N alone scales the three (N, N/2, N/4) for a smoke run. --profile prints the functions with the
// most main-thread time of the select and refused spans, of a minute of the folder once half its files (or
// N, with --profile-at N) are done, and of each task of 80 ms or more (build with `build.minify` false in
// ui/vite.config.ts to read the names); --trace, for the same spans, what the browser's trace holds in each
// task of 80 ms or more; --gc (not with --trace), the garbage collections of the folder's span and the
// collector's share of each of its long tasks. TESSORA_BRIDGE names the tessora-bridge program. Exits 1
// when a goal is missed: >= 9.5 files/s, no task over 100 ms.
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { storedListsIn } from '../../ui/e2e/realPeers.mjs';
import { shutDown } from '../../ui/e2e/support.mjs';
import { collections, completionsOf, figures, longTasksOf, post, profiler, registeredWith, startUiBench, timeClick, tracer, until, writeSmallFiles, writeTree } from './realCore.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const FILES = option('--files', 20000);
const ROWS = option('--rows', Math.round(FILES / 2));
const REFUSED = option('--refused', Math.round(FILES / 4));
const PROFILE_AT = option('--profile-at', undefined);
const ONLY = args.includes('--only') ? args[args.indexOf('--only') + 1].split(',') : ['folder', 'select', 'refused'];
const PROFILE = args.includes('--profile');
const TRACE = args.includes('--trace');
const GC = args.includes('--gc') && !TRACE;
const valued = ['--files', '--rows', '--refused', '--only', '--profile-at'];
const buildDir = args.find((a, i) => !a.startsWith('--') && !valued.includes(args[i - 1])) ?? 'build/release';
const program = process.env.TESSORA_BRIDGE ? resolve(process.env.TESSORA_BRIDGE) : undefined;
const GOALS = { filesPerSecond: 9.5, longestTaskMs: 100 };
// A click returns once the page has handled it: a handler may hold the main thread for minutes.
const LONG = { timeout: 900000 };

const { report, failed } = figures();
const work = mkdtempSync(join(tmpdir(), 'tessora-bench-scale-'));
const parts = [];
try {
  const { serviceBase, proxy, home, bridge, token, browser, context, page, problems } = await startUiBench(work, { buildDir, program, parts });
  const profile = profiler(context, page);
  const trace = tracer(browser, page);
  const now = () => page.evaluate(() => performance.now());
  const statistics = () => bridge.call('get_task_status_statistics');
  // Tasks not completed: the core keeps only its 10,000 latest finished tasks (a cleanup every 5 minutes),
  // so its total drops by the folder's completed tasks while a later case waits for its own.
  const notCompleted = async () => {
    const s = await statistics();
    return s.total - s.completed;
  };
  const table = page.getByTestId('upload-table');
  const rowOf = (name) => `[data-testid="upload-table"] [data-testid="transfer-row"]:has(.name-cell[data-name="${name}"])`;
  /** The long tasks of a span (page times): their count and the longest, against the goal. */
  const spanFigures = async (label, from, to) => {
    const long = await longTasksOf(page, from, to);
    report(`${label}: tasks >= 50 ms`, long.length, '');
    report(`${label}: longest main-thread task`, Math.max(0, ...long.map(([, d]) => d)), 'ms', GOALS.longestTaskMs);
    if (long.length > 0) console.log(`  (ms after the span's start, duration): ${JSON.stringify(long.slice(0, 40))}${long.length > 40 ? ' ...' : ''}`);
  };
  const pickIn = async (testId, answer) => {
    await page.evaluate((a) => window.__tessoraBridge.dialogAnswers.push(a), answer);
    await page.getByTestId('upload-menu').click();
    return page.getByTestId(testId);
  };
  await page.getByRole('link', { name: 'Transfer tasks' }).click();

  if (ONLY.includes('folder')) {
    const root = join(work, 'files', 'Folder');
    writeTree(root, FILES, 2);
    // The core's statistics count only the 10,000 finished tasks it keeps: completions are counted from its events.
    const completions = completionsOf(bridge, token);
    await completions.open;
    const item = await pickIn('upload-folder', [root]);
    const gc = collections(browser, page);
    if (GC) await gc.start();
    const t0 = await now();
    const clicked = Date.now();
    await item.click(LONG);
    await page.locator(rowOf('Folder')).waitFor({ timeout: 120000 });
    let tenth = 1;
    let shownUpTo = 0;
    let profiled;
    await until(
      `${FILES} completed and registered`,
      async () => {
        const done = completions.count();
        if ((PROFILE || TRACE) && !profiled && done >= (PROFILE_AT ?? FILES / 2)) {
          const label = `a minute of the folder from ${done} files done`;
          if (PROFILE) await profile.start();
          if (TRACE) await trace.start();
          profiled = new Promise((r) => setTimeout(r, 60000)).then(async () => {
            if (PROFILE) await profile.stop(label);
            if (TRACE) await trace.stop(label);
            // Printed at once: a long folder's profile is read without waiting for its end.
            if (PROFILE) profile.print();
            if (TRACE) trace.print();
          });
        }
        while (done >= (FILES * tenth) / 10 && tenth <= 10) {
          const long = (await longTasksOf(page, t0)).map(([, d]) => d);
          const s = (Date.now() - clicked) / 1000;
          const heap = await page.evaluate(() => Math.round((performance.memory?.usedJSHeapSize ?? 0) / 1048576));
          const over = (await longTasksOf(page, t0)).filter(([at, d]) => d > 100 && at >= shownUpTo);
          shownUpTo = Date.now() - clicked;
          console.log(`  folder: ${done} completed after ${s.toFixed(0)} s (${(done / s).toFixed(2)} files/s); tasks >= 50 ms so far ${long.length}, longest ${Math.max(0, ...long)} ms; page heap ${heap} MB; over 100 ms since the last line (ms after the click, duration): ${JSON.stringify(over)}`);
          tenth += 1;
        }
        return done >= FILES && (await registeredWith(serviceBase)) >= FILES;
      },
      7200000,
      1000,
    );
    const seconds = (Date.now() - clicked) / 1000;
    completions.stop();
    await profiled;
    const t1 = await until('the folder row gone to the finished list', () => page.evaluate((s) => !document.querySelector(s) && performance.now(), rowOf('Folder')), 600000, 100);
    console.log(`folder of ${FILES} files of 2 KiB`);
    report('folder: every file completed and registered after', seconds, 's');
    report('folder: files per second', FILES / seconds, 'files/s', GOALS.filesPerSecond, true);
    report('folder: finished record after the click', (t1 - t0) / 1000, 's');
    await spanFigures('folder, the click until the finished record', t0, t1);
    if (GC) {
      const list = await gc.stop();
      const long = list.filter(([, d]) => d >= 20);
      console.log(`folder: garbage collections of 20 ms or more on the main thread: ${long.length} (of ${list.length}), the longest ${Math.round(Math.max(0, ...list.map(([, d]) => d)))} ms`);
      for (const t of gc.within(list, await longTasksOf(page, t0, t1), t0)) console.log(`  task at ${t.at} ms, ${t.ms} ms: ${t.gcMs} ms collecting (${t.names || 'none'})`);
    }
  }

  if (ONLY.includes('select')) {
    const paths = writeSmallFiles(join(work, 'rows'), ROWS);
    const before = await notCompleted();
    await proxy.rules([{ method: 'PUT', action: 'delay', delayMs: 900000 }]);
    for (let i = 0; i < ROWS; i += 1000) {
      await (await pickIn('upload-file', paths.slice(i, i + 1000))).click();
      await until('the tasks of this choice', async () => (await notCompleted()) - before >= Math.min(ROWS, i + 1000), 600000, 200);
    }
    const listed = () => page.evaluate(() => Math.round(parseFloat(document.querySelector('[data-testid="upload-table"] > div:nth-child(2)')?.style.height ?? '0') / 56));
    await until('every row listed', async () => (await listed()) >= ROWS, 120000, 200);
    await new Promise((r) => setTimeout(r, 6000));
    console.log(`${ROWS} single-file rows, every upload held`);
    if (PROFILE) await profile.start();
    const selected = await timeClick(page, () => table.locator('.transfer-head input.row-check').click(LONG), { selector: '[data-testid="transfer-selection-bar"]' });
    report('select all: selection bar shown after the click', selected.shown - selected.clicked, 'ms');
    console.log(`  the bar reads "${await page.getByTestId('transfer-selection-bar').locator('span').first().textContent()}"`);
    await new Promise((r) => setTimeout(r, 3000));
    if (PROFILE) await profile.stop('select all');
    if (PROFILE) await profile.start();
    if (TRACE) await trace.start();
    const bar = page.getByTestId('transfer-selection-bar');
    const cancelled = await timeClick(page, () => bar.getByRole('button', { name: 'Cancel' }).click(LONG), { selector: '[data-testid="upload-table"] [data-testid="transfer-row"]', gone: true }, 600000);
    const from = Date.now();
    await until('the core holds none of the tasks', async () => (await notCompleted()) <= before, 600000, 100);
    const coreEmpty = cancelled.shown - cancelled.clicked + (Date.now() - from);
    await new Promise((r) => setTimeout(r, 6000));
    const t1 = await now();
    if (PROFILE) await profile.stop('cancel of the selected rows');
    if (TRACE) await trace.stop('cancel of the selected rows');
    await spanFigures('select all, the click until the Cancel', selected.clicked, cancelled.clicked);
    report('cancel: every row gone after the click', cancelled.shown - cancelled.clicked, 'ms');
    report('cancel: the core holds none of the tasks after the click', coreEmpty, 'ms');
    await spanFigures('cancel, the click until a write after the core held none', cancelled.clicked, t1);
    await proxy.rules([]);
  }

  if (ONLY.includes('refused')) {
    const root = join(work, 'refused', 'Refused');
    writeTree(root, REFUSED, 2);
    const errorsBefore = storedListsIn(home)?.uploadError?.length ?? 0;
    await post(`${serviceBase}/__control/faults`, { method: 'POST', path: '/velkor-material/folders', times: -1, refuse: { code: '500', message: 'folder refused' } });
    const item = await pickIn('upload-folder', [root]);
    if (PROFILE) await profile.start();
    if (TRACE) await trace.start();
    const failedRow = await timeClick(page, () => item.click(LONG), { selector: `${rowOf('Refused')} [data-testid="status-cell"]`, status: 'error' }, 600000);
    await until('every file stored in error', () => (storedListsIn(home)?.uploadError?.length ?? 0) - errorsBefore >= REFUSED, 600000, 250);
    const t1 = await now();
    if (PROFILE) await profile.stop('a folder whose cloud folder is refused');
    if (TRACE) await trace.stop('a folder whose cloud folder is refused');
    console.log(`a folder of ${REFUSED} files whose cloud folder is refused`);
    report('refused: the row reads failed after the click', failedRow.shown - failedRow.clicked, 'ms');
    report('refused: every file stored in error after the click', (t1 - failedRow.clicked) / 1000, 's');
    await spanFigures('refused, the click until every file stored in error', failedRow.clicked, t1);
    await fetch(`${serviceBase}/__control/faults`, { method: 'DELETE' });
  }

  if (PROFILE) profile.print();
  if (TRACE) trace.print();
  if (problems.length) console.log(`page errors: ${problems.join('; ')}`);
  await context.close();
} finally {
  await shutDown(work, ...parts);
}
console.log(failed() ? 'some goals missed' : 'every goal met');
process.exit(failed() ? 1 : 0);
