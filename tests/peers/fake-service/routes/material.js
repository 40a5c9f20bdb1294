'use strict';
// "/velkor-material/" routes of the interface: assets and folders, permissions, upload
// registration, groups, previews and the download-traffic report. Thumbnails are served too.
const { asset, assetsOf, folderRecord, uploadedAsset } = require('../lib/data');
const { guarded } = require('../lib/identity');

function register(router, state) {
  const add = (method, path, handler) => router.add(method, path, guarded(state, handler));

  const spaceOf = (ctx) => Number(ctx.headers['x-org-id'] ?? 0) || 0;

  // Folder selection: `folderIds` [] or [0], or `folderId` 0, is the whole space; otherwise the folder itself.
  add('POST', '/velkor-material/assets', (req, res, ctx) => {
    const body = ctx.body ?? {};
    const orgId = spaceOf(ctx);
    const folders = state.foldersOf(orgId);
    const parent = Array.isArray(body.folderIds)
      ? body.folderIds.length ? Number(body.folderIds[0]) : 0
      : Number(body.folderId ?? 0);
    const sources = parent === 0 ? folders.map((f) => f.id) : [parent];
    // The whole space starts with the files uploaded outside any folder.
    const loose = parent === 0 ? state.looseUploadsOf(orgId).map((u) => uploadedAsset(ctx.base, u)).reverse() : [];
    let assets = [...loose, ...sources.flatMap((id) => assetsOf(ctx.base, id, folders, orgId))];
    const keyword = Array.isArray(body.keywords) ? String(body.keywords[0] ?? '') : '';
    if (keyword) assets = assets.filter((a) => a.name.includes(keyword));
    const allFolders = folders
      .filter((f) => f.parentId === parent)
      .filter((f) => !keyword || f.name.includes(keyword))
      .map((f) => folderRecord(ctx.base, f, folders));
    const start = Number(body.startPoint ?? 0);
    const end = Number(body.endPoint ?? start + 50);
    // The item range pages what is listed: folders when `filterMaterialFlag`, else the assets (folders whole).
    const listFolders = body.filterMaterialFlag === true;
    return ctx.ok({
      folders: listFolders ? allFolders.slice(start, end) : allFolders,
      folderCount: allFolders.length,
      assets: listFolders ? [] : assets.slice(start, end),
      totalCount: assets.length,
    });
  });

  add('GET', '/velkor-material/folders', (req, res, ctx) => {
    const parentId = Number(ctx.query.parentId ?? 0);
    const folders = state.foldersOf(spaceOf(ctx));
    return ctx.ok(
      folders
        .filter((f) => f.parentId === parentId)
        .map((f) => {
          const r = folderRecord(ctx.base, f, folders);
          return { id: r.id, name: r.name, folderCount: r.folderCount, assetCount: r.assetCount, parentId: r.parentId };
        }),
    );
  });
  add('GET', '/velkor-material/folders/:id', (req, res, ctx) => {
    const folders = state.foldersOf(spaceOf(ctx));
    const folder = folders.find((f) => String(f.id) === ctx.params.id);
    if (!folder) return ctx.refuse('404', 'no such folder');
    return ctx.ok({ ...folderRecord(ctx.base, folder, folders), folderRoleId: folder.id === 4 ? 4 : 1 });
  });
  add('POST', '/velkor-material/folders', (req, res, ctx) => {
    const { parentId, name } = ctx.body ?? {};
    if (typeof name !== 'string' || name === '') return ctx.refuse('400', 'name required');
    const folder = { id: state.nextFolderId++, name, parentId: Number(parentId ?? 0), assetCount: 0 };
    state.foldersOf(spaceOf(ctx)).push(folder);
    return ctx.ok({ id: folder.id, name: folder.name });
  });
  add('POST', '/velkor-material/folderMember/hasAuth', (req, res, ctx) => {
    const { folderId, authType } = ctx.body ?? {};
    if (!['CREATE_FOLDER', 'DOWNLOAD', 'UPLOAD'].includes(authType)) return ctx.refuse('400', 'bad authType');
    // Folder 4 is view-only for the fake user.
    return ctx.ok(Number(folderId) !== 4);
  });
  // Registered files are listed from then on: in their folder (folderIds[0]) or, without one (or with
  // folder 0), in the whole space. Their download serves the stored object (routes/files.js).
  add('POST', '/velkor-material/upload-batch', (req, res, ctx) => {
    const entries = Array.isArray(ctx.body) ? ctx.body : [];
    const orgId = spaceOf(ctx);
    const folders = state.foldersOf(orgId);
    const created = entries.map((entry, i) => ({ id: 900000 + state.uploads.length + i, ...entry }));
    state.uploads.push(...created);
    for (const upload of created) {
      const record = {
        id: upload.id,
        name: String(upload.name ?? ''),
        extension: typeof upload.extension === 'string' ? upload.extension : '',
        size: Number(upload.size) || 0,
        folderIds: Array.isArray(upload.folderIds) ? upload.folderIds.map(Number) : [],
        createTime: Date.now(),
      };
      state.fileSizes.set(record.id, record.size);
      // The root is named by no folder or by folder 0: either way the file is listed outside any folder.
      const folderId = record.folderIds.length ? record.folderIds[0] : 0;
      const folder = folderId === 0 ? undefined : folders.find((f) => f.id === folderId);
      if (folder) (folder.uploaded ??= []).push(record);
      else if (folderId === 0) state.looseUploadsOf(orgId).push(record);
    }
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

  // Thumbnails: a small generated picture per name (no identity needed, like a CDN; CORS headers on
  // every answer, so a page may draw them into a canvas). Names starting "missing-" are absent.
  router.add('GET', '/thumbs/:name', (req, res, ctx) => {
    if (ctx.params.name.startsWith('missing-')) return ctx.send(404, 'text/plain', 'no such picture');
    const hue = [...ctx.params.name].reduce((h, c) => (h * 31 + c.charCodeAt(0)) % 360, 7);
    const svg =
      `<svg xmlns="http://www.w3.org/2000/svg" width="160" height="120" viewBox="0 0 160 120">` +
      `<rect width="160" height="120" fill="hsl(${hue} 60% 80%)"/><circle cx="80" cy="60" r="28" fill="hsl(${hue} 60% 45%)"/></svg>`;
    ctx.send(200, 'image/svg+xml', svg);
  });
}

module.exports = { register };
