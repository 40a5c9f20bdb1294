// The sign-in road in Debian's chromium, against the built interface served with the shell's asset
// rules and policy header, the in-page fake bridge, and the project's fake service.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startAssetServer } from './assetServer.mjs';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(import.meta.url);
const fakeService = require(resolve(uiDir, '../tests/peers/fake-service/server.js'));

// Screenshots of the sign-in page in both languages (kept after the run for a look at the glyphs).
const shots = resolve(uiDir, 'test-output/signIn');
const STORES_KEY = 'tessora-fake-bridge-stores';
const OPTIONS_KEY = 'tessora-fake-bridge-options';

let service;
let serviceBase;
let site;
let context;
let work;

async function control(route, body) {
  const reply = await fetch(`${serviceBase}/__control/${route}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body ?? {}),
  });
  return reply.json();
}

// A fresh tab (its own session storage, so its own fake store files) with violation capture.
async function openTab({ locale = 'en-US', stores } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (msg) => {
    // The policy's own 'plugin:notification' source draws a parse warning; only refusals count.
    if (/Refused to/.test(msg.text())) problems.push(msg.text());
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.addInitScript(
    ({ optionsKey, storesKey, options, stores }) => {
      sessionStorage.setItem(optionsKey, JSON.stringify(options));
      if (stores && !sessionStorage.getItem(storesKey)) sessionStorage.setItem(storesKey, JSON.stringify(stores));
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => {
        window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
      });
    },
    { optionsKey: OPTIONS_KEY, storesKey: STORES_KEY, options: { locale }, stores },
  );
  page.assertNoPolicyViolation = async () => {
    const violations = await page.evaluate(() => window.__violations);
    assert.deepEqual([...problems, ...violations], []);
  };
  return page;
}

// How many sign-in codes the fake service has exchanged so far.
const exchanges = async () =>
  (await (await fetch(`${serviceBase}/__control/log`)).json()).filter((e) => e.path === '/auth/code').length;

const storeFile = (page) => page.evaluate(() => window.__tessoraFake.file('store-oversea.json'));

const vite = (args, env = {}) =>
  execFileSync(process.execPath, [resolve(uiDir, 'node_modules/vite/bin/vite.js'), 'build', '--logLevel', 'error', ...args], {
    cwd: uiDir,
    env: { ...process.env, ...env },
    stdio: 'inherit',
  });

before(async () => {
  mkdirSync(shots, { recursive: true });
  service = await fakeService.start({ port: 0 });
  serviceBase = `http://127.0.0.1:${service.port}`;
  work = mkdtempSync(join(tmpdir(), 'tessora-ui-e2e-'));
  const out = join(work, 'dist');
  vite(['--mode', 'fake-bridge'], { TESSORA_UI_OUT: out, VITE_API_BASE_URL: serviceBase, VITE_WEB_BASE_URL: serviceBase });
  site = await startAssetServer(out);
  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
});

after(async () => {
  await context?.close();
  await site?.close();
  await service?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

describe('built entry page', () => {
  it('holds no inline script or style and loads its module script and style sheet', () => {
    // The shipped mode, built here: ui/dist may hold an older build or none.
    const shipped = join(work, 'shipped');
    vite(['--outDir', shipped]);
    const html = readFileSync(join(shipped, 'index.html'), 'utf8');
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    assert.ok(scripts.length >= 1);
    for (const [, attrs, body] of scripts) {
      assert.match(attrs, /type="module"/);
      assert.match(attrs, /src="\.\/assets\/[^"]+\.js"/);
      assert.equal(body.trim(), '');
    }
    assert.doesNotMatch(html, /<style\b/);
    assert.match(html, /<link rel="stylesheet"[^>]*href="\.\/assets\/[^"]+\.css"/);
    assert.match(html, /<div id="root"><\/div>/);
  });
});

describe('sign-in road', () => {
  it('a start without a record ends on the login page, in English and in Chinese', async () => {
    const page = await openTab({ locale: 'en-GB' });
    await page.goto(`${site.base}/`);
    await page.waitForURL(`${site.base}/login`);
    await page.getByText('Mobile/Email Login').waitFor();
    assert.equal(await page.getByText('WeChat Login').count(), 1);
    assert.equal(await page.getByTestId('version').textContent(), 'v0.3.9');
    const illustration = page.getByTestId('sign-in-illustration');
    assert.equal(await illustration.getAttribute('src'), '/login-bg-en.svg');
    await page.waitForFunction(() => document.querySelector('[data-testid="sign-in-illustration"]')?.naturalWidth > 0);
    await page.screenshot({ path: join(shots, 'login-en.png') });

    await page.getByTestId('language-toggle').click();
    await page.getByText('手机号/邮箱登录').waitFor();
    assert.equal(await illustration.getAttribute('src'), '/login-bg-zh.svg');
    await page.waitForFunction(() => document.querySelector('[data-testid="sign-in-illustration"]')?.naturalWidth > 0);
    await page.evaluate(() => document.fonts.ready);
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
    await page.screenshot({ path: join(shots, 'login-zh.png') });
    const tray = await page.evaluate(() => window.__tessoraFake.callsOf('change_tray_lng').map((c) => c.args));
    assert.deepEqual(tray, [{ lng: 'zh' }]);
    assert.equal((await storeFile(page)).appLanguage, 'zh');

    // The drawn raster images decode.
    const sizes = await page.evaluate(async () => {
      const load = (src) =>
        new Promise((ok, fail) => {
          const img = new Image();
          img.onload = () => ok(`${img.naturalWidth}x${img.naturalHeight}`);
          img.onerror = () => fail(new Error(src));
          img.src = src;
        });
      return Promise.all(['/Loading.png', '/illustration/switching_space_loading.gif', '/favicon.ico'].map(load));
    });
    assert.deepEqual(sizes, ['32x32', '48x48', '32x32']);
    await page.assertNoPolicyViolation();
    await page.close();
  });

  it('a login link while the browser sign-in is pending signs in and shows "/org"', async () => {
    const page = await openTab();
    await page.goto(`${site.base}/login`);
    await page.getByText('Mobile/Email Login').click();
    await page.waitForURL(`${site.base}/loading`);
    await page.getByText('Logging in. Please wait a moment...').waitFor();

    // The browser's part: the site's sign-in page answers with the program's return address.
    const [address] = await page.evaluate(() => window.__tessoraFake.opened);
    assert.match(address, /\/auth\?state=eyJhbGciOiJub25lIn0\.eyJyZXR1cm5UbyI6InRlc3NvcmEtc3luYzovL2xvZ2luIn0\.$/);
    const redirect = await fetch(address, { redirect: 'manual' });
    const link = redirect.headers.get('location');
    assert.match(link, /^tessora-sync:\/\/login\?code=/);

    await page.evaluate((url) => window.__tessoraIpc.emit('deep-link://new-url', [url.replace('//login', '//LOGIN')]), link);
    await page.waitForURL(`${site.base}/org`);
    await page.getByTestId('org-page').waitFor();

    const stored = await storeFile(page);
    assert.equal(stored.requestToken.userId, '10001');
    assert.match(stored.requestToken.token, /^fake-sealed:/);
    const exchanged = await page.evaluate(async () => {
      const { token } = window.__tessoraFake.file('store-oversea.json').requestToken;
      return atob(token.slice('fake-sealed:'.length));
    });
    assert.ok(!JSON.stringify(stored).includes(exchanged));
    await page.assertNoPolicyViolation();
    await page.close();
  });

  it('a login link with no sign-in pending changes nothing', async () => {
    const page = await openTab();
    await page.goto(`${site.base}/login`);
    await page.getByText('Mobile/Email Login').waitFor();
    await control('codes', { code: 'unasked', record: { userId: '10001', orgId: '0', token: 'token-unasked' } });
    const exchangedBefore = await exchanges();
    // The handler's own refusal line marks the end of its work; no fixed wait that a slow machine outruns.
    const refused = page.waitForEvent('console', {
      predicate: (msg) => msg.text() === 'Ignored a login link: no sign-in was started in this run',
      timeout: 10_000,
    });
    await page.evaluate(() => window.__tessoraIpc.emit('deep-link://new-url', ['tessora-sync://login?code=unasked']));
    await refused;
    assert.equal(new URL(page.url()).pathname, '/login');
    assert.equal((await storeFile(page)).requestToken, undefined);
    assert.equal(await exchanges(), exchangedBefore, 'the code was never exchanged');
    await page.assertNoPolicyViolation();
    await page.close();
  });

  it('a refused stored record shows the toast and returns to "/login" after 2000 ms', async () => {
    const token = 'token-refused';
    await control('records', { token, userId: '10001', refuse: true });
    const page = await openTab({
      stores: { 'store-oversea.json': { requestToken: { userId: '10001', orgId: '0', token }, appLanguage: 'en' } },
    });
    // The page notes when the toast appears and when the address becomes "/login", so the wait is measured
    // where it happens and not where a poll of this process first sees it.
    await page.addInitScript((text) => {
      window.__marks = {};
      for (const name of ['pushState', 'replaceState']) {
        const original = history[name].bind(history);
        history[name] = (...args) => {
          const result = original(...args);
          if (location.pathname === '/login') window.__marks.login ??= performance.now();
          return result;
        };
      }
      new MutationObserver(() => {
        if (document.body?.textContent.includes(text)) window.__marks.toast ??= performance.now();
      }).observe(document, { subtree: true, childList: true, characterData: true });
    }, 'Failed to retrieve user information. Redirecting to login...');
    await page.goto(`${site.base}/`);
    await page.getByText('Failed to retrieve user information. Redirecting to login...').waitFor();
    assert.equal(new URL(page.url()).pathname, '/material');
    await page.waitForURL(`${site.base}/login`, { timeout: 5000 });
    const marks = await page.evaluate(() => window.__marks);
    assert.ok(marks.toast > 0 && marks.login > 0, JSON.stringify(marks));
    // The toast is drawn after the timer is set, later still on a busy machine: allow for that render.
    assert.ok(marks.login - marks.toast >= 1500, `moved after ${marks.login - marks.toast} ms, before the 2000 ms wait`);
    await page.getByText('Mobile/Email Login').waitFor();
    await page.assertNoPolicyViolation();
    await page.close();
  });
});
