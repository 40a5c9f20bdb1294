#!/usr/bin/env node
// Screenshots of one large upload through the interface and the real core (tessora-bridge, moto behind the
// fault proxy, the fake service): the transfer page at 1024x670 one second and ten seconds after the row
// first reads uploading, and while the store completes the upload (the proxy delays each part by 1 s and
// the completion's answer by 8 s). Prints the header and the row's text at each moment.
// Usage: node scripts/bench/ui-large-file-shots.mjs [build/release] [--mib N] [--lang en|zh] [--out DIR]
// Needs build/release/tessora-bridge, moto_server and node.
import { randomUUID } from 'node:crypto';
import { closeSync, mkdirSync, mkdtempSync, openSync, writeSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { launchChromium, repoRoot, serveUi, shutDown, signIn } from '../../ui/e2e/support.mjs';
import { post, startBenchBridge, startStore, until } from './realCore.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => (args.indexOf(name) >= 0 ? args[args.indexOf(name) + 1] : fallback);
const buildDir = resolve(args.find((a, i) => !a.startsWith('--') && !args[i - 1]?.startsWith('--')) ?? 'build/release');
const MIB = Number(option('--mib', 160));
const lang = option('--lang', 'en');
const out = resolve(option('--out', '/tmp'));
mkdirSync(out, { recursive: true });

const require = createRequire(import.meta.url);
const { USER } = require(resolve(repoRoot, 'tests/peers/fake-service/lib/data.js'));
const TOKEN = randomUUID();

const work = mkdtempSync(join(tmpdir(), 'tessora-bench-large-shots-'));
const home = join(work, 'home');
mkdirSync(home);
const { moto, proxy, service, serviceBase } = await startStore(work);
const bridge = await startBenchBridge({ buildDir, home, token: TOKEN, serviceBase, proxy });
const site = await serveUi(join(work, 'dist'), 'test-bridge', { VITE_API_BASE_URL: serviceBase, VITE_WEB_BASE_URL: serviceBase });
const browser = await launchChromium();
try {
  const file = join(work, 'large-video.mov');
  const fd = openSync(file, 'w');
  const block = Buffer.alloc(1 << 20);
  for (let i = 0; i < MIB; i += 1) {
    block.writeUInt32LE(i, 0);
    writeSync(fd, block);
  }
  closeSync(fd);
  await proxy.rules([
    { method: 'PUT', query: { partNumber: true }, action: 'delay', delayMs: 1000 },
    { method: 'POST', query: { uploadId: true }, action: 'delay', delayMs: 8000, reply: true },
  ]);
  const context = await browser.newContext({ viewport: { width: 1024, height: 670 } });
  await context.addInitScript((s) => sessionStorage.setItem('tessora-test-bridge', JSON.stringify(s)), { base: bridge.base, token: TOKEN });
  const page = await context.newPage();
  await signIn(page, site.base, {
    bridge: true,
    onLink: (link) => {
      const n = Number(/code(\d+)/.exec(link)[1]);
      return post(`${serviceBase}/__control/sts`, { expect: { userId: USER.userId, token: `token-${USER.userId}-${n}` } });
    },
  });
  if (lang === 'zh') {
    await page.getByTestId('account-trigger').click();
    await page.getByText('Language').click();
    await page.getByRole('button', { name: '简体中文' }).click();
  }
  await page.goto(`${site.base}/transmission`);
  await page.evaluate((answer) => window.__tessoraBridge.dialogAnswers.push(answer), [file]);
  await page.getByTestId('upload-menu').click();
  await page.getByTestId('upload-file').click();
  const cell = page.getByTestId('upload-table').getByTestId('status-cell').first();
  await until('the row uploading', async () => (await cell.getAttribute('data-status')) === 'uploading');
  const started = Date.now();
  const shot = async (name) => {
    await page.mouse.move(5, 660);
    await page.screenshot({ path: join(out, `large-${name}-${lang}.png`) });
    const header = (await page.locator('.transfer-progress').textContent().catch(() => '')) ?? '';
    const row = (await page.getByTestId('upload-table').getByTestId('transfer-row').first().textContent()) ?? '';
    const task = (await bridge.call('get_all_tasks'))[0];
    console.log(`${name}: header "${header.trim()}" row "${row.trim()}" core ${task?.progress?.percentage?.toFixed(1)} % ${task?.progress?.speed} B/s`);
  };
  await until('1 s', async () => Date.now() - started >= 1000, 60000, 20);
  await shot('1s');
  await until('10 s', async () => Date.now() - started >= 10000, 60000, 20);
  await shot('10s');
  const completion = async () => (await proxy.log()).find((r) => r.method === 'POST' && r.query.uploadId && r.end === undefined);
  const at = await until('the completion under way', completion, 600000, 50);
  await until('2 s into the completion', async () => Date.now() - at.start >= 2000, 60000, 20);
  await shot('completing');
  await context.close();
} finally {
  await shutDown(work, browser, site, bridge, service, proxy, moto);
}
