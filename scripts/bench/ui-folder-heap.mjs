#!/usr/bin/env node
// What the page keeps alive while a folder uploads: the interface built for the test bridge in headless
// chromium, tessora-bridge, moto behind the fault proxy and the fake service (as ui-uploads-scale.mjs);
// once AT of the folder's FILES files are done, a heap snapshot of the page (after a collection), summed
// by kind: the 40 largest by size and the 25 most numerous. The snapshot holds the renderer's native
// objects beside the script's (the DevTools client's records of the page's requests among them).
// Usage: node scripts/bench/ui-folder-heap.mjs [FILES (4,000)] [AT (FILES / 2)]; TESSORA_BRIDGE names the
// tessora-bridge program (default build/release's).
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { shutDown } from '../../ui/e2e/support.mjs';
import { completionsOf, startUiBench, until, writeTree } from './realCore.mjs';

const FILES = Number(process.argv[2] ?? 4000);
const AT = Number(process.argv[3] ?? FILES / 2);
const work = mkdtempSync(join(tmpdir(), 'tessora-heap-'));
const parts = [];
try {
  const { bridge, token, context, page } = await startUiBench(work, { buildDir: 'build/release', parts, program: process.env.TESSORA_BRIDGE ? resolve(process.env.TESSORA_BRIDGE) : undefined });
  await page.getByRole('link', { name: 'Transfer tasks' }).click();
  const root = join(work, 'files', 'Folder');
  writeTree(root, FILES, 2);
  const completions = completionsOf(bridge, token);
  await completions.open;
  await page.evaluate((a) => window.__tessoraBridge.dialogAnswers.push(a), [root]);
  await page.getByTestId('upload-menu').click();
  await page.getByTestId('upload-folder').click();
  await until('files done', () => completions.count() >= AT, 3600000, 1000);
  const cdp = await context.newCDPSession(page);
  await cdp.send('HeapProfiler.enable');
  const chunks = [];
  cdp.on('HeapProfiler.addHeapSnapshotChunk', (e) => chunks.push(e.chunk));
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  const snap = JSON.parse(chunks.join(''));
  const f = snap.snapshot.meta.node_fields;
  const types = snap.snapshot.meta.node_types[0];
  const n = f.length;
  const [iType, iName, iSize] = ['type', 'name', 'self_size'].map((k) => f.indexOf(k));
  const by = new Map();
  let total = 0;
  for (let i = 0; i < snap.nodes.length; i += n) {
    const t = types[snap.nodes[i + iType]];
    // Objects, closures and native objects by their constructor's name; strings, code and the rest by kind.
    const name = t === 'object' || t === 'closure' || t === 'native' ? `${t}:${snap.strings[snap.nodes[i + iName]]}` : t;
    const size = snap.nodes[i + iSize];
    total += size;
    const e = by.get(name) ?? { size: 0, count: 0 };
    e.size += size;
    e.count += 1;
    by.set(name, e);
  }
  console.log(`at ${completions.count()} of ${FILES} done: ${(total / 1048576).toFixed(1)} MB in ${snap.nodes.length / n} nodes`);
  for (const [k, v] of [...by].sort((a, b) => b[1].size - a[1].size).slice(0, 40)) console.log(`${(v.size / 1048576).toFixed(2).padStart(7)} MB ${String(v.count).padStart(8)}  ${k.slice(0, 100)}`);
  for (const [k, v] of [...by].sort((a, b) => b[1].count - a[1].count).slice(0, 25)) console.log(`count ${String(v.count).padStart(8)} ${(v.size / 1048576).toFixed(2).padStart(7)} MB  ${k.slice(0, 100)}`);
  completions.stop();
  await context.close();
} finally {
  await shutDown(work, ...parts);
}
process.exit(0);
