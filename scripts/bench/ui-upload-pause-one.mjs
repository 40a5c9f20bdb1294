#!/usr/bin/env node
// Pause of one 300 MiB upload end to end: the interface built for the test bridge in Debian's headless
// chromium, tessora-bridge (the real core), moto behind the fault proxy (which delays every part request by
// 3 s, a slow store, so parts are in flight at the click) and the fake service. Once the row shows progress,
// "Pause all" is clicked; printed: the time until the row reads Paused, timed inside the page from the click's
// event. (When the task's slot is free again is measured by the end-to-end test of a paused stalled upload.)
// Usage: node scripts/bench/ui-upload-pause-one.mjs [build/release] [--mib N]
// Needs build/release/tessora-bridge, moto_server and node.
import { randomUUID } from 'node:crypto';
import { closeSync, mkdirSync, mkdtempSync, openSync, writeSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { launchChromium, repoRoot, serveUi, shutDown, signIn } from '../../ui/e2e/support.mjs';
import { post, startBenchBridge, startStore, until } from './realCore.mjs';

const args = process.argv.slice(2);
const buildDir = resolve(args.find((a) => !a.startsWith('--')) ?? 'build/release');
const mibAt = args.indexOf('--mib');
const MIB = mibAt >= 0 ? Number(args[mibAt + 1]) : 300;

const require = createRequire(import.meta.url);
const { USER } = require(resolve(repoRoot, 'tests/peers/fake-service/lib/data.js'));
const TOKEN = randomUUID();

const work = mkdtempSync(join(tmpdir(), 'tessora-bench-pause-one-'));
const home = join(work, 'home');
mkdirSync(home);
const { moto, proxy, service, serviceBase } = await startStore(work);
const bridge = await startBenchBridge({ buildDir, home, token: TOKEN, serviceBase, proxy });
const site = await serveUi(join(work, 'dist'), 'test-bridge', { VITE_API_BASE_URL: serviceBase, VITE_WEB_BASE_URL: serviceBase });
const browser = await launchChromium();
try {
  const file = join(work, 'big.bin');
  const fd = openSync(file, 'w');
  const block = Buffer.alloc(1 << 20);
  for (let i = 0; i < MIB; i += 1) {
    block.writeUInt32LE(i, 0);
    writeSync(fd, block);
  }
  closeSync(fd);
  await proxy.rules([{ method: 'PUT', query: { partNumber: true }, action: 'delay', delayMs: 3000 }]);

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
  await page.evaluate((answer) => window.__tessoraBridge.dialogAnswers.push(answer), [file]);
  await page.getByTestId('upload-menu').click();
  await page.getByTestId('upload-file').click();
  await until('the upload running', async () => ((await bridge.call('get_system_status')).activeTasks ?? 0) === 1);
  const inFlight = async () => (await proxy.log()).filter((r) => r.method === 'PUT' && r.query.partNumber && r.end === undefined).length;
  await until('parts in flight', async () => (await inFlight()) > 0);

  await page.evaluate(() => {
    window.__benchPause = {};
    document.querySelector('[data-testid="pause-all"]').addEventListener(
      'click',
      (event) => {
        window.__benchPause.clicked = event.timeStamp;
        const look = () => {
          const shown = [...document.querySelectorAll('[data-testid="upload-table"] [data-testid="transfer-row"] [data-testid="status-cell"]')];
          if (shown.length > 0 && shown.every((c) => c.getAttribute('data-status') === 'paused')) window.__benchPause.rows = performance.now();
          else requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      },
      { capture: true, once: true },
    );
  });
  const partsAtClick = await inFlight();
  await page.getByTestId('pause-all').click();
  await until('the task paused in the core', async () => ((await bridge.call('get_system_status')).activeTasks ?? 0) === 0, 60000, 10);
  const timing = await until('the row paused', () => page.evaluate(() => (window.__benchPause.rows ? window.__benchPause : undefined)), 60000);
  console.log(`${MIB} MiB upload, ${partsAtClick} part requests in flight at the click (each held 3 s by the store)`);
  console.log(`page: the row reads Paused ${Math.round(timing.rows - timing.clicked)} ms after the click`);
  await context.close();
} finally {
  await shutDown(work, browser, site, bridge, service, proxy, moto);
}
