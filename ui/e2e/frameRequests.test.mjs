// The frame's service requests in team spaces, in Debian's chromium against the fake service: after
// the first load the frame asks nothing more while the user does nothing, and a closed tips dialog stays
// closed. The quiet is measured between two known events (two searches the test commits): every request
// logged between them must be the searches' own, so the check does not depend on how fast anything runs.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { after, before, it } from 'node:test';
import { postControl, shutDown, signIn, startFakeBridgeSuite, uiDir } from './support.mjs';

const require = createRequire(import.meta.url);
const { TEAMS } = require(resolve(uiDir, '../tests/peers/fake-service/lib/data.js'));
const shots = join(uiDir, 'test-output', 'frame');

let service;
let serviceBase;
let site;
let browser;
let work;

before(async () => {
  ({ service, serviceBase, work, site, browser } = await startFakeBridgeSuite('tessora-ui-frame-', shots));
});

after(() => shutDown(work, browser, site, service));

const serviceLog = async () => (await fetch(`${serviceBase}/__control/log`)).json();
const control = (route, body) => postControl(serviceBase, route, body);

/** Commits `text` in the search field and waits for the list it asked for. */
async function search(page, text, shown) {
  await page.getByTestId('search-field').fill(text);
  await page.getByTestId('search-field').press('Enter');
  await shown();
}

// Requests the frame may make from choosing the space to the first page shown: user, teams, switch
// setting, member record, storage, three permission checks, the first asset page (and its retries).
const BOUND = 20;

for (const { id, lang, expired } of [
  { id: 101, lang: 'en', expired: false },
  { id: 102, lang: 'en', expired: true },
  { id: 102, lang: 'zh', expired: true },
]) {
  const team = TEAMS.find((t) => t.id === id);
  it(`${expired ? 'an expired' : 'an active'} team (${lang}): a bounded first load, then quiet; a closed tip stays closed`, async () => {
    await control('reset');
    const context = await browser.newContext({ viewport: { width: 1024, height: 670 } });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    await page.addInitScript((locale) => sessionStorage.setItem('tessora-fake-bridge-options', JSON.stringify({ locale })), lang === 'zh' ? 'zh-CN' : 'en-US');
    await signIn(page, site.base, { loginText: lang === 'zh' ? '手机号/邮箱登录' : 'Mobile/Email Login' });
    await page.getByText(team.name, { exact: true }).waitFor();
    await fetch(`${serviceBase}/__control/log`, { method: 'DELETE' });
    await page.getByText(team.name, { exact: true }).click();
    await page.waitForURL(`${site.base}/material`);
    await page.getByTestId('asset-card').first().waitFor();

    const tips = page.getByTestId('tips-dialog');
    if (expired) {
      await tips.waitFor();
      assert.equal(await tips.locator('img').getAttribute('src'), '/illustration/team.svg');
      await page.screenshot({ path: join(shots, `expired-team-tips-${lang}.png`) });
      await tips.locator('.tips-close').click();
      await tips.waitFor({ state: 'detached' });
    }
    // The checks' own requests have come back once the storage line shows the team's storage.
    await page.getByTestId('storage').filter({ hasText: /^200G \/ 1T$/ }).waitFor();

    // Two searches mark a stretch of time in which the user asks for nothing else.
    const first = (await serviceLog()).filter((e) => !e.path.startsWith('/thumbs/')).length;
    await search(page, 'no-such-asset', () => page.getByTestId('empty-state').waitFor());
    await search(page, '', () => page.getByTestId('asset-card').first().waitFor());
    // Pictures (thumbnails, avatars) are not service requests.
    const log = (await serviceLog()).filter((e) => !e.path.startsWith('/thumbs/'));
    const firstLoad = log.slice(0, first);
    const between = log.slice(first).map((e) => `${e.method} ${e.path}`);
    assert.deepEqual(between, ['POST /velkor-material/assets', 'POST /velkor-material/assets'], 'nothing but the two searches');
    assert.ok(firstLoad.length <= BOUND, `first load: ${firstLoad.length} requests: ${firstLoad.map((e) => e.path).join(', ')}`);
    assert.equal(firstLoad.filter((e) => e.path === `/velkor-user/org/${id}`).length, 1, 'the storage is fetched once');
    assert.equal(firstLoad.filter((e) => e.path === '/velkor-user/org/members/10001').length, 1, 'the member record is fetched once');
    console.log(`team ${id} (${lang}): ${firstLoad.length} requests in the first load (${firstLoad.map((e) => `${e.method} ${e.path}`).join(', ')}), ${between.length - 2} while idle`);
    assert.equal(await tips.count(), 0, 'the closed tip stays closed');
    assert.deepEqual(problems, []);
    await context.close();
  });
}

it('a space switch refreshes the user with its messages: a refused sign-in returns to the login page', async () => {
  await control('reset');
  const context = await browser.newContext({ viewport: { width: 1024, height: 670 } });
  const page = await context.newPage();
  await page.addInitScript(() => sessionStorage.setItem('tessora-fake-bridge-options', JSON.stringify({ locale: 'en-US' })));
  await signIn(page, site.base);
  await page.getByText('Design Team', { exact: true }).click();
  await page.waitForURL(`${site.base}/material`);
  await page.getByTestId('asset-card').first().waitFor();
  await control('faults', { method: 'GET', path: '/velkor-user/user', refuse: { code: '401', message: 'signed out' } });
  await page.getByTestId('space-menu-trigger').click();
  await page.getByTestId('space-menu').getByText('Personal Space').click();
  await page.getByText('Failed to retrieve user information. Redirecting to login...').waitFor();
  await page.waitForURL(`${site.base}/login`);
  await context.close();
});
