'use strict';
// Asset files for the download engine, with `Range` support, and a control call that adds a folder of
// small plain assets (no groups) for download tests. A file's bytes follow from its id and size alone.
const { EXTENSIONS } = require('../lib/data');

/** Deterministic content of asset `id`: byte k is (id * 31 + k * 7) mod 251. */
function fileBytes(id, size) {
  return rangeBytes(id, 0, size);
}

/** Bytes [from, to) of asset `id`. */
function rangeBytes(id, from, to) {
  const out = Buffer.alloc(Math.max(0, to - from));
  for (let k = from; k < to; k += 1) out[k - from] = (id * 31 + k * 7) % 251;
  return out;
}

const CHUNK = 1 << 20;

/** Writes bytes [from, to) of asset `id` chunk by chunk (an uploaded file may be large), then ends. */
function streamBytes(res, id, from, to) {
  let at = from;
  const pump = () => {
    while (at < to) {
      const next = Math.min(to, at + CHUNK);
      const more = res.write(rangeBytes(id, at, next));
      at = next;
      if (!more) return void res.once('drain', pump);
    }
    res.end();
  };
  res.on('close', () => (at = to));
  pump();
}

const standardSize = (id) => 1024 * ((id % 10000) * 37 + 11);

function register(router, state) {
  state.fileSizes ??= new Map();

  router.add('GET', '/files/:name', (req, res, ctx) => {
    const id = Number.parseInt(ctx.params.name, 10);
    if (!Number.isInteger(id) || id < 0) return ctx.send(404, 'text/plain', 'no such file');
    const size = state.fileSizes.get(id) ?? standardSize(id);
    const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '');
    let start = 0;
    let end = size - 1;
    if (range) {
      if (range[1] === '') start = Math.max(0, size - Number(range[2]));
      else {
        start = Number(range[1]);
        if (range[2] !== '') end = Math.min(end, Number(range[2]));
      }
      if (start > end || start >= size) {
        res.writeHead(416, { 'Content-Range': `bytes */${size}` });
        return res.end();
      }
    }
    res.writeHead(range ? 206 : 200, {
      'Content-Type': 'application/octet-stream',
      'Content-Length': String(end + 1 - start),
      'Accept-Ranges': 'bytes',
      ...(range ? { 'Content-Range': `bytes ${start}-${end}/${size}` } : {}),
    });
    streamBytes(res, id, start, end + 1);
  });

  // {orgId?, parentId?, name, assetCount, size?}: a folder whose assets are "file-<n>" of `size` bytes.
  router.add('POST', '/__control/folders', (req, res, ctx) => {
    const { orgId = 0, parentId = 0, name, assetCount = 0, size = 4096 } = ctx.body ?? {};
    const folder = { id: state.nextFolderId++, name: String(name), parentId: Number(parentId), assetCount: Number(assetCount), plain: true };
    for (let i = 0; i < folder.assetCount; i += 1) state.fileSizes.set(folder.id * 10000 + i, Number(size) + i);
    folder.size = Number(size);
    state.foldersOf(orgId).push(folder);
    ctx.json(200, { id: folder.id });
  });
}

module.exports = { register, fileBytes, EXTENSIONS };
