'use strict';
// Deterministic library data: one user, a personal space, three teams and a folder tree per space with a
// folder of 45 assets and one of 1,200, with unsafe, long and CJK names. Assets cycle through extensions of
// every placeholder kind (upper case and none included), every folder role (and none), some without a
// download URL and some whose thumbnail is missing.

const UNSAFE_NAME = '<img src=x onerror=alert(1)>';
const LONG_NAME = 'A very long folder name that keeps going to test truncation in every list and card of the interface 0123456789';
const CJK_NAME = '设计素材库·二〇二四年度精选';
const EXTENSIONS = ['jpg', 'png', 'psd', 'pdf', 'mp4', 'zip', 'docx', 'xlsx', 'ai', 'fig', 'mp3', 'obj',
  'pptx', 'csv', 'ttf', 'sketch', 'xd', 'jsd', 'md', 'JPG', 'svg', 'xyz', ''];

const USER = {
  userId: '10001',
  nickName: 'Fake User',
  memory: 10 * 1024 ** 3,
  usedMemory: 3 * 1024 ** 3 + 512 * 1024 ** 2,
  memberType: 'PRO',
  proInvalidDate: Date.UTC(2030, 0, 1),
  downloadMemory: 50 * 1024 ** 3,
  usedDownloadMemory: 1024 ** 3,
};

const TEAMS = [
  { id: 101, name: 'Design Team', orgFeeType: 1, packType: 20, invalidTime: Date.UTC(2030, 5, 1), memberTotal: 12, seatCount: 20 },
  { id: 102, name: UNSAFE_NAME, orgFeeType: 2, packType: 8, invalidTime: Date.UTC(2020, 0, 1), memberTotal: 3, seatCount: 5 },
  { id: 103, name: CJK_NAME, orgFeeType: 1, packType: 30, invalidTime: Date.UTC(2031, 0, 1), memberTotal: 48, seatCount: 50 },
];

// Folder tree: id -> { id, name, parentId, assetCount }.
const FOLDERS = [
  { id: 1, name: 'Small folder', parentId: 0, assetCount: 45 },
  { id: 2, name: 'Big folder', parentId: 0, assetCount: 1200 },
  { id: 3, name: UNSAFE_NAME, parentId: 0, assetCount: 3 },
  { id: 4, name: CJK_NAME, parentId: 0, assetCount: 7 },
  { id: 5, name: LONG_NAME, parentId: 0, assetCount: 0 },
  { id: 6, name: 'Nested', parentId: 1, assetCount: 2 },
];

const CREATED_AT = Date.UTC(2024, 2, 1, 8, 0, 0);

// Team spaces name their assets "team<id>-..." so a space switch shows a different library.
function assetName(folderId, i, orgId = 0) {
  if (i === 0 && folderId === 3) return UNSAFE_NAME;
  if (i === 1 && folderId === 1) return UNSAFE_NAME;
  if (i % 17 === 5) return `${CJK_NAME}-${i}`;
  if (i % 23 === 7) return `${LONG_NAME}-${i}`;
  const prefix = orgId ? `team${orgId}-` : '';
  return `${prefix}asset-${folderId}-${String(i).padStart(4, '0')}`;
}

function asset(base, folderId, i, orgId = 0) {
  const id = folderId * 10000 + i;
  const extension = EXTENSIONS[i % EXTENSIONS.length];
  const role = i % 11 === 10 ? undefined : i % 10;
  return {
    id,
    assetId: id,
    folderRoleId: role,
    name: assetName(folderId, i, orgId),
    extension,
    size: 1024 * (i * 37 + 11),
    width: 1920,
    height: 1080,
    downloadUrl: i % 50 === 49 ? '' : `${base}/files/${id}.${extension}`,
    thumbnail: { url: i % 31 === 30 ? `${base}/thumbs/missing-${id}.svg` : `${base}/thumbs/${id}.svg` },
    createTime: CREATED_AT + i * 60000,
    groupId: i % 9 === 0 ? 900 + folderId : undefined,
    groupMaterialTotal: i % 9 === 0 ? 3 : undefined,
    folderIds: [folderId],
  };
}

// Assets of a folder added by the control API: "file-<n>" with one of a few extensions, no group.
function plainAsset(base, folder, i) {
  const folderId = folder.id;
  const id = folderId * 10000 + i;
  const extension = ['jpg', 'png', 'pdf', ''][i % 4];
  return { id, assetId: id, name: `file-${String(i).padStart(2, '0')}`, extension, size: (folder.size ?? 4096) + i,
    downloadUrl: `${base}/files/${id}.${extension}`, thumbnail: { url: `${base}/thumbs/${id}.svg` }, createTime: CREATED_AT, folderIds: [folderId] };
}

// A file registered through the upload-batch route, as the library lists it.
function uploadedAsset(base, upload) {
  const extension = upload.extension ?? '';
  return { id: upload.id, assetId: upload.id, name: upload.name, extension, size: upload.size,
    downloadUrl: `${base}/files/${upload.id}.${extension}`, thumbnail: { url: `${base}/thumbs/${upload.id}.svg` },
    createTime: upload.createTime, folderIds: upload.folderIds };
}

/** A folder's assets: the files uploaded into it first (newest first), then its own. */
function assetsOf(base, folderId, folders, orgId = 0) {
  const folder = folders.find((f) => f.id === folderId);
  if (!folder) return [];
  const uploaded = (folder.uploaded ?? []).map((u) => uploadedAsset(base, u)).reverse();
  if (folder.plain) return [...uploaded, ...Array.from({ length: folder.assetCount }, (_, i) => plainAsset(base, folder, i))];
  return [...uploaded, ...Array.from({ length: folder.assetCount }, (_, i) => asset(base, folderId, i, orgId))];
}

/** Assets in a folder, its uploaded files included. */
const assetCountOf = (folder) => folder.assetCount + (folder.uploaded?.length ?? 0);

/** The folder tree of a space: the personal one as listed, a team's with its name before each folder's. */
function foldersOfSpace(orgId) {
  const team = TEAMS.find((t) => t.id === orgId);
  return FOLDERS.map((f) => (team && f.name !== UNSAFE_NAME ? { ...f, name: `${team.name} · ${f.name}` } : { ...f }));
}

function folderRecord(base, folder, folders) {
  return {
    id: folder.id,
    name: folder.name,
    parentId: folder.parentId,
    assetCount: assetCountOf(folder),
    folderCount: folders.filter((f) => f.parentId === folder.id).length,
    createTime: CREATED_AT,
    thumbnailAssets: Array.from({ length: Math.min(3, folder.assetCount) }, (_, i) => ({
      url: `${base}/thumbs/${folder.id * 10000 + i}.svg`,
      extension: EXTENSIONS[i % EXTENSIONS.length],
    })),
    cover: folder.assetCount > 0 ? `${base}/thumbs/${folder.id * 10000}.svg` : null,
  };
}

module.exports = { USER, TEAMS, FOLDERS, EXTENSIONS, UNSAFE_NAME, LONG_NAME, CJK_NAME, asset, assetsOf, uploadedAsset, folderRecord, foldersOfSpace };
