#!/usr/bin/env node
// "Pause all" of 5,000 upload tasks in the core alone: tessora-bridge, moto behind the fault proxy (which
// holds every upload request, so five tasks stay uploading and the rest wait) and the fake service's STS
// route. The tasks are created in one "create_batch_upload_tasks"; once five upload, a poller asks for 20
// tasks every 100 ms (as the page does for its shown rows) while "batch_pause_tasks" is sent with every id.
// Measured: the command's answer, the time until the stored rows of every task read Paused, the worst
// poll answer meanwhile, and then a resume of the five that were running: each continues (its request
// reaches the proxy again) within the same figures.
// Usage: node scripts/bench/core-pause-all.mjs [build/release] [--files N]
// Needs build/release/tessora-bridge, moto_server and node; exits 1 when the goal is missed.
import { randomUUID } from 'node:crypto';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { shutDown } from '../../ui/e2e/support.mjs';
import { benchArgs, post, startBenchBridge, startStore, until as untilFor, writeSmallFiles } from './realCore.mjs';

const { files: FILES, buildDir } = benchArgs(5000);
const GOAL_MS = 1000;
const SIGN_IN = 'bench-sign-in-token';
const until = (what, check, ms = 120000) => untilFor(what, check, ms, 20);

const work = mkdtempSync(join(tmpdir(), 'tessora-bench-core-pause-'));
const home = join(work, 'home');
const data = join(home, '.local/share/cc.tessora.sync');
mkdirSync(data, { recursive: true });
writeFileSync(join(data, 'store-oversea.json'), JSON.stringify({ requestToken: { userId: 'u-1', orgId: 'o-1', token: SIGN_IN } }));
const { moto, proxy, service, serviceBase } = await startStore(work);
await post(`${serviceBase}/__control/sts`, { expect: { userId: 'u-1', token: SIGN_IN } });
await proxy.rules([{ method: 'PUT', action: 'delay', delayMs: 900000 }]);
const bridge = await startBenchBridge({
  buildDir,
  home,
  token: randomUUID(),
  serviceBase,
  proxy,
  env: process.env.TESSORA_LOG ? { TESSORA_LOG: process.env.TESSORA_LOG } : {},
});
let ok = false;
try {
  const files = writeSmallFiles(join(work, 'files'), FILES);
  const made = Date.now();
  const batch = await bridge.call('create_batch_upload_tasks', {
    request: { files: files.map((p, i) => ({ file_path: p, remote_path: `bench/${i}.bin` })), oss_config: { provider: 'AwsS3' } },
  });
  const ids = batch.successful_tasks;
  if (ids.length !== FILES) throw new Error(`only ${ids.length} of ${FILES} tasks were created`);
  console.log(`${FILES} tasks created in ${Date.now() - made} ms`);
  const putsHeld = async () => (await proxy.log()).filter((r) => r.method === 'PUT').length;
  await until('five uploads held by the proxy', async () => (await bridge.call('get_system_status')).activeTasks === 5 && (await putsHeld()) >= 5);
  const running = (await bridge.call('get_tasks_batch', { taskIds: ids })).filter((t) => t.status === 'Uploading').map((t) => t.id);

  // The page's poll of its shown rows, every 100 ms, while the pause runs.
  const shown = [...running, ...ids.filter((id) => !running.includes(id)).slice(0, 15)];
  let polling = true;
  let worstPoll = 0;
  let polls = 0;
  const poller = (async () => {
    while (polling) {
      const sent = Date.now();
      await bridge.call('get_tasks_batch', { taskIds: shown });
      worstPoll = Math.max(worstPoll, Date.now() - sent);
      polls += 1;
      await new Promise((r) => setTimeout(r, 100));
    }
  })();

  // TESSORA_BENCH_WAIT=s: time to attach a profiler to the bridge (its port is printed) before the pause.
  if (process.env.TESSORA_BENCH_WAIT) {
    console.log(`bridge at ${bridge.base}; pausing in ${process.env.TESSORA_BENCH_WAIT} s`);
    await new Promise((r) => setTimeout(r, Number(process.env.TESSORA_BENCH_WAIT) * 1000));
  }
  const clicked = Date.now();
  const answer = await bridge.call('batch_pause_tasks', { taskIds: ids });
  const answered = Date.now() - clicked;
  const counted = async () => {
    const s = await bridge.call('get_system_status');
    return s.activeTasks + s.pendingTasks === 0;
  };
  await until('every status row counted Paused', counted, 300000);
  const countedAt = Date.now() - clicked;
  // Then every task, read as the page reads it (once: a read of 5,000 tasks itself loads the core).
  await until('every task read Paused', async () => (await bridge.call('get_tasks_batch', { taskIds: ids })).every((t) => t.status === 'Paused'), 300000);
  const readAt = Date.now() - clicked;
  polling = false;
  await poller;
  const shownPaused = (await bridge.call('get_tasks_batch', { taskIds: shown })).every((t) => t.status === 'Paused');

  const worst = Math.max(answered, countedAt);
  console.log(`batch_pause_tasks answered after          ${answered} ms (${answer.successful_tasks.length} paused, ${answer.failed_tasks.length} failed)`);
  console.log(`every status row counted Paused after     ${countedAt} ms   goal <= ${GOAL_MS} ms  ${worst <= GOAL_MS ? 'ok' : 'MISSED'}`);
  console.log(`then all 5,000 read back Paused after     ${readAt} ms (one get_tasks_batch of every id)`);
  console.log(`worst poll of 20 shown tasks meanwhile    ${worstPoll} ms (${polls} polls)`);

  // The five that were running continue under the same run slots once resumed: their requests reach the
  // proxy again at once, not when the held ones end.
  const before = await putsHeld();
  const resumed = Date.now();
  await bridge.call('batch_resume_tasks', { taskIds: running });
  await until('the resumed uploads sent again', async () => (await putsHeld()) >= before + running.length, 60000);
  console.log(`resumed five sent their uploads again after ${Date.now() - resumed} ms`);
  ok = worst <= GOAL_MS && shownPaused && answer.failed_tasks.length === 0;
} finally {
  // TESSORA_BENCH_KEEP=1 keeps the work folder (the bridge's logs) for a look afterwards.
  await shutDown(process.env.TESSORA_BENCH_KEEP ? null : work, bridge, service, proxy, moto);
  if (process.env.TESSORA_BENCH_KEEP) console.log(`kept ${work}`);
}
process.exit(ok ? 0 : 1);
