// The desktop program under WebKitWebDriver, inside the display and session bus of scripts/with-display:
// a throwaway HOME, the peers (fake service, moto_server), a panel's StatusNotifierWatcher, a browser
// stand-in that records the addresses it is asked to open, the driver on a free port and one session whose
// browser is the program (through launch.sh, which keeps its output and exit status). Every process is
// stopped by its pid in `stop`.
import { execFile, spawn } from 'node:child_process';
import {
  chmodSync, closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, writeFileSync,
} from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from '../e2e/support.mjs';
import { Session } from './webdriver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const uiDir = resolve(here, '..');
export const rootDir = resolve(uiDir, '..');
const require = createRequire(import.meta.url);
const fakeService = require(resolve(rootDir, 'tests/peers/fake-service/server.js'));

/** The program the suite drives: $TESSORA_DESKTOP_PROGRAM, else the release build's. */
export const programPath = () => process.env.TESSORA_DESKTOP_PROGRAM || join(rootDir, 'build/release/desktop/tessora-sync');
/** WebKitWebDriver's own browser: drives the harness while no program is built. */
export const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const PYTHON = '/usr/bin/python3';

export const stripColour = (text) => text.replace(/\x1b\[[0-9;]*m/g, '');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Runs a command to its end; resolves {code, stdout, stderr}. A run past `limit` ms is killed and fails. */
export function run(file, args, { env = process.env, limit = 30000 } = {}) {
  return new Promise((resolveRun, reject) => {
    const child = execFile(file, args, { env, timeout: limit, killSignal: 'SIGKILL', maxBuffer: 16 << 20 }, (error, stdout, stderr) => {
      if (error && error.killed) reject(new Error(`${file} ${args.join(' ')} did not end (${stderr})`));
      else if (error && typeof error.code !== 'number') reject(error);
      else resolveRun({ code: error ? error.code : 0, stdout, stderr, pid: child.pid });
    });
  });
}

async function until(what, probe, limit = 60000) {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`waited in vain for ${what}`);
    await sleep(100);
  }
}

const httpUp = (url) => fetch(url).then(() => true, () => false);

// A started child that must be stopped by its pid; its output goes to a file of the work folder.
function startChild(work, name, file, args, env) {
  const log = join(work, `${name}.log`);
  writeFileSync(log, '');
  const out = openSync(log, 'a');
  const child = spawn(file, args, { env, stdio: ['ignore', out, out] });
  closeSync(out);
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  return {
    child,
    log: () => readFileSync(log, 'utf8'),
    exited,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      process.kill(child.pid, 'SIGTERM');
      const done = await Promise.race([exited, sleep(5000).then(() => null)]);
      if (!done) {
        process.kill(child.pid, 'SIGKILL');
        await exited;
      }
    },
  };
}

// Stand-ins for the user's browser: xdg-open and $BROWSER on PATH and the desktop's default handler of
// http and https addresses. Each records its arguments, one address a line, in `opened`.
function installBrowserStandIn(work, home) {
  const bin = join(work, 'bin');
  mkdirSync(bin, { recursive: true });
  const opened = join(work, 'opened');
  writeFileSync(opened, '');
  const script = `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >>'${opened}'; done\n`;
  for (const name of ['xdg-open', 'browser']) {
    writeFileSync(join(bin, name), script);
    chmodSync(join(bin, name), 0o755);
  }
  const apps = join(home, '.local/share/applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    join(apps, 'e2e-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Browser\nExec=${join(bin, 'browser')} %u\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\n',
  );
  mkdirSync(join(home, '.config'), { recursive: true });
  writeFileSync(
    join(home, '.config/mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\nx-scheme-handler/https=e2e-browser.desktop\n' +
      'text/html=e2e-browser.desktop\n',
  );
  return { bin, browser: join(bin, 'browser'), opened: () => readFileSync(opened, 'utf8').split('\n').filter(Boolean) };
}

/**
 * The service base URLs the program's build was configured with (its interface is built with them), read
 * from the build folder's CMakeCache.txt beside <build>/desktop/<program>; {} when there is none.
 */
export function buildBaseUrls(binary) {
  const cache = join(dirname(binary), '..', 'CMakeCache.txt');
  if (!existsSync(cache)) return {};
  const text = readFileSync(cache, 'utf8');
  const value = (name) => text.match(new RegExp(`^${name}:STRING=(.*)$`, 'm'))?.[1];
  return { api: value('TESSORA_API_BASE_URL'), web: value('TESSORA_WEB_BASE_URL') };
}

// The port of the loopback address both base URLs name, so the fake service can stand in for them; else 0.
function loopbackServicePort({ api, web }) {
  const port = (url) => {
    try {
      const u = new URL(url);
      return u.protocol === 'http:' && u.hostname === '127.0.0.1' && u.pathname === '/' ? Number(u.port) : 0;
    } catch {
      return 0;
    }
  };
  return port(api) && port(api) === port(web) ? port(api) : 0;
}

/**
 * Starts everything and opens the session. `binary`: the program (default programPath()), `args`: its
 * arguments, `lang`: the LANG of the run, `env`: variables of the program's environment set over the
 * harness's (another object store, say). Resolves a Desktop; call its `stop` in every case.
 */
export async function startDesktop({ binary = programPath(), args = ['--automation'], lang = 'en_US.UTF-8', env = {} } = {}) {
  for (const name of ['DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR']) {
    if (!process.env[name]) throw new Error(`${name} is not set: run the suite under scripts/with-display`);
  }
  const desktop = new Desktop(binary);
  try {
    await desktop.start(args, lang, env);
  } catch (error) {
    const logs = desktop.logs();
    await desktop.stop();
    error.message += `\n-- helpers and program\n${logs.slice(-4000)}`;
    throw error;
  }
  return desktop;
}

export class Desktop {
  constructor(binary) {
    this.binary = binary;
    this.children = [];
    this.work = mkdtempSync(join(tmpdir(), 'tessora-desktop-e2e-'));
    this.home = join(this.work, 'home');
    this.record = join(this.work, 'record');
    mkdirSync(this.home);
    mkdirSync(this.record);
  }

  async start(args, lang, extraEnv = {}) {
    // The interface calls the addresses its build names: when they are on loopback, the fake service takes
    // that port; otherwise only the shell side can be pointed at it (see `interfaceReachesService`).
    this.bases = buildBaseUrls(this.binary);
    this.service = await fakeService.start({ port: loopbackServicePort(this.bases) });
    this.serviceBase = `http://127.0.0.1:${this.service.port}`;

    const motoPort = await freePort();
    const moto = startChild(this.work, 'moto', '/usr/bin/setpriv',
      ['--pdeathsig', 'KILL', '--', 'moto_server', '-H', '127.0.0.1', '-p', String(motoPort)],
      { ...process.env, PATH: `${process.env.PATH}:/root/.pyenv/shims` });
    this.children.push(moto);
    this.moto = moto;
    this.motoBase = `http://127.0.0.1:${motoPort}`;

    const panel = startChild(this.work, 'panel', PYTHON, [join(here, 'panel.py')], process.env);
    this.children.push(panel);

    this.browser = installBrowserStandIn(this.work, this.home);
    const xdg = (sub) => join(this.home, sub);
    this.env = {
      PATH: `${this.browser.bin}:${process.env.PATH}`,
      HOME: this.home,
      USER: process.env.USER ?? 'root',
      LANG: lang,
      LANGUAGE: '',
      LC_ALL: '',
      DISPLAY: process.env.DISPLAY,
      GDK_BACKEND: 'x11',
      DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
      XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR,
      XDG_CONFIG_HOME: xdg('.config'),
      XDG_DATA_HOME: xdg('.local/share'),
      XDG_CACHE_HOME: xdg('.cache'),
      XDG_STATE_HOME: xdg('.local/state'),
      BROWSER: this.browser.browser,
      NO_AT_BRIDGE: '1',
      TESSORA_API_BASE_URL: this.serviceBase,
      TESSORA_WEB_BASE_URL: this.serviceBase,
      TESSORA_ARIA2_PORT: String(await freePort()),
      AWS_ENDPOINT_URL_S3: this.motoBase,
      AWS_ACCESS_KEY_ID: 'testing',
      AWS_SECRET_ACCESS_KEY: 'testing',
      AWS_DEFAULT_REGION: 'us-east-1',
    };
    for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS', 'TESSORA_LOG', 'GSETTINGS_BACKEND']) {
      if (process.env[name] !== undefined) this.env[name] = process.env[name];
    }
    Object.assign(this.env, extraEnv);

    await until('moto_server', () => httpUp(`${this.motoBase}/moto-api/`));
    await until('the panel', () => panel.log().includes('READY') || panel.child.exitCode !== null);
    if (!panel.log().includes('READY')) throw new Error(`the panel did not start: ${panel.log()}`);

    const driverPort = await freePort();
    const driver = startChild(this.work, 'driver', '/usr/bin/WebKitWebDriver', [`--port=${driverPort}`], {
      ...this.env,
      TESSORA_E2E_PROGRAM: this.binary,
      TESSORA_E2E_RECORD: this.record,
    });
    this.children.push(driver);
    this.driver = driver;
    this.driverBase = `http://127.0.0.1:${driverPort}`;
    await until('WebKitWebDriver', () => fetch(`${this.driverBase}/status`).then((r) => r.ok, () => false));
    this.session = await Session.create(this.driverBase, {
      'webkitgtk:browserOptions': { binary: join(here, 'launch.sh'), args },
    });
  }

  /** True when the interface of this build talks to the fake service (its base URLs are on loopback). */
  interfaceReachesService() {
    return loopbackServicePort(this.bases) === this.service.port;
  }

  /** The names of the program's log files. */
  logFiles() {
    const dir = join(this.home, '.local/state/cc.tessora.sync/logs');
    return existsSync(dir) ? readdirSync(dir).sort() : [];
  }

  /** The text of every log file, in name order. */
  logText() {
    const dir = join(this.home, '.local/state/cc.tessora.sync/logs');
    return this.logFiles().map((f) => readFileSync(join(dir, f), 'utf8')).join('');
  }

  /** Pids of download engines listening on this run's engine port (found through /proc, never signalled). */
  enginePids() {
    const flag = `--rpc-listen-port=${this.env.TESSORA_ARIA2_PORT}`;
    const pids = [];
    for (const entry of readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      let argv;
      try {
        argv = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      } catch {
        continue;
      }
      if (argv[0]?.endsWith('aria2c') && argv.includes(flag)) pids.push(Number(entry));
    }
    return pids;
  }

  /** The pid of the running program (its launcher wrote it). */
  programPid() {
    const file = join(this.record, 'pid');
    return existsSync(file) ? Number(readFileSync(file, 'utf8')) : null;
  }

  /** What the program wrote to its standard output so far, colour escapes removed. */
  stdout() {
    const file = join(this.record, 'stdout');
    return existsSync(file) ? stripColour(readFileSync(file, 'utf8')) : '';
  }

  stderr() {
    const file = join(this.record, 'stderr');
    return existsSync(file) ? readFileSync(file, 'utf8') : '';
  }

  /** The program's exit status once it has ended, else null. */
  exitStatus() {
    const file = join(this.record, 'status');
    return existsSync(file) ? Number(readFileSync(file, 'utf8')) : null;
  }

  /** Waits for the program to end; resolves its exit status. */
  waitForExit(limit = 60000) {
    return until('the program to end', () => (this.exitStatus() === null ? null : { status: this.exitStatus() }), limit).then(
      (r) => r.status,
    );
  }

  /**
   * Once the program has ended, starts it again on the same HOME under a new session (`this.session`), as a
   * user starts it after a quit or a crash.
   */
  async restart(args = ['--automation']) {
    await this.session?.delete().catch(() => {});
    for (const name of ['pid', 'status', 'stdout', 'stderr']) rmSync(join(this.record, name), { force: true });
    this.session = await Session.create(this.driverBase, {
      'webkitgtk:browserOptions': { binary: join(here, 'launch.sh'), args },
    });
    return this.session;
  }

  /** Starts the program once more, as a desktop or a browser would, and waits for that start to end. */
  secondStart(args, limit = 30000) {
    return run(this.binary, args, { env: this.env, limit }).then((r) => ({ ...r, stdout: stripColour(r.stdout) }));
  }

  /** Addresses handed to the browser stand-in so far. */
  opened() {
    return this.browser.opened();
  }

  // The window manager's part (scripts in x11.py).
  async windows(title) {
    const { stdout } = await run(PYTHON, [join(here, 'x11.py'), 'find', title], { env: this.env });
    return stdout.split('\n').filter(Boolean);
  }

  async viewable(id) {
    const { stdout } = await run(PYTHON, [join(here, 'x11.py'), 'viewable', id], { env: this.env });
    return stdout.trim() === 'yes';
  }

  async requestClose(id) {
    const r = await run(PYTHON, [join(here, 'x11.py'), 'close', id], { env: this.env });
    if (r.code !== 0) throw new Error(`close request failed: ${r.stderr}`);
  }

  // The panel's part: the tray item and its menu, through gdbus.
  gdbus(args) {
    // A locale the C library has, so texts outside ASCII are printed as they are.
    return run('gdbus', ['call', '--session', ...args], { env: { ...this.env, LC_ALL: 'C.UTF-8' } });
  }

  /** The items registered with the panel, as "bus-name/object-path". */
  async trayItems() {
    const r = await this.gdbus(['-d', 'org.kde.StatusNotifierWatcher', '-o', '/StatusNotifierWatcher', '-m',
      'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems']);
    return [...r.stdout.matchAll(/'([^']+)'/g)].map((m) => m[1]);
  }

  /** The one registered tray item: {name, path}. */
  async trayItem() {
    const [entry] = await until('the tray item', async () => {
      const items = await this.trayItems();
      return items.length ? items : null;
    });
    const slash = entry.indexOf('/');
    return { name: entry.slice(0, slash), path: entry.slice(slash) };
  }

  async trayProperty(name) {
    const item = await this.trayItem();
    const r = await this.gdbus(['-d', item.name, '-o', item.path, '-m', 'org.freedesktop.DBus.Properties.Get',
      'org.kde.StatusNotifierItem', name]);
    if (r.code !== 0) throw new Error(`tray property ${name}: ${r.stderr}`);
    return r.stdout;
  }

  /** A left click on the tray icon. */
  async trayActivate() {
    const item = await this.trayItem();
    const r = await this.gdbus(['-d', item.name, '-o', item.path, '-m', 'org.kde.StatusNotifierItem.Activate', '0', '0']);
    if (r.code !== 0) throw new Error(`Activate failed: ${r.stderr}`);
  }

  /** The tray menu's items: [{id, label, tessoraId}], read through com.canonical.dbusmenu.GetLayout. */
  async trayMenu() {
    const item = await this.trayItem();
    const menuPath = (await this.trayProperty('Menu')).match(/objectpath '([^']+)'/)[1];
    const r = await this.gdbus(['-d', item.name, '-o', menuPath, '-m', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]']);
    if (r.code !== 0) throw new Error(`GetLayout failed: ${r.stderr}`);
    const entries = [];
    for (const m of r.stdout.matchAll(/\((\d+), \{([^{}]*)\}/g)) {
      const props = m[2];
      const label = props.match(/'label': <'([^']*)'>/)?.[1];
      const tessoraId = props.match(/'x-tessora-id': <'([^']*)'>/)?.[1];
      if (label !== undefined || tessoraId !== undefined) entries.push({ id: Number(m[1]), label, tessoraId });
    }
    return { menuPath, entries };
  }

  /** Chooses the tray menu's item with x-tessora-id `which`, as a panel does on a click. */
  async trayChoose(which) {
    const item = await this.trayItem();
    const { menuPath, entries } = await this.trayMenu();
    const entry = entries.find((e) => e.tessoraId === which);
    if (!entry) throw new Error(`no tray menu item ${which} in ${JSON.stringify(entries)}`);
    const r = await this.gdbus(['-d', item.name, '-o', menuPath, '-m', 'com.canonical.dbusmenu.Event', String(entry.id),
      'clicked', '<int32 0>', '0']);
    if (r.code !== 0) throw new Error(`Event failed: ${r.stderr}`);
  }

  /** Ends the session, the program (when still running) and every peer, each by its pid. */
  async stop() {
    if (this.session && this.exitStatus() === null) await this.session.delete().catch(() => {});
    const pid = this.programPid();
    if (pid && this.exitStatus() === null) {
      try {
        process.kill(pid, 'SIGTERM');
        await until('the program to stop', () => this.exitStatus() !== null, 10000).catch(() => process.kill(pid, 'SIGKILL'));
      } catch {
        // already gone
      }
    }
    for (const child of this.children.reverse()) await child.stop();
    await this.service?.close();
    rmSync(this.work, { recursive: true, force: true });
  }

  /** Logs of the helpers, for a failure message. */
  logs() {
    const helpers = this.children.filter((c) => c !== this.moto).map((c) => c.log().trim()).filter(Boolean);
    return `${helpers.join('\n')}\n-- program stdout\n${this.stdout().slice(-3000)}` +
      `\n-- program stderr\n${this.stderr()}`;
  }
}
