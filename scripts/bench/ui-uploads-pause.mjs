#!/usr/bin/env node
// "Pause all" of 5,000 upload rows end to end: the interface built for the test bridge in Debian's
// headless chromium, tessora-bridge (the real core), moto behind the fault proxy (which holds every
// upload, so the tasks stay uploading or waiting) and the fake service. 5,000 files are chosen in the
// file dialog; once every row is listed and every task exists, "Pause all" is clicked and the time until
// the core holds every task Paused and every shown row reads Paused is measured.
// Usage: node scripts/bench/ui-uploads-pause.mjs [build/release] [--files N]
// Needs build/release/tessora-bridge, moto_server and node; exits 1 when the goal is missed.
import { randomUUID } from 'node:crypto';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { launchChromium, repoRoot, serveUi, shutDown, signIn } from '../../ui/e2e/support.mjs';
import { benchArgs, post, startBenchBridge, startStore, until as untilFor, writeSmallFiles } from './realCore.mjs';

const { files: FILES, buildDir } = benchArgs(5000);
const GOAL_MS = 1000;

const require = createRequire(import.meta.url);
const { USER } = require(resolve(repoRoot, 'tests/peers/fake-service/lib/data.js'));
const TOKEN = randomUUID();
const until = (what, check, ms = 900000) => untilFor(what, check, ms);

const work = mkdtempSync(join(tmpdir(), 'tessora-bench-pause-'));
const home = join(work, 'home');
mkdirSync(home);
const { moto, proxy, service, serviceBase } = await startStore(work);
const bridge = await startBenchBridge({ buildDir, home, token: TOKEN, serviceBase, proxy });
const site = await serveUi(join(work, 'dist'), 'test-bridge', { VITE_API_BASE_URL: serviceBase, VITE_WEB_BASE_URL: serviceBase });
const browser = await launchChromium();
let ok = false;
try {
  const paths = writeSmallFiles(join(work, 'files'), FILES);
  await proxy.rules([{ method: 'PUT', action: 'delay', delayMs: 900000 }]);

  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript((s) => sessionStorage.setItem('tessora-test-bridge', JSON.stringify(s)), { base: bridge.base, token: TOKEN });
  const page = await context.newPage();
  await signIn(page, site.base, {
    bridge: true,
    onLink: (link) => {
      const n = Number(/code(\d+)/.exec(link)[1]);
      return post(`${serviceBase}/__control/sts`, { expect: { userId: USER.userId, token: `token-${USER.userId}-${n}` } });
    },
  });
  await page.getByRole('link', { name: 'Transfer tasks' }).click();
  // Chosen 500 at a time: every file of one choice is read at once, and the test bridge
  // failed part of 5,000 requests arriving together here (those files were silently not listed).
  const chosen = Date.now();
  const created = () => page.evaluate(() => window.__tessoraBridge.callsOf('create_upload_task').length);
  for (let i = 0; i < FILES; i += 500) {
    await page.evaluate((answer) => window.__tessoraBridge.dialogAnswers.push(answer), paths.slice(i, i + 500));
    await page.getByTestId('upload-menu').click();
    await page.getByTestId('upload-file').click();
    await until('the tasks of this choice', async () => (await created()) >= Math.min(FILES, i + 500));
  }
  await until('every task created', async () => (await bridge.call('get_system_status')).pendingTasks + (await bridge.call('get_system_status')).activeTasks >= FILES);
  console.log(`${FILES} rows and tasks created in ${((Date.now() - chosen) / 1000).toFixed(1)} s`);
  const rows = page.getByTestId('upload-table').getByTestId('transfer-row');
  await rows.first().waitFor();

  // The rows are timed inside the page: from the click's event to the first frame in which every shown
  // row reads Paused (the bench's own round trips to the page and the core do not lengthen it).
  await page.evaluate(() => {
    const cells = () => [...document.querySelectorAll('[data-testid="upload-table"] [data-testid="transfer-row"] [data-testid="status-cell"]')];
    window.__benchPause = {};
    document.querySelector('[data-testid="pause-all"]').addEventListener(
      'click',
      (event) => {
        window.__benchPause.clicked = event.timeStamp;
        const look = () => {
          const shown = cells().map((c) => c.getAttribute('data-status'));
          if (shown.length > 0 && shown.every((s) => s === 'paused')) window.__benchPause.rows = performance.now();
          else requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      },
      { capture: true, once: true },
    );
  });
  const statuses = () => rows.locator('[data-testid="status-cell"]').evaluateAll((cells) => cells.map((c) => c.getAttribute('data-status')));
  await page.getByTestId('pause-all').click();
  const clicked = Date.now();
  const coreAt = await until('every task paused in the core', async () => {
    const status = await bridge.call('get_system_status');
    return (status.activeTasks ?? 0) + (status.pendingTasks ?? 0) === 0 ? Date.now() : undefined;
  }, 60000);
  const timing = await until('every shown row paused', () => page.evaluate(() => (window.__benchPause.rows ? window.__benchPause : undefined)), 60000);
  const shownAfter = Math.round(timing.rows - timing.clicked);
  console.log(`core: every task Paused ${coreAt - clicked} ms after the click (polled every 50 ms)`);
  console.log(`page: every shown row Paused ${shownAfter} ms after the click   goal <= ${GOAL_MS} ms  ${shownAfter <= GOAL_MS ? 'ok' : 'MISSED'}`);
  // Rows scrolled into view later read Paused at once too.
  await page.getByTestId('upload-table').evaluate((el) => el.scrollTo(0, el.scrollHeight / 2));
  await page.waitForTimeout(300);
  const middle = await statuses();
  console.log(`page: rows scrolled into view: ${middle.filter((s) => s === 'paused').length} of ${middle.length} Paused`);
  ok = shownAfter <= GOAL_MS && middle.every((s) => s === 'paused');
  await context.close();
} finally {
  await shutDown(work, browser, site, bridge, service, proxy, moto);
}
process.exit(ok ? 0 : 1);
