// The suite's asset server follows the shell's serving rules, so the browser suite sees what the
// window would see.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, it } from 'node:test';
import { POLICY, startAssetServer } from './assetServer.mjs';

let dir;
let site;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'tessora-assets-'));
  mkdirSync(join(dir, 'assets'));
  mkdirSync(join(dir, 'locales/en'), { recursive: true });
  writeFileSync(join(dir, 'index.html'), '<!doctype html><div id="root"></div>');
  writeFileSync(join(dir, 'assets/a_b.js'), 'export {}');
  writeFileSync(join(dir, 'locales/en/login.json'), '{"k":"v"}');
  site = await startAssetServer(dir);
});
after(async () => {
  await site.close();
  rmSync(dir, { recursive: true, force: true });
});

const get = async (path) => {
  const reply = await fetch(site.base + path);
  return { text: await reply.text(), policy: reply.headers.get('content-security-policy'), status: reply.status };
};

it('answers pages, routes and assets by the serving rules', async () => {
  const page = '<!doctype html><div id="root"></div>';
  for (const path of ['/', '/material', '/login/', '/Assets/a_b.js']) {
    const reply = await get(path);
    assert.equal(reply.text, page, path);
    assert.ok(reply.policy.startsWith(POLICY), path);
  }
  for (const path of ['/assets/a_b.js', '/assets/a%5Fb.js']) {
    const reply = await get(path);
    assert.equal(reply.text, 'export {}', path);
    assert.equal(reply.policy, null, path);
  }
  assert.equal((await get('/locales/en/login.json/')).text, '{"k":"v"}');
});

it("adds a script-src with 'self' once, the script hashes, then the page's own", async () => {
  const { policy } = await get('/');
  const scriptSrc = policy.split(';').map((d) => d.trim()).find((d) => d.startsWith('script-src'));
  const sources = scriptSrc.split(' ').slice(1);
  assert.equal(sources.filter((s) => s === "'self'").length, 1);
  assert.equal(sources.length, 3);
  assert.equal(sources[2], "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
});
