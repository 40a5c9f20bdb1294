// A real aria2c for tests, started as the core starts it: loopback only, a random secret in a 0600
// conf file, the session file given for input and save. Stopped by its pid.
import { spawn, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { writeFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

export interface RunningEngine {
  port: number;
  secret: string;
  url: string;
  stop: () => Promise<void>;
}

async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address() as { port: number };
      server.close(() => resolve(port));
    });
  });
}

async function answers(port: number): Promise<boolean> {
  try {
    const r = await fetch(`http://127.0.0.1:${port}/jsonrpc`, {
      method: 'POST',
      body: JSON.stringify({ jsonrpc: '2.0', id: 'up', method: 'system.listMethods', params: [] }),
    });
    return r.ok;
  } catch {
    return false;
  }
}

/**
 * Starts aria2c with its files in `dir` (conf, session); an existing session file is kept. `port`: the
 * port of an engine stopped before, for a restart the interface's socket reaches at its old address.
 */
export async function startEngine(dir: string, secret = randomBytes(24).toString('hex'), extraArgs: string[] = [], port?: number): Promise<RunningEngine> {
  port ??= await freePort();
  const conf = join(dir, 'aria2.conf');
  const session = join(dir, 'aria2-0.session');
  writeFileSync(conf, `rpc-secret=${secret}\n`, { mode: 0o600 });
  if (!existsSync(session)) writeFileSync(session, '');
  const child: ChildProcess = spawn(
    'aria2c',
    [
      '--enable-rpc', '--rpc-listen-all=false', `--rpc-listen-port=${port}`, '--rpc-allow-origin-all',
      `--save-session=${session}`, `--input-file=${session}`, '--save-session-interval=60',
      '--allow-overwrite=true', '--auto-file-renaming=false', '--continue=true', '--max-concurrent-downloads=5',
      '--max-tries=3', '--retry-wait=3', '--max-download-result=10000', '--pause=true',
      `--conf-path=${conf}`, `--stop-with-process=${process.pid}`, '--quiet=true', ...extraArgs,
    ],
    { stdio: 'ignore' },
  );
  for (let i = 0; i < 300 && child.exitCode === null && !(await answers(port)); i += 1) await new Promise((r) => setTimeout(r, 100));
  const stop = () =>
    new Promise<void>((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', () => resolve());
      process.kill(child.pid!, 'SIGTERM');
    });
  return { port, secret, url: `ws://127.0.0.1:${port}/jsonrpc`, stop };
}
