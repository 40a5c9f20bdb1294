'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const net = require('node:net');
const path = require('node:path');
const { start } = require('../server');
const { EXTENSIONS, UNSAFE_NAME, USER } = require('../lib/data');

const identity = { 'x-user-id': USER.userId, 'x-org-id': '0', 'x-token': `token-${USER.userId}-0` };

async function withServer(fn) {
  const service = await start();
  const base = `http://127.0.0.1:${service.port}`;
  try {
    await fn(base, service);
  } finally {
    await service.close();
  }
}

const control = (base, route, body, method = 'POST') =>
  fetch(`${base}/__control/${route}`, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });

test('the command line prints the chosen port and serves on it', async () => {
  const child = spawn(process.execPath, [path.join(__dirname, '..', 'server.js'), '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const line = await new Promise((resolve, reject) => {
      child.stdout.once('data', (d) => resolve(d.toString()));
      child.once('exit', (code) => reject(new Error(`exited ${code}`)));
    });
    const port = Number(/^PORT (\d+)\n/.exec(line)[1]);
    assert.ok(port > 0);
    const reply = await fetch(`http://127.0.0.1:${port}/velkor-user/user`, { headers: identity });
    assert.equal((await reply.json()).result.userId, USER.userId);
  } finally {
    child.kill('SIGTERM');
  }
});

test('the sign-in page sends the browser back with a one-time code that exchanges for a record', async () => {
  await withServer(async (base) => {
    const state = 'eyJhbGciOiJub25lIn0.eyJyZXR1cm5UbyI6InRlc3NvcmEtc3luYzovL2xvZ2luIn0.';
    const page = await fetch(`${base}/auth?state=${state}`, { redirect: 'manual' });
    assert.equal(page.status, 302);
    const target = new URL(page.headers.get('location'));
    assert.equal(target.protocol, 'tessora-sync:');
    assert.equal(target.hostname, 'login');
    const code = target.searchParams.get('code');

    const exchange = () =>
      fetch(`${base}/auth/code`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code }) });
    const first = await exchange();
    assert.equal(first.status, 200);
    const record = await first.json();
    assert.equal(record.userId, USER.userId);
    assert.equal(record.orgId, '0');
    assert.equal(typeof record.token, 'string');
    assert.equal((await exchange()).status, 400);

    const user = await fetch(`${base}/velkor-user/user`, { headers: { 'x-user-id': record.userId, 'x-token': record.token } });
    assert.equal((await user.json()).code, '0');

    const bad = await fetch(`${base}/auth?state=bogus`, { redirect: 'manual' });
    assert.equal(bad.status, 400);
  });
});

test('service routes refuse a missing, unknown or refused token', async () => {
  await withServer(async (base) => {
    const get = async (headers) => (await (await fetch(`${base}/velkor-user/org`, { headers })).json()).code;
    assert.equal(await get({}), '401');
    assert.equal(await get({ ...identity, 'x-token': 'forged' }), '401');
    assert.equal(await get(identity), '0');
    await control(base, 'records', { token: identity['x-token'], refuse: true });
    assert.equal(await get(identity), '401');
  });
});

test('the library holds folders of 45 and 1,200 assets with unsafe, long and CJK names', async () => {
  await withServer(async (base) => {
    const list = async (body) => {
      const reply = await fetch(`${base}/velkor-material/assets`, {
        method: 'POST',
        headers: { ...identity, 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      return (await reply.json()).result;
    };
    const small = await list({ folderIds: [1], startPoint: 0, endPoint: 500 });
    assert.equal(small.totalCount, 45);
    const big = await list({ folderIds: [2], startPoint: 500, endPoint: 1000 });
    assert.equal(big.totalCount, 1200);
    assert.equal(big.assets.length, 500);
    const root = await list({ folderIds: [], startPoint: 0, endPoint: 10 });
    const names = root.folders.map((f) => f.name);
    assert.ok(names.includes(UNSAFE_NAME));
    assert.ok(names.some((n) => /[\u4e00-\u9fff]/.test(n)));
    assert.ok(names.some((n) => n.length > 100));
    const folders = await (await fetch(`${base}/velkor-material/folders?parentId=1`, { headers: identity })).json();
    assert.deepEqual(folders.result.map((f) => f.name), ['Nested']);
  });
});

test('fault rules answer statuses, retry-after, refusals, delays and dropped connections, in order', async () => {
  await withServer(async (base) => {
    await control(base, 'faults', [
      { method: 'GET', path: '/velkor-user/user', status: 503, times: 2 },
      { path: '/velkor-user/user', status: 429, headers: { 'retry-after': '2' } },
      { path: '/velkor-user/org*', refuse: { code: 'E9', message: 'no' } },
      { path: '/velkor-user/user', drop: true },
      { path: '/velkor-user/user', delayMs: 150 },
    ]);
    const user = () => fetch(`${base}/velkor-user/user`, { headers: identity });
    assert.equal((await user()).status, 503);
    assert.equal((await user()).status, 503);
    const limited = await user();
    assert.equal(limited.status, 429);
    assert.equal(limited.headers.get('retry-after'), '2');
    assert.equal((await (await fetch(`${base}/velkor-user/org/101`, { headers: identity })).json()).code, 'E9');
    await assert.rejects(user());
    const started = Date.now();
    assert.equal((await user()).status, 200);
    assert.ok(Date.now() - started >= 140);
    assert.equal((await user()).status, 200);

    const log = await (await control(base, 'log', undefined, 'GET')).json();
    assert.equal(log.filter((e) => e.path === '/velkor-user/user').length, 6);
    assert.equal(log[0].headers['x-token'], identity['x-token']);
  });
});

test('answers CORS preflights and marks every answer for any origin', async () => {
  await withServer(async (base) => {
    const preflight = await fetch(`${base}/velkor-user/user`, {
      method: 'OPTIONS',
      headers: { Origin: 'tessora://localhost', 'Access-Control-Request-Headers': 'x-token' },
    });
    assert.equal(preflight.status, 204);
    assert.match(preflight.headers.get('access-control-allow-headers'), /x-token/);
    const reply = await fetch(`${base}/velkor-user/user`, { headers: identity });
    assert.equal(reply.headers.get('access-control-allow-origin'), '*');
    assert.match(reply.headers.get('access-control-expose-headers'), /retry-after/);
  });
});

test('answers every route of the interface with a success envelope', async () => {
  await withServer(async (base) => {
    const routes = [
      ['GET', '/velkor-user/user', undefined, (r) => r.userId === USER.userId],
      ['GET', '/velkor-user/org', undefined, (r) => r.length === 3],
      ['POST', '/velkor-user/user/config', { lastSpaceId: 101 }, (r) => r === null],
      ['GET', '/velkor-user/org/101', undefined, (r) => r.memory > 0],
      ['GET', '/velkor-user/org/members/10001', undefined, (r) => r === null],
      ['GET', '/velkor-user/orgV2/102', undefined, (r) => r.switchTeam === 0],
      ['POST', '/velkor-material/assets', { folderId: 1, startPoint: 0, endPoint: 10 }, (r) => r.totalCount === 45 && r.assets.length === 10],
      ['GET', '/velkor-material/folders?parentId=0', undefined, (r) => r.length === 5],
      ['GET', '/velkor-material/folders/4', undefined, (r) => r.folderRoleId === 4],
      ['POST', '/velkor-material/folders', { parentId: 1, name: '新建' }, (r) => r.id >= 1000 && r.name === '新建'],
      ['POST', '/velkor-material/folderMember/hasAuth', { folderId: 4, authType: 'UPLOAD' }, (r) => r === false],
      ['POST', '/velkor-material/upload-batch', [{ name: 'a', size: 1, extension: 'png', folderIds: [1], storePath: 'sync/x.png', source: 'LOCAL_UPLOAD' }], (r) => r[0].id > 0],
      ['POST', '/velkor-material/materialGroup/list', { groupIds: [901], page: 1, pageSize: 2 }, (r) => r[0].assets.total === 3 && r[0].assets.records.length === 2],
      ['GET', '/velkor-material/assets/previews/10001?pageNo=1&pageSize=1', undefined, (r) => r.previewUrl.length === 1],
      ['GET', '/velkor-material/assets/download/10001', undefined, (r) => r === null],
    ];
    for (const [method, route, body, check] of routes) {
      const reply = await fetch(base + route, {
        method,
        headers: { ...identity, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const envelope = await reply.json();
      assert.equal(envelope.code, '0', `${method} ${route}`);
      assert.ok(check(envelope.result), `${method} ${route}: ${JSON.stringify(envelope.result).slice(0, 200)}`);
    }
    const thumb = await fetch(`${base}/thumbs/10001.svg`);
    assert.equal(thumb.headers.get('content-type'), 'image/svg+xml');
  });
});

test('each space has its own library; assets cover every extension, role and a missing download or thumbnail', async () => {
  await withServer(async (base) => {
    const list = async (orgId, body) => {
      const reply = await fetch(`${base}/velkor-material/assets`, {
        method: 'POST',
        headers: { ...identity, 'x-org-id': String(orgId), 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      return (await reply.json()).result;
    };
    const personal = await list(0, { folderIds: [2], filterFlag: true, startPoint: 0, endPoint: 1200 });
    const team = await list(101, { folderIds: [2], filterFlag: true, startPoint: 0, endPoint: 2 });
    assert.equal(personal.assets[2].name, 'asset-2-0002');
    assert.equal(team.assets[0].name, 'team101-asset-2-0000');
    assert.equal(team.totalCount, 1200);
    const teamFolders = await list(101, { folderIds: [0], filterMaterialFlag: true, startPoint: 0, endPoint: 2 });
    assert.equal(teamFolders.folderCount, 5);
    assert.deepEqual(teamFolders.folders.map((f) => f.name), ['Design Team · Small folder', 'Design Team · Big folder']);

    assert.deepEqual(new Set(personal.assets.map((a) => a.extension)), new Set(EXTENSIONS));
    assert.deepEqual(new Set(personal.assets.map((a) => a.folderRoleId)), new Set([undefined, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9]));
    assert.ok(personal.assets.some((a) => a.downloadUrl === ''));
    const missing = personal.assets.find((a) => a.thumbnail.url.includes('/missing-'));
    assert.equal((await fetch(missing.thumbnail.url)).status, 404);
    const thumb = await fetch(personal.assets[0].thumbnail.url, { headers: { Origin: 'tessora://localhost' } });
    assert.equal(thumb.status, 200);
    assert.equal(thumb.headers.get('access-control-allow-origin'), '*');
  });
});

test('registered uploads are listed in their folder, in the whole space and in the folder counts', async () => {
  await withServer(async (base) => {
    const call = async (method, route, body, orgId = 0) => {
      const reply = await fetch(base + route, {
        method,
        headers: { ...identity, 'x-org-id': String(orgId), ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const envelope = await reply.json();
      assert.equal(envelope.code, '0', `${method} ${route}: ${JSON.stringify(envelope)}`);
      return envelope.result;
    };
    const entry = (name, folderIds, size = 5) => ({ name, size, extension: 'png', folderIds, storePath: `sync/${name}.png`, source: 'LOCAL_UPLOAD' });
    const before = (await call('GET', '/velkor-material/folders?parentId=0')).find((f) => f.id === 1).assetCount;
    const [inFolder] = await call('POST', '/velkor-material/upload-batch', [entry('mine-in-1', [1], 3 << 20)]);
    const [loose] = await call('POST', '/velkor-material/upload-batch', [entry('mine-loose', [])]);
    // The root named as folder 0 is the same place.
    await call('POST', '/velkor-material/upload-batch', [entry('mine-root', [0])]);
    const [team] = await call('POST', '/velkor-material/upload-batch', [entry('mine-team', [1])], 101);

    const names = async (body, orgId = 0) => (await call('POST', '/velkor-material/assets', body, orgId)).assets.map((a) => a.name);
    // case: the listing asked for | space | what it starts with | what it must not hold
    const cases = [
      ['the folder', { folderIds: [1], startPoint: 0, endPoint: 50 }, 0, ['mine-in-1'], ['mine-loose', 'mine-team']],
      ['the whole space', { folderIds: [], startPoint: 0, endPoint: 50 }, 0, ['mine-root', 'mine-loose', 'mine-in-1'], ['mine-team']],
      ['another folder', { folderIds: [2], startPoint: 0, endPoint: 50 }, 0, [], ['mine-in-1', 'mine-loose', 'mine-root']],
      ['the team space', { folderIds: [1], startPoint: 0, endPoint: 50 }, 101, ['mine-team'], ['mine-in-1']],
      ['a keyword', { folderIds: [], keywords: ['mine-'], startPoint: 0, endPoint: 50 }, 0, ['mine-root', 'mine-loose', 'mine-in-1'], []],
    ];
    for (const [what, body, orgId, first, absent] of cases) {
      const listed = await names(body, orgId);
      assert.deepEqual(listed.slice(0, first.length), first, `${what}: ${listed.slice(0, 5)}`);
      for (const name of absent) assert.ok(!listed.includes(name), `${what} lists ${name}`);
    }
    const folder1 = (await call('GET', '/velkor-material/folders?parentId=0')).find((f) => f.id === 1);
    assert.equal(folder1.assetCount, before + 1);
    assert.equal((await call('GET', '/velkor-material/folders/1')).assetCount, before + 1);

    // The listed download serves as many bytes as the registered size, large ones too.
    const listed = (await call('POST', '/velkor-material/assets', { folderIds: [1], startPoint: 0, endPoint: 1 })).assets[0];
    assert.equal(listed.id, inFolder.id);
    const whole = await fetch(listed.downloadUrl);
    assert.equal((await whole.arrayBuffer()).byteLength, 3 << 20);
    const part = await fetch(listed.downloadUrl, { headers: { Range: 'bytes=10-19' } });
    assert.equal(part.status, 206);
    assert.equal((await part.arrayBuffer()).byteLength, 10);
    assert.ok(loose.id > 0 && team.id > 0);
  });
});

test('a new server takes the port of one that just ended while its connections are closing', async () => {
  const first = await start();
  const port = first.port;
  // The server closes first, so the port keeps connections in TIME_WAIT after it has gone.
  for (let i = 0; i < 3; i += 1) await (await fetch(`http://127.0.0.1:${port}/__control/log`, { headers: { Connection: 'close' } })).text();
  await first.close();
  const second = await start({ port });
  try {
    assert.equal(second.port, port);
  } finally {
    await second.close();
  }
});

// A client that keeps a connection for its next call must be the one that closes it: a service that
// closes it as idle can do so while the call is on its way, which then fails with ECONNRESET (seen with
// fetch in a test process whose timers ran late).
test('a kept-alive connection left idle is not closed by the service', async () => {
  await withServer(async (base) => {
    const { port } = new URL(base);
    const socket = net.connect(Number(port), '127.0.0.1');
    let received = '';
    let ended = false;
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => (received += chunk));
    socket.on('end', () => (ended = true));
    socket.on('error', () => (ended = true));
    const ask = () => socket.write(`GET /__control/log HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: keep-alive\r\n\r\n`);
    const answers = () => received.split('HTTP/1.1 200').length - 1;
    const waitFor = async (what) => {
      while (!what() && !ended) await new Promise((r) => setTimeout(r, 20));
    };
    try {
      ask();
      await waitFor(() => answers() === 1);
      assert.equal(answers(), 1);
      // Past Node's own idle limit for kept-alive connections (5 s, checked about once a second).
      await new Promise((r) => setTimeout(r, 7000));
      assert.equal(ended, false, 'the service closed the idle connection');
      ask();
      await waitFor(() => answers() === 2);
      assert.equal(answers(), 2);
    } finally {
      socket.destroy();
    }
  });
});
