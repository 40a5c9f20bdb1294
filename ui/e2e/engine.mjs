// A real aria2c for the browser suite, started as the core starts it (loopback, random secret in a
// 0600 conf file, a session file); stopped by its pid.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { freePort } from './support.mjs';

export async function startEngine(dir) {
  const port = await freePort();
  const secret = randomBytes(24).toString('hex');
  const conf = join(dir, 'aria2.conf');
  const session = join(dir, 'aria2-0.session');
  writeFileSync(conf, `rpc-secret=${secret}\n`, { mode: 0o600 });
  writeFileSync(session, '');
  const child = spawn('aria2c', [
    '--enable-rpc', '--rpc-listen-all=false', `--rpc-listen-port=${port}`, '--rpc-allow-origin-all',
    `--save-session=${session}`, `--input-file=${session}`, '--allow-overwrite=true', '--auto-file-renaming=false',
    '--continue=true', '--max-concurrent-downloads=5', '--pause=true', `--conf-path=${conf}`,
    `--stop-with-process=${process.pid}`, '--quiet=true',
  ], { stdio: 'ignore' });
  for (let i = 0; i < 100; i += 1) {
    const up = await fetch(`http://127.0.0.1:${port}/jsonrpc`, { method: 'POST', body: '{"jsonrpc":"2.0","id":"u","method":"system.listMethods"}' })
      .then((r) => r.ok, () => false);
    if (up) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const stop = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', () => resolve());
      process.kill(child.pid, 'SIGTERM');
    });
  return { port, secret, url: `ws://127.0.0.1:${port}/jsonrpc`, stop };
}
