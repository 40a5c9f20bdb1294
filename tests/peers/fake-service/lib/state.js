'use strict';
// Mutable state of one server run: issued sign-ins, codes, faults, the request log, created folders.
const { USER, foldersOfSpace } = require('./data');

function createState() {
  const state = {
    log: [],
    faults: [],
    codes: new Map(),
    tokens: new Map(),
    spaces: new Map(),
    /** The personal space's folder tree (created folders included). */
    get folders() {
      return state.foldersOf(0);
    },
    /** The folder tree of space `orgId` ("x-org-id"), made on first use. */
    foldersOf(orgId) {
      const id = Number(orgId) || 0;
      if (!state.spaces.has(id)) state.spaces.set(id, foldersOfSpace(id));
      return state.spaces.get(id);
    },
    /** Files uploaded into space `orgId` outside any folder. */
    looseUploadsOf(orgId) {
      const id = Number(orgId) || 0;
      if (!state.looseUploads.has(id)) state.looseUploads.set(id, []);
      return state.looseUploads.get(id);
    },
    looseUploads: new Map(),
    nextFolderId: 1000,
    nextCode: 1,
    userConfig: { lastSpaceId: null },
    traffic: [],
    uploads: [],
    /** Per team id: `{roleId?, detail?}` set by the control API (the member's role, the team's storage record). */
    teams: new Map(),
    reset() {
      state.teams = new Map();
      state.log = [];
      state.faults = [];
      state.codes = new Map();
      state.spaces = new Map();
      state.nextFolderId = 1000;
      state.nextCode = 1;
      state.userConfig = { lastSpaceId: null };
      state.traffic = [];
      state.uploads = [];
      state.looseUploads = new Map();
      state.fileSizes = new Map();
      state.tokens = new Map([[`token-${USER.userId}-0`, { userId: USER.userId, refused: false }]]);
    },
    /** A new one-time code whose exchange answers a fresh record of the fake user. */
    issueCode() {
      const n = state.nextCode++;
      const code = `code${String(n).padStart(4, '0')}`;
      const token = `token-${USER.userId}-${n}`;
      state.tokens.set(token, { userId: USER.userId, refused: false });
      state.codes.set(code, { userId: USER.userId, orgId: '0', token, nickName: USER.nickName });
      return code;
    },
    /** The first fault rule that matches, with one use taken. */
    takeFault(method, path) {
      for (const rule of state.faults) {
        if (rule.method && rule.method.toUpperCase() !== method) continue;
        const matches = rule.path.endsWith('*') ? path.startsWith(rule.path.slice(0, -1)) : path === rule.path;
        if (!matches) continue;
        if (rule.times === 0) continue;
        if (rule.times > 0) rule.times -= 1;
        return rule;
      }
      return null;
    },
  };
  state.reset();
  return state;
}

module.exports = { createState };
