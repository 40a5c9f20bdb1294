#!/usr/bin/env node
// A folder of small files through the interface and the real core, and the window while it uploads: the
// interface built for the test bridge in Debian's headless chromium, tessora-bridge, moto behind the fault
// proxy and the fake service. Printed:
//   pace: from the click until every file is completed in the core and registered with the service, and
//         the files per second;
//   creates: "create_upload_task" as the page sees it (request to answer, from the resource timings), the
//         page's own time between an answer and the next create, and the calls over the bridge per file;
//   window (--window): while the folder uploads, route changes library -> transfers -> library (the time
//         from the click's event until the page's content is in the frame) and the Pause of the folder row
//         (until its status reads Paused), then its Resume; each a few times;
//   cancel (--cancel): after the window steps (or once a tenth is done), the folder row's Cancel: the time
//         until the row is gone from the list and until the core holds none of its tasks; the run ends there;
//   long tasks: main-thread tasks of 50 ms or more while the folder uploads (count, longest).
// Usage: node scripts/bench/ui-folder-window.mjs [build/release] [--files N] [--kib K] [--window]
//          [--cancel] [--cpu-load] [--profile]
// TESSORA_BRIDGE names the tessora-bridge program (default: <build folder>/tessora-bridge). --cpu-load puts
// stress-ng --cpu <processors this process may use> beside everything; --profile prints the functions with
// the most main-thread time (self) during the window phase (build with `build.minify` false to read them).
// Exits 1 when a goal is missed.
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { shutDown } from '../../ui/e2e/support.mjs';
import { completionsOf, figures, longTasksOf, profiler, registeredWith, startUiBench, timeClick, until, writeTree } from './realCore.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const FILES = option('--files', 2000);
const KIB = option('--kib', 16);
const WINDOW = args.includes('--window');
const CPU_LOAD = args.includes('--cpu-load');
const PROFILE = args.includes('--profile');
const CANCEL = args.includes('--cancel');
const buildDir = args.find((a, i) => !a.startsWith('--') && !['--files', '--kib'].includes(args[i - 1])) ?? 'build/release';
const program = process.env.TESSORA_BRIDGE ? resolve(process.env.TESSORA_BRIDGE) : undefined;
// The tick allows 10 files/s; 2,000 files in 230 s is 8.7.
const GOALS = { filesPerSecond: 8.7, createP95Ms: 50, routeMs: 300, pauseMs: 1000 };

const { report, round, failed } = figures();
const quantile = (values, q) => {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const spread = (values) => `median ${round(quantile(values, 0.5))}, p95 ${round(quantile(values, 0.95))}, max ${round(Math.max(...values))}`;

const work = mkdtempSync(join(tmpdir(), 'tessora-bench-folder-'));
const parts = [];
let stress;
try {
  if (CPU_LOAD) {
    stress = spawn('stress-ng', ['--cpu', String(availableParallelism()), '--timeout', '1800s'], { stdio: 'ignore', detached: true });
  }
  const { serviceBase, bridge, token, context, page, problems } = await startUiBench(work, { buildDir, program, parts, timeCalls: true });
  const root = join(work, 'files', 'Folder');
  writeTree(root, FILES, KIB);
  const registered = () => registeredWith(serviceBase);
  // The core's statistics count only the 10,000 finished tasks it keeps: completions are counted from its events.
  const completions = completionsOf(bridge, token);
  await completions.open;
  const completed = async () => completions.count();

  await page.getByRole('link', { name: 'Transfer tasks' }).click();
  await page.evaluate((answer) => window.__tessoraBridge.dialogAnswers.push(answer), [root]);
  await page.getByTestId('upload-menu').click();
  const profile = profiler(context, page);
  const startProfile = () => profile.start();
  const stopProfile = (label) => profile.stop(label);
  // Without the window steps, the profile spans the creation of every task.
  if (PROFILE && !WINDOW && !CANCEL) await startProfile();
  const t0 = await page.evaluate(() => performance.now());
  const clicked = Date.now();
  await page.getByTestId('upload-folder').click();
  const folderRow = page.getByTestId('upload-table').getByTestId('transfer-row').filter({ has: page.locator('.name-cell[data-name="Folder"]') });
  await folderRow.waitFor({ timeout: 120000 });

  const windowFigures = { toLibrary: [], toTransfers: [], pause: [], resume: [] };
  const steps = [];
  const clicks = [];
  // Once a tenth of the files are done, while the rest upload.
  if (WINDOW || CANCEL) await until('a tenth completed', async () => (await completed()) >= FILES / 10, 600000, 500);
  // Times from the click's event until `selector` is in the frame (with `status`, one of them has it;
  // with `gone`, none is left), inside the page.
  const timed = async (label, click, selector, status, gone = false) => {
    if (PROFILE) await startProfile();
    const step = await timeClick(page, click, { selector, status, gone });
    if (PROFILE) await stopProfile(label);
    steps.push(`${Math.round(step.clicked - t0)}+${Math.round(step.shown - step.clicked)}`);
    clicks.push({ label, clicked: step.clicked, shown: step.shown });
    return step.shown - step.clicked;
  };
  const folderStatus = '[data-testid="upload-table"] [data-testid="transfer-row"]:has(.name-cell[data-name="Folder"]) [data-testid="status-cell"]';
  if (WINDOW) {
    for (let i = 0; i < 3; i += 1) {
      windowFigures.toLibrary.push(await timed('to the library', () => page.getByRole('link', { name: 'All assets' }).click(), '[data-testid="material-page"]'));
      await new Promise((r) => setTimeout(r, 1000));
      windowFigures.toTransfers.push(await timed('to the transfers', () => page.getByRole('link', { name: 'Transfer tasks' }).click(), '[data-testid="upload-table"] [data-testid="transfer-row"]'));
      await new Promise((r) => setTimeout(r, 1000));
      windowFigures.pause.push(await timed('pause', () => folderRow.getByTestId('row-pause').click(), folderStatus, 'paused'));
      await new Promise((r) => setTimeout(r, 1000));
      windowFigures.resume.push(await timed('resume', () => folderRow.getByTestId('row-resume').click(), folderStatus, 'uploading'));
      await new Promise((r) => setTimeout(r, 3000));
    }
  }
  let cancelFigures;
  if (CANCEL) {
    const rowGone = await timed('cancel', () => folderRow.getByTestId('row-cancel').click(), folderStatus, undefined, true);
    const from = Date.now();
    if (PROFILE) await startProfile();
    await until('the core holds none of the tasks', async () => (await bridge.call('get_task_status_statistics')).total === 0, 600000, 50);
    if (PROFILE) await stopProfile('from the row gone until the core held none');
    cancelFigures = { rowGone, coreEmpty: rowGone + (Date.now() - from) };
  }
  if (PROFILE) {
    if (!WINDOW && !CANCEL) {
      await until('every task created', async () => (await bridge.call('get_task_status_statistics')).total >= FILES, 600000, 500);
      await stopProfile('the click until every task was created');
    }
    profile.print();
  }

  console.log(`${FILES} files of ${KIB} KiB${CPU_LOAD ? `, beside stress-ng --cpu ${availableParallelism()}` : ''}${WINDOW ? ', with the window steps' : ''}${CANCEL ? ', cancelled' : ''}`);
  if (!CANCEL) {
    await until(`${FILES} completed and registered`, async () => (await completed()) >= FILES && (await registered()) >= FILES, 3600000, 250);
    const seconds = (Date.now() - clicked) / 1000;
    report('folder: every file completed and registered after', seconds, 's');
    report('folder: files per second', FILES / seconds, 'files/s', GOALS.filesPerSecond, true);
  }

  const timings = await page.evaluate((from) => window.__tessoraBridge.timings.filter((c) => c.start >= from), t0);
  const creates = timings.filter((c) => c.name === 'create_upload_task').sort((a, b) => a.start - b.start);
  const answers = creates.map((c) => c.end - c.start);
  const gaps = creates.slice(1).map((c, i) => c.start - creates[i].end);
  report('creates: count', creates.length, '');
  report('creates: first to last answer', (creates.at(-1).end - creates[0].start) / 1000, 's');
  report('creates: answer as the page sees it, p95', quantile(answers, 0.95), 'ms', GOALS.createP95Ms);
  console.log(`  answer: ${spread(answers)} ms; page between an answer and the next create: ${spread(gaps)} ms`);
  console.log(`  sum of answers ${round(answers.reduce((a, b) => a + b, 0) / 1000)} s, sum of the page's gaps ${round(gaps.reduce((a, b) => a + b, 0) / 1000)} s`);
  const byName = new Map();
  for (const c of timings) byName.set(c.name, (byName.get(c.name) ?? 0) + 1);
  console.log(`  calls over the bridge: ${[...byName].sort((a, b) => b[1] - a[1]).map(([n, k]) => `${n} ${k}`).join(', ')}`);
  const folders = (await (await fetch(`${serviceBase}/__control/log`)).json()).filter((e) => e.path === '/velkor-material/folders').length;
  console.log(`  cloud folders created: ${folders}`);

  if (WINDOW) {
    report('window: library shown after the click, worst', Math.max(...windowFigures.toLibrary), 'ms', GOALS.routeMs);
    report('window: transfers shown after the click, worst', Math.max(...windowFigures.toTransfers), 'ms', GOALS.routeMs);
    report('window: folder row reads Paused after the click, worst', Math.max(...windowFigures.pause), 'ms', GOALS.pauseMs);
    report('window: folder row reads Uploading after Resume, worst', Math.max(...windowFigures.resume), 'ms');
    for (const [k, v] of Object.entries(windowFigures)) console.log(`  ${k}: ${v.map((x) => Math.round(x)).join(', ')} ms`);
    // Where a Pause's time goes: the request leaves, its answer arrives, the row reads Paused (ms after the click).
    for (const c of clicks.filter((x) => x.label === 'pause')) {
      const call = timings.find((t) => t.name === 'batch_pause_tasks' && t.start >= c.clicked);
      if (call) console.log(`  pause: request sent +${Math.round(call.start - c.clicked)}, answered +${Math.round(call.end - c.clicked)}, row Paused +${Math.round(c.shown - c.clicked)} ms`);
    }
    const resumes = timings.filter((c) => c.name === 'batch_resume_tasks').map((c) => Math.round(c.end - c.start));
    console.log(`  batch_resume_tasks answered after: ${resumes.join(', ')} ms`);
  }
  if (CANCEL) {
    report('cancel: folder row gone from the list after the click', cancelFigures.rowGone, 'ms');
    report('cancel: the core holds none of its tasks after the click', cancelFigures.coreEmpty, 'ms');
    const at = clicks.find((c) => c.label === 'cancel').clicked;
    const after = new Map();
    for (const c of timings.filter((t) => t.start >= at)) after.set(c.name, (after.get(c.name) ?? 0) + 1);
    console.log(`  calls over the bridge after the click: ${[...after].sort((a, b) => b[1] - a[1]).map(([n, k]) => `${n} ${k}`).join(', ')}`);
  }
  const longTasks = await longTasksOf(page, t0);
  const long = longTasks.map(([, d]) => d);
  report('long tasks (>= 50 ms) while the folder uploaded', long.length, '');
  if (long.length) report('longest main-thread task', Math.max(...long), 'ms');
  if (PROFILE) console.log(`  long tasks (ms after the click, duration): ${JSON.stringify(longTasks)}\n  window steps (ms after the click + length): ${steps.join(' ')}`);
  if (problems.length) console.log(`page errors: ${problems.join('; ')}`);
  await context.close();
} finally {
  await shutDown(work, ...parts);
  if (stress) process.kill(-stress.pid, 'SIGTERM');
}
console.log(failed() ? 'some goals missed' : 'every goal met');
process.exit(failed() ? 1 : 0);
