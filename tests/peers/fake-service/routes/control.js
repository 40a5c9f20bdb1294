'use strict';
// Test control: request log, fault rules, scripted codes and refused tokens.

function register(router, state) {
  router.add('GET', '/__control/log', (req, res, ctx) => ctx.json(200, state.log));
  router.add('DELETE', '/__control/log', (req, res, ctx) => {
    state.log = [];
    ctx.json(200, null);
  });
  router.add('POST', '/__control/faults', (req, res, ctx) => {
    const rules = Array.isArray(ctx.body) ? ctx.body : [ctx.body];
    for (const rule of rules) state.faults.push({ times: 1, ...rule });
    ctx.json(200, state.faults.length);
  });
  router.add('DELETE', '/__control/faults', (req, res, ctx) => {
    state.faults = [];
    ctx.json(200, null);
  });
  router.add('POST', '/__control/codes', (req, res, ctx) => {
    state.codes.set(String(ctx.body.code), ctx.body.record);
    const token = ctx.body.record && ctx.body.record.token;
    if (typeof token === 'string' && !state.tokens.has(token)) {
      state.tokens.set(token, { userId: ctx.body.record.userId, refused: false });
    }
    ctx.json(200, null);
  });
  router.add('POST', '/__control/records', (req, res, ctx) => {
    const entry = state.tokens.get(String(ctx.body.token)) ?? { userId: String(ctx.body.userId ?? '') };
    state.tokens.set(String(ctx.body.token), { ...entry, refused: Boolean(ctx.body.refuse) });
    ctx.json(200, null);
  });
  router.add('POST', '/__control/team', (req, res, ctx) => {
    const id = Number(ctx.body.id);
    const entry = state.teams.get(id) ?? {};
    if (ctx.body.roleId !== undefined) entry.roleId = ctx.body.roleId;
    if (ctx.body.detail !== undefined) entry.detail = ctx.body.detail;
    if (ctx.body.record !== undefined) entry.record = ctx.body.record;
    state.teams.set(id, entry);
    ctx.json(200, null);
  });
  router.add('POST', '/__control/reset', (req, res, ctx) => {
    state.reset();
    ctx.json(200, null);
  });
}

module.exports = { register };
