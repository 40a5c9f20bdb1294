// What the real-core benches share: their command line, waiting for a condition, and the peers behind
// tessora-bridge (moto behind the fault proxy, the fake service handing out moto's credentials).
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { startBridge, startFaultProxy, startMoto } from '../../ui/e2e/realPeers.mjs';
import { freePort, repoRoot } from '../../ui/e2e/support.mjs';

const require = createRequire(import.meta.url);
const fakeService = require(resolve(repoRoot, 'tests/peers/fake-service/server.js'));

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
