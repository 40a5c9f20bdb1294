// The update card in Debian's chromium, against the built interface with the in-page fake bridge: offer,
// download progress, restart. Screenshots of each stage, in English and Chinese, go to
// ui/test-output/updates/.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, it } from 'node:test';
import { launchChromiumProfile, serveUi, shutDown, uiDir } from './support.mjs';

const shots = join(uiDir, 'test-output', 'updates');
const OPTIONS_KEY = 'tessora-fake-bridge-options';
const UPDATE = { version: '0.3.10', date: '2026-12-01T08:00:00Z', body: '<img src=x onerror="window.__notes=1">', size: 2000 };

let site;
let context;
let work;

before(async () => {
  mkdirSync(shots, { recursive: true });
  work = mkdtempSync(join(tmpdir(), 'tessora-ui-updates-'));
  site = await serveUi(join(work, 'dist'), 'fake-bridge');
  context = await launchChromiumProfile(join(work, 'profile'));
});

after(() => shutDown(work, context, site));

const texts = {
  en: { title: 'New version 0.3.10 found', upgrade: 'Upgrade now', restart: 'Restart now' },
  zh: { title: '发现新版本 0.3.10', upgrade: '立即升级', restart: '立即重启' },
};

for (const [lang, locale] of [['en', 'en-US'], ['zh', 'zh-CN']]) {
  it(`offers, downloads and restarts (${lang})`, async () => {
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    await page.addInitScript(
      ({ key, options }) => sessionStorage.setItem(key, JSON.stringify(options)),
      { key: OPTIONS_KEY, options: { locale, update: UPDATE } },
    );
    await page.goto(`${site.base}/login`);
    const card = page.getByTestId('update-card');
    await card.waitFor();
    await page.waitForFunction(() => document.querySelector('[data-testid=update-card]')?.classList.contains('visible'));
    await page.waitForTimeout(350); // the entry transition, for the picture only
    assert.equal(await card.locator('.update-card-title').textContent(), texts[lang].title);
    await card.screenshot({ path: join(shots, `offer-${lang}.png`) });
    await page.screenshot({ path: join(shots, `offer-page-${lang}.png`) });

    // Hold the download half way so the bar can be looked at.
    await page.evaluate((total) => {
      window.__tessoraFake.on('shell.updater.download', () => {
        window.__tessoraIpc.emit('updater://progress', { downloaded: 0, total });
        window.__tessoraIpc.emit('updater://progress', { downloaded: total * 0.4, total });
        return new Promise((resolve) => {
          window.__finishDownload = () => {
            window.__tessoraIpc.emit('updater://progress', { downloaded: total, total });
            resolve(null);
          };
        });
      });
    }, UPDATE.size);
    await card.getByRole('button', { name: texts[lang].upgrade }).click();
    await page.getByText('40%').waitFor();
    assert.equal(await card.getAttribute('data-stage'), 'downloading');
    assert.equal(await card.getByRole('button', { name: texts[lang].upgrade }).count(), 0);
    await card.screenshot({ path: join(shots, `downloading-${lang}.png`) });

    await page.evaluate(() => window.__finishDownload());
    await page.waitForFunction(() => document.querySelector('[data-testid=update-card]')?.dataset.stage === 'completed');
    await card.screenshot({ path: join(shots, `completed-${lang}.png`) });

    await card.getByRole('button', { name: texts[lang].restart }).click();
    await page.waitForFunction(() => window.__tessoraFake.callsOf('shell.app.restart').length === 1);
    const order = await page.evaluate(() =>
      window.__tessoraFake.calls.map((c) => c.name).filter((n) => n.startsWith('shell.updater') || n === 'force_shutdown_aria2' || n === 'shell.app.restart'),
    );
    assert.deepEqual(order, ['shell.updater.check', 'shell.updater.download', 'force_shutdown_aria2', 'shell.updater.install', 'shell.app.restart']);
    // The manifest's notes never reach the page as markup.
    assert.equal(await page.evaluate(() => window.__notes), undefined);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

const managedTexts = {
  en: { managed: 'This installation is updated by its package manager (for example: sudo apt upgrade).', failed: 'Download failed: update download stalled: no data for 30 s' },
  zh: { managed: '此安装由系统的软件包管理器更新（例如：sudo apt upgrade）。', failed: '下载失败：update download stalled: no data for 30 s' },
};

for (const [lang, locale] of [['en', 'en-US'], ['zh', 'zh-CN']]) {
  it(`an installation the updater cannot replace is only told, and nothing is stopped (${lang})`, async () => {
    const page = await context.newPage();
    await page.addInitScript(
      ({ key, options }) => sessionStorage.setItem(key, JSON.stringify(options)),
      { key: OPTIONS_KEY, options: { locale, update: { ...UPDATE, installable: false } } },
    );
    await page.goto(`${site.base}/login`);
    const card = page.getByTestId('update-card');
    await page.waitForFunction(() => document.querySelector('[data-testid=update-card]')?.classList.contains('visible'));
    assert.equal(await card.getAttribute('data-stage'), 'managed');
    await card.getByText(managedTexts[lang].managed).waitFor();
    assert.equal(await card.getByRole('button').count(), 1, 'only the close button');
    await page.waitForTimeout(350); // the entry transition, for the picture only
    await card.screenshot({ path: join(shots, `managed-${lang}.png`) });
    const calls = await page.evaluate(() => window.__tessoraFake.calls.map((c) => c.name));
    assert.equal(calls.includes('force_shutdown_aria2'), false);
    assert.equal(calls.includes('shell.updater.download'), false);
    await page.close();
  });

  it(`a stalled download shows why (${lang})`, async () => {
    const page = await context.newPage();
    await page.addInitScript(
      ({ key, options }) => sessionStorage.setItem(key, JSON.stringify(options)),
      { key: OPTIONS_KEY, options: { locale, update: UPDATE } },
    );
    await page.goto(`${site.base}/login`);
    const card = page.getByTestId('update-card');
    await page.waitForFunction(() => document.querySelector('[data-testid=update-card]')?.classList.contains('visible'));
    await page.evaluate((total) => {
      window.__tessoraFake.on('shell.updater.download', () => {
        window.__tessoraIpc.emit('updater://progress', { downloaded: 0, total });
        window.__tessoraIpc.emit('updater://progress', { downloaded: total * 0.4, total });
        throw new Error('update download stalled: no data for 30 s');
      });
    }, UPDATE.size);
    await card.getByRole('button', { name: texts[lang].upgrade }).click();
    await card.getByRole('alert').waitFor();
    assert.equal(await card.getByRole('alert').textContent(), managedTexts[lang].failed);
    await card.screenshot({ path: join(shots, `stalled-${lang}.png`) });
    await page.close();
  });
}
