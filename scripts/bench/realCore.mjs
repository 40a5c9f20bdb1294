// What the real-core benches share: their command line, waiting for a condition, the peers behind
// tessora-bridge (moto behind the fault proxy, the fake service handing out moto's credentials), the
// signed-in page on the test bridge with its long tasks collected, timing a click inside the page, the
// figures' lines and the main thread's profile.
import { randomUUID } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { startBridge, startFaultProxy, startMoto } from '../../ui/e2e/realPeers.mjs';
import { freePort, launchChromium, repoRoot, serveUi, signIn } from '../../ui/e2e/support.mjs';

const require = createRequire(import.meta.url);
const fakeService = require(resolve(repoRoot, 'tests/peers/fake-service/server.js'));
const { USER } = require(resolve(repoRoot, 'tests/peers/fake-service/lib/data.js'));

/** `[build folder] [--files N]`: the build folder (default build/release) and the file count. */
export function benchArgs(defaultFiles) {
  const args = process.argv.slice(2);
  const at = args.indexOf('--files');
  return {
    files: at >= 0 ? Number(args[at + 1]) : defaultFiles,
    buildDir: args.find((a, i) => !a.startsWith('--') && args[i - 1] !== '--files') ?? 'build/release',
  };
}

/** Waits until `check` answers a truthy value and returns it; throws after `ms`. */
export async function until(what, check, ms = 600000, stepMs = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`${what} did not happen`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

export const post = (url, body) =>
  fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });

/** moto, the fault proxy in front of it and the fake service, whose STS route hands out moto's keys. */
export async function startStore(work) {
  const moto = await startMoto(work);
  const proxy = await startFaultProxy(repoRoot, moto.endpoint);
  const service = await fakeService.start({ port: 0 });
  const serviceBase = `http://127.0.0.1:${service.port}`;
  await post(`${serviceBase}/__control/sts-moto`, moto.stsMoto);
  return { moto, proxy, service, serviceBase };
}

/** tessora-bridge of `buildDir` (or `program`) on `home`, talking to the service and, through the proxy, to moto. */
export async function startBenchBridge({ buildDir, program, home, token, serviceBase, proxy, env = {} }) {
  return startBridge({
    program: program ?? resolve(repoRoot, buildDir, 'tessora-bridge'),
    home,
    port: await freePort(),
    token,
    env: {
      TESSORA_ARIA2_PORT: String(await freePort()),
      TESSORA_API_BASE_URL: serviceBase,
      TESSORA_WEB_BASE_URL: serviceBase,
      AWS_ENDPOINT_URL_S3: proxy.base,
      AWS_REGION: 'us-east-1',
      ...env,
    },
  });
}

/** `count` files of 2 KiB in `dir` (created), named so that they sort in creation order. */
export function writeSmallFiles(dir, count) {
  mkdirSync(dir);
  const paths = Array.from({ length: count }, (_, i) => join(dir, `f${String(i).padStart(5, '0')}.bin`));
  for (const p of paths) writeFileSync(p, Buffer.alloc(2048, 7));
  return paths;
}

/** `n` files of `kib` KiB below `root`, in a few nested folders (16 cloud folders from 500 files on). */
export function writeTree(root, n, kib) {
  const body = Buffer.alloc(kib * 1024, 7);
  for (let i = 0; i < n; i += 1) {
    const dir = i % 4 === 0 ? root : join(root, `sub${i % 5}`, i % 3 === 0 ? `deep${i % 2}` : '');
    mkdirSync(dir, { recursive: true });
    body.writeUInt32LE(i, 0);
    writeFileSync(join(dir, `f${String(i).padStart(5, '0')}.bin`), body);
  }
}

/** How many files the fake service at `serviceBase` had registered (its upload-batch calls). */
export async function registeredWith(serviceBase) {
  const log = await (await fetch(`${serviceBase}/__control/log`)).json();
  return log.filter((e) => e.path === '/velkor-material/upload-batch').reduce((n, e) => n + (Array.isArray(e.body) ? e.body.length : 0), 0);
}

/**
 * The peers, tessora-bridge on `work`/home and the interface built for the test bridge in headless
 * chromium at 1024×670, signed in to the personal space. Every main-thread task of 50 ms or more is kept
 * in `window.__benchLong` as [start, duration]. What was started is added to `parts` (to end first
 * first), also when a later step fails.
 */
export async function startUiBench(work, { buildDir, program, parts, timeCalls = false }) {
  const home = join(work, 'home');
  mkdirSync(home);
  const token = randomUUID();
  const store = await startStore(work);
  parts.push(store.service, store.proxy, store.moto);
  const { serviceBase } = store;
  const bridge = await startBenchBridge({ buildDir, program, home, token, serviceBase, proxy: store.proxy });
  parts.unshift(bridge);
  const site = await serveUi(join(work, 'dist'), 'test-bridge', { VITE_API_BASE_URL: serviceBase, VITE_WEB_BASE_URL: serviceBase });
  parts.unshift(site);
  const browser = await launchChromium();
  parts.unshift(browser);
  const context = await browser.newContext({ viewport: { width: 1024, height: 670 } });
  await context.addInitScript((s) => {
    // The call timings are kept only where a bench reads them (`timeCalls`), and the page keeps no log of
    // its calls (`keepCalls`): a page of long runs would hold an entry per call (hundreds of thousands),
    // growing its heap and each garbage collection's work.
    sessionStorage.setItem('tessora-test-bridge', JSON.stringify(s));
    window.__benchLong = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__benchLong.push([e.startTime, e.duration]);
    }).observe({ type: 'longtask', buffered: true });
  }, { base: bridge.base, token, keepCalls: false, timeCalls });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  await signIn(page, site.base, {
    bridge: true,
    onLink: (link) => post(`${serviceBase}/__control/sts`, { expect: { userId: USER.userId, token: `token-${USER.userId}-${Number(/code(\d+)/.exec(link)[1])}` } }),
  });
  return { ...store, home, bridge, token, site, browser, context, page, problems };
}

/**
 * Counts the tasks the core reported completed, asking the bridge for its events on a stream of its
 * own (the page's stream is untouched): the core keeps only its 10,000 latest finished tasks, so its
 * statistics stop counting a folder's completions beyond those. `count()`, `stop()`.
 */
export function completionsOf(bridge, token) {
  const done = new Set();
  let stopped = false;
  let opened;
  const open = new Promise((r) => (opened = r));
  const url = `${bridge.base}/events/next?stream=bench-${randomUUID()}`;
  const pulling = (async () => {
    while (!stopped) {
      try {
        const events = await (await fetch(url, { headers: { 'x-tessora-bridge-token': token } })).json();
        // The first answer (empty) is the bridge keeping the stream's events from then on.
        opened();
        for (const { event, payload } of events) {
          const type = payload?.event?.type;
          const data = payload?.event?.data ?? {};
          const id = data.task_id ?? data.taskId;
          const completed = type === 'TaskCompleted' || (type === 'TaskStatusChanged' && (data.newStatus ?? data.new_status) === 'Completed');
          if (event === 'upload-event' && id && completed) done.add(id);
        }
      } catch {
        // Not holding the bench's process open once the bridge is gone.
        await new Promise((r) => setTimeout(r, 500).unref());
      }
    }
  })();
  void pulling;
  return {
    open,
    count: () => done.size,
    stop: () => {
      stopped = true;
    },
  };
}

/** The page's long tasks that started from `from` (page time) up to `to`: [start after `from`, duration] in ms. */
export const longTasksOf = (page, from, to = Infinity) =>
  page.evaluate(
    ([t0, t1]) => window.__benchLong.filter(([s]) => s >= t0 && s <= t1).map(([s, d]) => [Math.round(s - t0), Math.round(d)]),
    [from, to ?? 1e15],
  );

/**
 * Runs `click` and times, inside the page, from the click's event until `selector` is in the frame (with
 * `status`, one of them has that data-status; with `gone`, none is left). Answers the page times
 * `{clicked, shown}`.
 */
export async function timeClick(page, click, { selector, status, gone = false }, ms = 120000) {
  await page.evaluate(
    ({ selector, status, gone }) => {
      window.__benchStep = {};
      document.addEventListener(
        'click',
        (event) => {
          window.__benchStep.clicked = event.timeStamp;
          const look = () => {
            const found = [...document.querySelectorAll(selector)];
            const ok = gone ? found.length === 0 : status ? found.some((e) => e.getAttribute('data-status') === status) : found.length > 0;
            if (ok) window.__benchStep.shown = performance.now();
            else requestAnimationFrame(look);
          };
          requestAnimationFrame(look);
        },
        { capture: true, once: true },
      );
    },
    { selector, status, gone },
  );
  await click();
  return until('the step shown', () => page.evaluate(() => (window.__benchStep.shown ? window.__benchStep : undefined)), ms, 20);
}

/** The figures' lines: `report(name, value, unit, goal?, atLeast?)` prints one; `failed()` tells whether a goal was missed. */
export function figures() {
  let missed = false;
  const round = (v) => (typeof v === 'number' ? Math.round(v * 10) / 10 : v);
  const report = (name, value, unit, goal, atLeast = false) => {
    const ok = goal === undefined || (atLeast ? value >= goal : value <= goal);
    if (!ok) missed = true;
    const goalText = goal === undefined ? '' : `   goal ${atLeast ? '>=' : '<='} ${goal} ${unit}  ${ok ? 'ok' : 'MISSED'}`;
    console.log(`${name.padEnd(56)} ${String(round(value)).padStart(9)} ${unit}${goalText}`);
  };
  return { report, round, failed: () => missed };
}

/** Main-thread tasks from which the profile lists the functions on their stack. */
const LONG_MS = 80;

/**
 * The page's main-thread profile through a DevTools session: `start()`, then `stop(label)` adds the
 * self time per function of what was sampled to `label`, and its time with what it calls, and for each
 * task of LONG_MS or more the functions on the stack while it ran; `print()` lists the 25 largest of
 * each for each label not printed yet, and the first 12 tasks.
 */
export function profiler(context, page) {
  let cdp;
  let profiledAt = 0;
  const byLabel = new Map();
  const totals = new Map();
  const tasksByLabel = new Map();
  return {
    async start() {
      cdp ??= await context.newCDPSession(page);
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
      await cdp.send('Profiler.start');
      // A marker of 20 ms whose samples place the profile's clock on the page's.
      profiledAt = await page.evaluate(() => {
        const t = performance.now();
        const benchClockMarker = () => {
          while (performance.now() - t < 20);
        };
        benchClockMarker();
        return t;
      });
    },
    async stop(label) {
      const { profile } = await cdp.send('Profiler.stop');
      const self = byLabel.get(label) ?? new Map();
      byLabel.set(label, self);
      const total = totals.get(label) ?? new Map();
      totals.set(label, total);
      const byId = new Map(profile.nodes.map((n) => [n.id, n]));
      const parent = new Map();
      for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
      const keyOf = (n) => `${n.callFrame.functionName || '(anonymous)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}:${n.callFrame.columnNumber}`;
      const times = [];
      let clock = profile.startTime;
      profile.samples.forEach((id, i) => {
        const ms = (profile.timeDeltas[i] ?? 0) / 1000;
        clock += profile.timeDeltas[i] ?? 0;
        times.push([clock, id, (profile.timeDeltas[i + 1] ?? 0) / 1000]);
        const key = keyOf(byId.get(id));
        self.set(key, (self.get(key) ?? 0) + ms);
        const onStack = new Set();
        for (let at = id; at !== undefined; at = parent.get(at)) onStack.add(keyOf(byId.get(at)));
        for (const k of onStack) total.set(k, (total.get(k) ?? 0) + ms);
      });
      // Each main-thread task of LONG_MS or more while it ran: the functions on the stack for most of it.
      const marked = times.find(([, id]) => byId.get(id).callFrame.functionName === 'benchClockMarker');
      const zero = marked ? marked[0] : profile.startTime;
      const tasks = tasksByLabel.get(label) ?? [];
      tasksByLabel.set(label, tasks);
      const long = await page.evaluate(() => window.__benchLong);
      for (const [start, duration] of long.filter(([s, d]) => s >= profiledAt && d >= LONG_MS)) {
        const from = zero + (start - profiledAt) * 1000;
        const inTask = new Map();
        const selfInTask = new Map();
        let samples = 0;
        let gap = 0;
        for (const [t, id, dt] of times) {
          if (t < from || t > from + duration * 1000) continue;
          samples += 1;
          gap = Math.max(gap, dt);
          const own = keyOf(byId.get(id));
          selfInTask.set(own, (selfInTask.get(own) ?? 0) + dt);
          const onStack = new Set();
          for (let at = id; at !== undefined; at = parent.get(at)) onStack.add(keyOf(byId.get(at)));
          for (const k of onStack) inTask.set(k, (inTask.get(k) ?? 0) + dt);
        }
        tasks.push({ at: Math.round(start - profiledAt), duration: Math.round(duration), samples, gap, inTask, selfInTask });
      }
    },
    print() {
      const idle = new Set(['(root) :-1:-1', '(idle) :-1:-1', '(program) :-1:-1']);
      for (const [label, self] of byLabel) {
        console.log(`main-thread self time, ${label}:`);
        for (const [k, v] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`  ${v.toFixed(1).padStart(8)} ms  ${k}`);
        console.log(`main-thread time with what it calls, ${label}:`);
        const total = [...totals.get(label)].filter(([k]) => !idle.has(k));
        for (const [k, v] of total.sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`  ${v.toFixed(1).padStart(8)} ms  ${k}`);
        // A long gap between two samples is time the renderer was not running (a loaded machine).
        for (const task of (tasksByLabel.get(label) ?? []).slice(0, 12)) {
          console.log(`  task at ${task.at} ms of the profile, ${task.duration} ms, ${task.samples} samples, longest gap ${task.gap.toFixed(1)} ms:`);
          for (const [k, v] of [...task.inTask].filter(([k]) => !idle.has(k)).sort((x, y) => y[1] - x[1]).slice(0, 20)) console.log(`    ${v.toFixed(1).padStart(8)} ms  ${k}`);
          console.log('    self:');
          for (const [k, v] of [...task.selfInTask].sort((x, y) => y[1] - x[1]).slice(0, 15)) console.log(`    ${v.toFixed(1).padStart(8)} ms  ${k}`);
        }
        byLabel.delete(label);
      }
    },
  };
}

/**
 * The renderer's garbage collections over a span, from a trace of the collector's events only (light
 * enough for a 35-minute span): `start()` marks the span's start in the page; `stop()` answers each
 * collection on the page's main thread as [page time, ms, name]; `within(collections, tasks)` adds to
 * each long task ([start, duration] from `longTasksOf`, times after `from`) the collector's time in it.
 */
export function collections(browser, page) {
  let markedAt = 0;
  return {
    async start() {
      await browser.startTracing(page, { categories: ['disabled-by-default-v8.gc', 'blink.user_timing', '__metadata'] });
      markedAt = await page.evaluate(() => {
        performance.mark('bench-collections');
        return performance.getEntriesByName('bench-collections').at(-1).startTime;
      });
    },
    async stop() {
      const { traceEvents } = JSON.parse((await browser.stopTracing()).toString('utf8'));
      const mark = traceEvents.find((e) => e.name === 'bench-collections');
      if (!mark) throw new Error('the trace holds no mark of its start');
      const main = traceEvents.find((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain' && e.pid === mark.pid);
      if (!main) throw new Error("the trace does not name the page's main thread");
      const mine = traceEvents.filter((e) => e.pid === mark.pid && e.tid === main.tid && e.ph === 'X' && typeof e.dur === 'number').sort((a, b) => a.ts - b.ts);
      // Outermost events only: a collection's phases are nested in it.
      const outer = [];
      let end = -1;
      for (const e of mine) {
        if (e.ts < end) continue;
        end = e.ts + e.dur;
        outer.push([markedAt + (e.ts - mark.ts) / 1000, e.dur / 1000, e.name]);
      }
      return outer;
    },
    within(list, tasks, from) {
      return tasks.map(([at, ms]) => {
        const start = from + at;
        const inside = list.filter(([t, d]) => t < start + ms && t + d > start);
        const gc = inside.reduce((sum, [t, d]) => sum + Math.min(t + d, start + ms) - Math.max(t, start), 0);
        return { at, ms, gcMs: Math.round(gc), names: [...new Set(inside.map(([, , n]) => n))].join(' ') };
      });
    },
  };
}

/**
 * The browser's trace of the page's main thread (`--trace` of the benches): `start()`, then `stop(label)`
 * keeps, for each main-thread task of LONG_MS or more, the trace events inside it by name with their
 * time (a name's time counts once where its events nest), so native work (style, layout, garbage
 * collection, the event stream's dispatch) is told apart; `print()` lists those not printed yet.
 */
export function tracer(browser, page) {
  const byLabel = new Map();
  return {
    async start() {
      await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8', 'blink', 'loading', 'toplevel', 'disabled-by-default-v8.gc'] });
    },
    async stop(label) {
      const { traceEvents } = JSON.parse((await browser.stopTracing()).toString('utf8'));
      const names = traceEvents.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
      const tasks = [];
      for (const { pid, tid } of names) {
        const mine = traceEvents.filter((e) => e.pid === pid && e.tid === tid && e.ph === 'X' && typeof e.dur === 'number').sort((a, b) => a.ts - b.ts);
        for (const task of mine.filter((e) => e.name === 'RunTask' && e.dur >= LONG_MS * 1000)) {
          const end = task.ts + task.dur;
          const inside = mine.filter((e) => e !== task && e.ts >= task.ts && e.ts + e.dur <= end);
          const byName = new Map();
          // A name's outermost events only, so nested events of the same name are not counted twice.
          const open = new Map();
          for (const e of inside) {
            if ((open.get(e.name) ?? -1) > e.ts) continue;
            open.set(e.name, e.ts + e.dur);
            const entry = byName.get(e.name) ?? { ms: 0, n: 0 };
            entry.ms += e.dur / 1000;
            entry.n += 1;
            byName.set(e.name, entry);
          }
          tasks.push({ ts: task.ts, ms: task.dur / 1000, byName });
        }
      }
      byLabel.set(label, tasks);
    },
    print() {
      for (const [label, tasks] of byLabel) {
        console.log(`trace, ${label}: ${tasks.length} main-thread tasks of ${LONG_MS} ms or more`);
        const first = tasks[0]?.ts ?? 0;
        for (const t of tasks.slice(0, 16)) {
          const top = [...t.byName].sort((a, b) => b[1].ms - a[1].ms).slice(0, 12);
          console.log(`  task at +${Math.round((t.ts - first) / 1000)} ms, ${Math.round(t.ms)} ms: ${top.map(([k, v]) => `${k} ${v.ms.toFixed(1)} (${v.n})`).join(', ')}`);
        }
        byLabel.delete(label);
      }
    },
  };
}
