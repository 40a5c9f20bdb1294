// A folder of many small files uploaded in the desktop program's real window (WebKitWebDriver under
// scripts/with-display), against moto (signature checks on) and the fake service: the folder is dropped on
// the library page as the window hands a drop to the page, then the bench waits until every file is in the
// core as Completed, registered with the service and listed in the space, and the folder row is in the
// finished list. Prints the time from the drop to each of these, the counts, and saves a screenshot of the
// finished list (ui/test-output/desktop/window-folder-finished.png) and of the library's assets and
// folders afterwards (window-folder-library.png, window-folder-folders.png). With --end quit|kill the program is
// ended (the tray's Quit, or SIGKILL) once --after files are completed, and started again on the same HOME;
// every file must then go up and be registered once without a click.
//
//   cmake --build build/release -j 4 --target tessora-sync
//   scripts/with-display node scripts/bench/window-folder.mjs [--files 2000] [--end quit|kill --after 1000]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { startMoto } from '../../ui/e2e/realPeers.mjs';
import { startDesktop, uiDir } from '../../ui/e2e-desktop/harness.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
const FILES = Number(arg('--files', 2000));
const END = arg('--end', '');
const AFTER = Number(arg('--after', FILES / 2));
const APP = 'tessora://localhost';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const step = (text) => process.stderr.write(`[${new Date().toISOString().slice(11, 19)}] ${text}\n`);

async function until(what, probe, limitMs) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await probe().catch((error) => {
      if (process.env.TESSORA_BENCH_TRACE) step(`${what}: ${error.message}`);
    });
    if (value) return value;
    if (Date.now() > end) throw new Error(`${what} did not happen within ${limitMs / 1000} s`);
    await sleep(250);
  }
}

/** `n` files of 16 KiB in nested folders, some with non-ASCII names. */
function smallTree(root, n) {
  const body = Buffer.alloc(16 * 1024, 'x');
  for (let i = 0; i < n; i += 1) {
    const dir = i % 3 === 0 ? '' : i % 3 === 1 ? `sub${i % 7}` : join(`sub${i % 7}`, `深层-${i % 5}`);
    const name = i % 4 === 0 ? `ファイル-${i}.txt` : `f${i}.dat`;
    const p = join(root, dir, name);
    mkdirSync(dirname(p), { recursive: true });
    writeFileSync(p, body);
  }
}

const work = mkdtempSync(join(tmpdir(), 'tessora-window-folder-'));
let moto;
let desktop;
try {
  moto = await startMoto(work);
  desktop = await startDesktop({ env: { AWS_ENDPOINT_URL_S3: moto.endpoint, AWS_REGION: 'us-east-1' } });
  const { service, serviceBase } = desktop;
  let session = desktop.session;
  const control = await fetch(`${serviceBase}/__control/sts-moto`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(moto.stsMoto),
  });
  if (!control.ok) throw new Error(`sts-moto: ${control.status}`);
  // Every sign-in the fake service issues may fetch storage credentials.
  const sts = await fetch(`${serviceBase}/__control/sts`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ expect: { issued: true } }),
  });
  if (!sts.ok) throw new Error(`sts: ${sts.status}`);
  const ipc = (name, args = {}) =>
    session.executeAsync(
      `const [name, args, done] = arguments;
       fetch('ipc://localhost/' + encodeURIComponent(name), {
         method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args),
       }).then(async (r) => done({ status: r.status, body: await r.text() }), (e) => done({ failed: String(e) }));`,
      [name, args],
    );
  const waitForText = (text) =>
    session.waitFor('return document.body && document.body.innerText.includes(arguments[0])', { args: [text], what: `"${text}"` });
  const click = async (text) => {
    await waitForText(text);
    await (await session.findByText(text)).click();
  };
  const waitForPath = (path) =>
    session.waitFor('return location.href === arguments[0]', { args: [`${APP}${path}`], what: `the page ${path}` });

  // Sign in through the browser stand-in, as a user does, then open the personal space.
  step('started');
  await waitForPath('/login');
  const openedBefore = desktop.opened().length;
  await click('Mobile/Email Login');
  const address = await until('the sign-in page opened', async () => desktop.opened().slice(openedBefore).find((a) => a.includes('/auth?state=')), 30000);
  const link = (await fetch(address, { redirect: 'manual' })).headers.get('location');
  const second = await desktop.secondStart([link]);
  if (second.code !== 0) throw new Error(`second start: ${second.stderr}`);
  step('signed in');
  await waitForPath('/org');
  await click('Personal Space');
  await waitForPath('/material');
  // The page takes drops once the space's listing (and with it the permissions) is in.
  await waitForText('Assets (');

  step('library shown');
  const root = join(work, 'files', 'Many');
  smallTree(root, FILES);
  const spaceTotal = () => {
    const token = [...service.state.tokens.entries()].find(([, e]) => !e.refused);
    return fetch(`${serviceBase}/velkor-material/assets`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'x-token': token[0], 'x-user-id': token[1].userId, 'x-org-id': '0' },
      body: JSON.stringify({ folderIds: [], startPoint: 0, endPoint: 1 }),
    }).then((r) => r.json()).then((r) => r.result.totalCount);
  };
  const listedBefore = await spaceTotal();
  const registrations = () => service.state.log.filter((e) => e.path === '/velkor-material/upload-batch').flatMap((e) => e.body);

  // The window's drop, as the shell hands it to the page.
  step('dropping');
  if (process.env.TESSORA_BENCH_TRACE) {
    await session.execute(`window.__lines = [];
      for (const level of ['error', 'warn', 'log']) {
        const orig = console[level].bind(console);
        console[level] = (...a) => { window.__lines.push(level + ': ' + a.map(String).join(' ').slice(0, 300)); orig(...a); };
      }`);
  }
  // "create_upload_task" as the page sees it: from its request until the answer (the window's scheme
  // requests have no resource timings, so the page's fetch is timed).
  await session.execute(`window.__creates = [];
    const send = window.fetch;
    window.fetch = function (input, init) {
      const started = performance.now();
      const answer = send.call(this, input, init);
      if (String(input?.url ?? input).startsWith('ipc://localhost/create_upload_task')) {
        answer.then((r) => r.clone().text()).then(() => window.__creates.push(performance.now() - started), () => {});
      }
      return answer;
    };`);
  const t0 = Date.now();
  await session.execute("window.__tessoraIpc.emit('window://drag-drop', { type: 'drop', paths: [arguments[0]] })", [root]);
  if (process.env.TESSORA_BENCH_TRACE) {
    await sleep(3000);
    writeFileSync('/tmp/wf-after-drop.png', await session.screenshot());
    step(JSON.stringify(service.state.log.slice(-15).map((e) => `${e.method} ${e.path}`)));
    step(JSON.stringify(await session.execute('return window.__lines || []')));
  }
  await click('Transfer tasks');
  const marks = {};
  const completedNow = async () => JSON.parse((await ipc('get_all_tasks')).body).filter((t) => t.file_path.startsWith(`${root}/`) && t.status === 'Completed').length;
  if (END) {
    await until(`${AFTER} files completed`, async () => (await completedNow()) >= AFTER, 3600000);
    const before = await completedNow();
    const registeredBefore = registrations().length;
    if (END === 'kill') process.kill(desktop.programPid(), 'SIGKILL');
    else await desktop.trayChoose('quit');
    await desktop.waitForExit();
    marks.ended = Date.now() - t0;
    step(`ended by ${END}: ${before} completed, ${registeredBefore} registered`);
    session = await desktop.restart();
    await session.waitFor(
      "return location.href.startsWith('tessora://localhost/') && document.readyState === 'complete'",
      { what: 'the interface page after the new start' },
    );
    step('started again');
    marks.restarted = Date.now() - t0;
  }
  const tasks = await until(`${FILES} tasks completed`, async () => {
    const reply = await ipc('get_all_tasks');
    const all = JSON.parse(reply.body).filter((t) => t.file_path.startsWith(`${root}/`));
    if (process.env.TESSORA_BENCH_TRACE) step(`${all.length} tasks, ${all.filter((t) => t.status === 'Completed').length} completed, ${JSON.stringify(Object.entries(all.reduce((m, t) => ((m[t.status + ": " + JSON.stringify(t.error)] = (m[t.status + ": " + JSON.stringify(t.error)] ?? 0) + 1), m), {})))}`);
    return all.length === FILES && all.every((t) => t.status === 'Completed') && all;
  }, Number(arg("--limit", 3600)) * 1000);
  marks.completed = Date.now() - t0;
  step('completed');
  await until(`${FILES} registrations`, async () => registrations().length >= FILES, 600000);
  marks.registered = Date.now() - t0;
  const listed = await until(`${FILES} files listed in the space`, async () => {
    const n = await spaceTotal();
    return n - listedBefore >= FILES && n - listedBefore;
  }, 120000);
  marks.listed = Date.now() - t0;
  if (END) await click('Transfer tasks');
  await session.waitFor('return !!document.querySelector(\'[data-testid="tab-complete"]\')', { what: 'the finished tab' });
  await (await session.find('[data-testid="tab-complete"]')).click();
  await session.waitFor(
    `return [...document.querySelectorAll('[data-testid="finished-table"] [data-testid="transfer-row"] .name-cell')].some((c) => c.title === 'Many')`,
    { what: 'the folder in the finished list', limit: 120000 },
  );
  marks.finished = Date.now() - t0;
  const shots = join(uiDir, 'test-output', 'desktop');
  mkdirSync(shots, { recursive: true });
  await sleep(500);
  writeFileSync(join(shots, 'window-folder-finished.png'), await session.screenshot());
  // The library as the user finds it afterwards: every asset of the space, the new ones among them.
  await click('All assets');
  await waitForPath('/material');
  await waitForText(`Assets (${listedBefore + listed})`);
  await sleep(500);
  writeFileSync(join(shots, 'window-folder-library.png'), await session.screenshot());
  await click('Folders');
  await waitForText('Many');
  await sleep(500);
  writeFileSync(join(shots, 'window-folder-folders.png'), await session.screenshot());

  const answers = END
    ? []
    : (await session.execute(
        'return window.__creates',
      )).sort((a, b) => a - b);
  const paths = registrations().map((e) => e.storePath);
  const twice = paths.filter((p, i) => paths.indexOf(p) !== i).length;
  const missing = tasks.filter((t) => !paths.includes(t.remote_path)).length;
  let absent = 0;
  for (const t of tasks) if ((await moto.object(t.remote_path)) === null) absent += 1;
  const s = (ms) => `${(ms / 1000).toFixed(1)} s`;
  console.log(`window folder: ${FILES} files of 16 KiB${END ? `, ended by ${END} after ${AFTER} at ${s(marks.ended)}, started again at ${s(marks.restarted)}` : ''}`);
  console.log(`  completed in the core  ${s(marks.completed)}  (${(FILES / (marks.completed / 1000)).toFixed(2)} files/s)`);
  console.log(`  registered             ${s(marks.registered)}  (${paths.length} registrations, ${missing} missing, ${twice} twice)`);
  console.log(`  listed in the space    ${s(marks.listed)}  (${listed} new files listed)`);
  console.log(`  folder row finished    ${s(marks.finished)}`);
  console.log(`  objects in the store   ${FILES - absent} of ${FILES}`);
  if (answers.length) {
    const at = (q) => answers[Math.min(answers.length - 1, Math.floor(q * answers.length))].toFixed(1);
    console.log(`  create answers         ${answers.length}: median ${at(0.5)}, p95 ${at(0.95)}, max ${answers.at(-1).toFixed(1)} ms (as the page sees them)`);
  }
  if (missing || twice || absent || listed !== FILES) process.exitCode = 1;
} catch (error) {
  console.error(error.message);
  if (desktop) {
    await desktop.session?.screenshot().then((png) => writeFileSync(join(tmpdir(), 'window-folder-failure.png'), png)).catch(() => {});
    writeFileSync(join(tmpdir(), 'window-folder-program.log'), desktop.stdout());
    console.error(`${desktop.logs().slice(-3000)}\n(the program's whole output: ${join(tmpdir(), 'window-folder-program.log')})`);
  }
  process.exitCode = 1;
} finally {
  await desktop?.stop();
  moto?.stop();
  rmSync(work, { recursive: true, force: true });
}
