'use strict';
// Identity check of the service routes: the token must be one the fake issued, not refused, and
// belong to the user named in "x-user-id".

function authorised(state, ctx) {
  const token = ctx.headers['x-token'];
  const entry = typeof token === 'string' ? state.tokens.get(token) : undefined;
  if (!entry || entry.refused || entry.userId !== ctx.headers['x-user-id']) {
    ctx.refuse('401', 'sign-in expired');
    return false;
  }
  return true;
}

/** Wraps a handler so it runs only for an authorised request. */
const guarded = (state, handler) => (req, res, ctx) => {
  if (authorised(state, ctx)) return handler(req, res, ctx);
  return undefined;
};

module.exports = { authorised, guarded };
