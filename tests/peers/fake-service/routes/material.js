'use strict';
// "/velkor-material/" routes of the interface: assets and folders, permissions, upload
// registration, groups, previews and the download-traffic report. Thumbnails are served too.
const { asset, assetsOf, folderRecord } = require('../lib/data');
const { guarded } = require('../lib/identity');

function register(router, state) {
  const add = (method, path, handler) => router.add(method, path, guarded(state, handler));

  add('POST', '/velkor-material/assets', (req, res, ctx) => {
    const body = ctx.body ?? {};
    const ids = Array.isArray(body.folderIds) ? body.folderIds : body.folderId !== undefined ? [body.folderId] : [];
    const parents = ids.length === 0 ? [0] : ids.map(Number);
    let assets = parents.flatMap((id) => assetsOf(ctx.base, id, state.folders));
    if (ids.length === 0) assets = state.folders.flatMap((f) => assetsOf(ctx.base, f.id, state.folders));
    const keyword = Array.isArray(body.keywords) ? String(body.keywords[0] ?? '') : '';
    if (keyword) assets = assets.filter((a) => a.name.includes(keyword));
    const folders = state.folders
      .filter((f) => parents.includes(f.parentId))
      .filter((f) => !keyword || f.name.includes(keyword))
      .map((f) => folderRecord(ctx.base, f, state.folders));
    const start = Number(body.startPoint ?? 0);
    const end = Number(body.endPoint ?? start + 50);
    // The item range pages the assets; the (few) sub-folders come whole.
    return ctx.ok({ folders, folderCount: folders.length, assets: assets.slice(start, end), totalCount: assets.length });
  });

  add('GET', '/velkor-material/folders', (req, res, ctx) => {
    const parentId = Number(ctx.query.parentId ?? 0);
    return ctx.ok(
      state.folders
        .filter((f) => f.parentId === parentId)
        .map((f) => {
          const r = folderRecord(ctx.base, f, state.folders);
          return { id: r.id, name: r.name, folderCount: r.folderCount, assetCount: r.assetCount, parentId: r.parentId };
        }),
    );
  });
  add('GET', '/velkor-material/folders/:id', (req, res, ctx) => {
    const folder = state.folders.find((f) => String(f.id) === ctx.params.id);
    if (!folder) return ctx.refuse('404', 'no such folder');
    return ctx.ok({ ...folderRecord(ctx.base, folder, state.folders), folderRoleId: folder.id === 4 ? 4 : 1 });
  });
  add('POST', '/velkor-material/folders', (req, res, ctx) => {
    const { parentId, name } = ctx.body ?? {};
    if (typeof name !== 'string' || name === '') return ctx.refuse('400', 'name required');
    const folder = { id: state.nextFolderId++, name, parentId: Number(parentId ?? 0), assetCount: 0 };
    state.folders.push(folder);
    return ctx.ok({ id: folder.id, name: folder.name });
  });
  add('POST', '/velkor-material/folderMember/hasAuth', (req, res, ctx) => {
    const { folderId, authType } = ctx.body ?? {};
    if (!['CREATE_FOLDER', 'DOWNLOAD', 'UPLOAD'].includes(authType)) return ctx.refuse('400', 'bad authType');
    // Folder 4 is view-only for the fake user.
    return ctx.ok(Number(folderId) !== 4);
  });
  add('POST', '/velkor-material/upload-batch', (req, res, ctx) => {
    const entries = Array.isArray(ctx.body) ? ctx.body : [];
    const created = entries.map((entry, i) => ({ id: 900000 + state.uploads.length + i, ...entry }));
    state.uploads.push(...created);
    return ctx.ok(created);
  });
  add('POST', '/velkor-material/materialGroup/list', (req, res, ctx) => {
    const { groupIds = [], page = 1, pageSize = 20 } = ctx.body ?? {};
    const groupId = Number(groupIds[0]);
    const folderId = groupId - 900;
    const records = [0, 1, 2].map((i) => ({ ...asset(ctx.base, folderId, 5000 + i), groupId }));
    const from = (Number(page) - 1) * Number(pageSize);
    return ctx.ok([{ id: groupId, assets: { records: records.slice(from, from + Number(pageSize)), total: records.length } }]);
  });
  add('GET', '/velkor-material/assets/previews/:id', (req, res, ctx) =>
    ctx.ok({ previewUrl: [`${ctx.base}/thumbs/${ctx.params.id}.svg`], pageNo: Number(ctx.query.pageNo ?? 1) }),
  );
  add('GET', '/velkor-material/assets/download/:id', (req, res, ctx) => {
    state.traffic.push(Number(ctx.params.id));
    return ctx.ok(null);
  });

  // Thumbnails: a small generated picture per name (no identity needed, like a CDN).
  router.add('GET', '/thumbs/:name', (req, res, ctx) => {
    const hue = [...ctx.params.name].reduce((h, c) => (h * 31 + c.charCodeAt(0)) % 360, 7);
    const svg =
      `<svg xmlns="http://www.w3.org/2000/svg" width="160" height="120" viewBox="0 0 160 120">` +
      `<rect width="160" height="120" fill="hsl(${hue} 60% 80%)"/><circle cx="80" cy="60" r="28" fill="hsl(${hue} 60% 45%)"/></svg>`;
    ctx.send(200, 'image/svg+xml', svg);
  });
}

module.exports = { register };
