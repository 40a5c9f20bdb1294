// The desktop program's real window through WebKitWebDriver, one running program for the whole file, in
// this order: the window and its page, the bridge's answers, links away from the interface, a second start
// with a sign-in link, close and the tray's Activate, the sign-in road against the fake service (with
// screenshots under ui/test-output/desktop/), and "quit" from the tray menu.
// Run under scripts/with-display: `scripts/with-display node --test ui/e2e-desktop/`.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { programPath, startDesktop, uiDir } from './harness.mjs';

const APP = 'tessora://localhost';
const shots = join(uiDir, 'test-output', 'desktop');
const program = programPath();
// Each test's limit: far above its normal run, so only a hang reaches it.
const LIMIT = { timeout: 90000 };

let desktop;
let session;
let windowId;

const page = (script, args) => session.execute(script, args);

// A call of the bridge from the page, as the interface's transport makes it: {status, type, body}.
const ipc = (name, args = {}) =>
  session.executeAsync(
    `const [name, args, done] = arguments;
     fetch('ipc://localhost/' + encodeURIComponent(name), {
       method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args),
     }).then(async (r) => done({ status: r.status, type: r.headers.get('content-type'), body: await r.text() }),
             (e) => done({ failed: String(e) }));`,
    [name, args],
  );

async function screenshot(name) {
  mkdirSync(shots, { recursive: true });
  // Transitions (the language toggle's) finish first, so the picture shows the settled page.
  await session.waitFor(
    "return document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity)",
    { what: 'transitions to end' },
  );
  writeFileSync(join(shots, name), await session.screenshot());
}

// Waits until the page shows `text` somewhere in its body.
const waitForText = (text) =>
  session.waitFor('return document.body && document.body.innerText.includes(arguments[0])', { args: [text], what: `"${text}"` });

const waitForPath = (path) =>
  session.waitFor('return location.href === arguments[0]', { args: [`${APP}${path}`], what: `the page ${path}` });

// Keeps the page's console warnings in window.__warnings (the page logs refusals there).
const WATCH_WARNINGS = `if (!window.__warnings) {
  window.__warnings = [];
  const warn = console.warn.bind(console);
  console.warn = (...args) => { window.__warnings.push(args.map(String).join(' ')); warn(...args); };
}`;

describe('the desktop program', { skip: !existsSync(program) && `no program at ${program}` }, () => {
  before(async () => {
    desktop = await startDesktop();
    session = desktop.session;
    // The page's console warnings, kept for the checks below (the page logs refusals there).
    await session.waitFor(
      `if (!location.href.startsWith(arguments[0] + '/') || document.readyState !== 'complete') return false;
       ${WATCH_WARNINGS}
       return true;`,
      { args: [APP], what: 'the interface page' },
    );
  }, { timeout: 120000 });

  afterEach((t) => {
    // A failed test shows what the helpers and the program said.
    if (desktop && t.passed === false) t.diagnostic(desktop.logs());
  });

  after(async () => {
    await desktop?.stop();
  });

  it('shows one window "Tessora" of 1024×670 with the interface', LIMIT, async () => {
    const rect = await session.windowRect();
    assert.deepEqual([rect.width, rect.height], [1024, 670]);
    assert.deepEqual(await page('return [window.innerWidth, window.innerHeight]'), [1024, 670]);
    const ids = await desktop.windows('Tessora');
    assert.equal(ids.length, 1, `windows named Tessora: ${ids}`);
    [windowId] = ids;
    assert.ok(await desktop.viewable(windowId));
    await waitForPath('/login');
    await waitForText('Mobile/Email Login');
  });

  it('answers the page through the IPC scheme, core commands and shell operations alike', LIMIT, async () => {
    const cases = [
      { name: 'get_subdirs', status: 400, body: 'Command get_subdirs not found' },
      { name: 'Get_task', args: { taskId: 'x' }, status: 400, body: 'Command Get_task not found' },
      { name: 'get_tasks_by_status_fast', args: { status: 'uploading' }, status: 200, body: [] },
      { name: 'shell.app.name', status: 200, body: 'Tessora' },
      { name: 'shell.app.version', status: 200, body: '0.3.9' },
    ];
    for (const c of cases) {
      const reply = await ipc(c.name, c.args);
      assert.equal(reply.status, c.status, `${c.name}: ${JSON.stringify(reply)}`);
      assert.match(reply.type, /^application\/json/, c.name);
      assert.deepEqual(JSON.parse(reply.body), c.body, c.name);
    }
  });

  it('keeps the view on the interface: a link away opens in the browser, a scripted navigation is refused', LIMIT, async () => {
    await page('window.__probe = arguments[0]', ['kept-1']);
    const scripted = `${desktop.serviceBase}/auth/verify-email?by=script`;
    const linked = `${desktop.serviceBase}/auth/verify-email?by=link`;
    await page('location.assign(arguments[0])', [scripted]);
    await page(
      `const a = document.createElement('a');
       a.href = arguments[0]; a.id = 'e2e-away'; a.textContent = 'away';
       a.style = 'position:fixed;left:10px;top:10px;z-index:99999';
       document.body.append(a);`,
      [linked],
    );
    await (await session.find('#e2e-away')).click();
    // The link's decision comes after the script's: once the link is in the browser, both are decided.
    await waitForTextIn(() => desktop.opened(), linked, 'the link handed to the browser');
    await page("document.getElementById('e2e-away').remove()");
    assert.deepEqual(desktop.opened().filter((a) => a.includes('by=script')), []);
    assert.ok((await session.url()).startsWith(`${APP}/`), await session.url());
    assert.equal(await page('return window.__probe'), 'kept-1');
    assert.equal((await ipc('shell.app.name')).status, 200);
  });

  it('a second start hands a sign-in link to the running page, exits 0 and prints no code', LIMIT, async () => {
    const before = desktop.stdout();
    const logs = desktop.logFiles();
    const startLines = (text) => text.split('\n').filter((l) => l.includes('Logging initialized')).length;
    assert.equal(startLines(desktop.logText()), 1);
    // The page may have loaded again since the suite began (the start-up route change); listen from here on.
    await page(WATCH_WARNINGS);
    const second = await desktop.secondStart(['tessora-sync://login?code=abc']);
    assert.equal(second.code, 0, second.stderr);
    assert.doesNotMatch(second.stdout, /code=abc/);
    // No sign-in was started in this run, so the page's deep-link listener refuses the link and says so.
    await session.waitFor(
      "return window.__warnings.includes('Ignored a login link: no sign-in was started in this run')",
      { what: 'the page to receive the link' },
    );
    const line = await waitForTextIn(
      () => desktop.stdout().slice(before.length).split('\n'),
      'a new app instance was opened with',
      'the running program to print the second start',
    );
    assert.match(line, /\["[^"]+", "tessora-sync:\/\/login\?code=[^"]*"\] and the deep link event was already triggered$/);
    assert.doesNotMatch(line, /abc/);
    assert.doesNotMatch(desktop.stdout(), /code=abc/);
    assert.equal(desktop.exitStatus(), null, 'the first program still runs');
    assert.deepEqual(desktop.logFiles(), logs, 'the second start opens no log of its own');
    assert.equal(startLines(desktop.logText()), 1, 'the second start logs nothing');
    assert.equal((await desktop.windows('Tessora')).length, 1);
  });

  it('closing the window hides it; the tray icon shows it again with the page state kept', LIMIT, async () => {
    await page('window.__probe = arguments[0]', ['kept-2']);
    await desktop.requestClose(windowId);
    await waitUntil(async () => !(await desktop.viewable(windowId)), 'the window to be hidden');
    assert.equal(desktop.exitStatus(), null, 'closing must not end the program');
    assert.equal((await desktop.windows('Tessora')).length, 1);

    const { entries } = await desktop.trayMenu();
    assert.deepEqual(entries.map((e) => [e.tessoraId, e.label]), [['quit', 'Quit']]);
    await desktop.trayActivate();
    await waitUntil(() => desktop.viewable(windowId), 'the window to be shown again');
    assert.equal(await page('return window.__probe'), 'kept-2');
    assert.equal(new URL(await session.url()).pathname, '/login');
    const rect = await session.windowRect();
    assert.deepEqual([rect.width, rect.height], [1024, 670]);
  });

  it('signs in through the browser against the fake service and ends on the space chooser', LIMIT, async () => {
    assert.ok(
      desktop.interfaceReachesService(),
      `the interface of ${program} is built for ${desktop.bases.api} and ${desktop.bases.web}; configure the build ` +
        'with both TESSORA_API_BASE_URL and TESSORA_WEB_BASE_URL at one http://127.0.0.1:<port> for the sign-in road',
    );
    await waitForPath('/login');
    await waitForText('Mobile/Email Login');
    await screenshot('sign-in-en.png');
    await (await session.find('[data-testid="language-toggle"]')).click();
    await waitForText('手机号/邮箱登录');
    await screenshot('sign-in-zh.png');
    const { entries } = await desktop.trayMenu();
    assert.deepEqual(entries.map((e) => e.label), ['退出'], 'the tray speaks the chosen language');
    await (await session.find('[data-testid="language-toggle"]')).click();
    await waitForText('Mobile/Email Login');

    const openedBefore = desktop.opened().length;
    await (await session.findByText('Mobile/Email Login')).click();
    await waitForPath('/loading');
    const address = await waitForTextIn(() => desktop.opened().slice(openedBefore), '/auth?state=', 'the sign-in page opened');
    assert.ok(address.startsWith(`${desktop.serviceBase}/auth?state=`), `opened ${address}`);

    // The browser's part: the site answers with the program's address, which the browser starts.
    const redirect = await fetch(address, { redirect: 'manual' });
    const link = redirect.headers.get('location');
    assert.match(link, /^tessora-sync:\/\/login\?code=[A-Za-z0-9]+$/);
    const second = await desktop.secondStart([link]);
    assert.equal(second.code, 0, second.stderr);
    const code = new URL(link).searchParams.get('code');
    assert.ok(!second.stdout.includes(code));

    await waitForPath('/org');
    await session.waitFor('return !!document.querySelector(\'[data-testid="org-page"]\')', { what: 'the space chooser' });
    await waitForText('Personal Space');
    await screenshot('space-chooser-en.png');
    assert.ok(!desktop.stdout().includes(code), 'the code is not in the output');
  });

  it('"quit" in the tray menu ends the program with code 0 after the exit clean-up', LIMIT, async () => {
    assert.equal(desktop.enginePids().length, 1, 'the program runs its download engine');
    await desktop.trayChoose('quit');
    assert.equal(await desktop.waitForExit(), 0, desktop.stderr());
    const out = desktop.stdout();
    const requested = out.indexOf(' INFO sync_lib: exit requested, code: Some(0)');
    assert.ok(requested >= 0, out.slice(-2000));
    const cleaned = out.indexOf('DEBUG sync_lib::upload::database::query_helpers: Cleaned up incomplete tasks on shutdown');
    assert.ok(cleaned > requested, out.slice(-2000));
    // The page wrote its lists before the exit went on (the loop kept answering it meanwhile).
    assert.ok(!out.includes('the page did not write its lists'), out.slice(-2000));
    assert.ok(!out.includes('page flush not requested'), out.slice(-2000));
    await waitUntil(() => desktop.enginePids().length === 0, 'the download engine to end after its shutdown request');
  });
});

async function waitUntil(probe, what, limit = 60000) {
  const deadline = Date.now() + limit;
  while (!(await probe())) {
    if (Date.now() > deadline) throw new Error(`waited in vain for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Waits until one of the texts `list()` gives contains `part`; resolves that text.
async function waitForTextIn(list, part, what, limit = 60000) {
  let found;
  await waitUntil(() => (found = list().find((t) => t.includes(part))) !== undefined, what, limit);
  return found;
}
