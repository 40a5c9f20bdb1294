'use strict';
// "/velkor-user/" routes: the user, its config, the teams and their settings.
const { TEAMS, USER } = require('../lib/data');
const { guarded } = require('../lib/identity');

function register(router, state) {
  const add = (method, path, handler) => router.add(method, path, guarded(state, handler));

  add('GET', '/velkor-user/user', (req, res, ctx) =>
    ctx.ok({
      ...USER,
      avatarUrl: `${ctx.base}/thumbs/avatar.svg`,
      config: state.userConfig.lastSpaceId === null ? {} : { lastSpaceId: state.userConfig.lastSpaceId },
    }),
  );
  add('POST', '/velkor-user/user/config', (req, res, ctx) => {
    if (typeof ctx.body?.lastSpaceId !== 'number') return ctx.refuse('400', 'lastSpaceId must be a number');
    state.userConfig.lastSpaceId = ctx.body.lastSpaceId;
    return ctx.ok(null);
  });
  add('GET', '/velkor-user/org', (req, res, ctx) =>
    ctx.ok(TEAMS.map((t) => ({ ...t, logo: `${ctx.base}/thumbs/team-${t.id}.svg`, ...state.teams.get(t.id)?.record }))),
  );
  add('GET', '/velkor-user/org/members/:userId', (req, res, ctx) => {
    const orgId = Number(ctx.headers['x-org-id'] ?? 0);
    if (!TEAMS.some((t) => t.id === orgId)) return ctx.ok(null);
    return ctx.ok({
      userId: ctx.params.userId,
      avatarUrl: `${ctx.base}/thumbs/avatar.svg`,
      orgNickName: 'Fake Member',
      orgRealName: '测试成员',
      phone: '+10000000000',
      roleId: state.teams.get(orgId)?.roleId ?? (orgId === 101 ? 1 : 3),
    });
  });
  add('GET', '/velkor-user/org/:id', (req, res, ctx) => {
    const team = TEAMS.find((t) => String(t.id) === ctx.params.id);
    if (!team) return ctx.refuse('404', 'no such team');
    return ctx.ok({
      memory: 1024 ** 4,
      usedMemory: 200 * 1024 ** 3,
      downloadMemory: 500 * 1024 ** 3,
      usedDownloadMemory: team.id * 1024 ** 2,
      ...state.teams.get(team.id)?.detail,
    });
  });
  add('GET', '/velkor-user/orgV2/:id', (req, res, ctx) => {
    const team = TEAMS.find((t) => String(t.id) === ctx.params.id);
    if (!team) return ctx.refuse('404', 'no such team');
    return ctx.ok({ id: team.id, switchTeam: team.id === 102 ? 0 : 1 });
  });
}

module.exports = { register };
