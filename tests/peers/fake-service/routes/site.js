'use strict';
// The web site: the browser sign-in page (sends the browser back to the program with a code) and
// the code exchange.

const RETURN_ADDRESS = 'tessora-sync://login';

function decodeState(state) {
  const parts = String(state ?? '').split('.');
  if (parts.length !== 3) return null;
  try {
    const json = (p) => JSON.parse(Buffer.from(p.replace(/-/g, '+').replace(/_/g, '/'), 'base64').toString('utf8'));
    return { header: json(parts[0]), payload: json(parts[1]) };
  } catch {
    return null;
  }
}

function register(router, state) {
  const signInPage = (req, res, ctx) => {
    const decoded = decodeState(ctx.query.state);
    if (!decoded || decoded.payload.returnTo !== RETURN_ADDRESS) {
      ctx.send(400, 'text/html; charset=utf-8', '<!doctype html><title>Sign in</title><p>Bad state</p>');
      return;
    }
    const target = `${RETURN_ADDRESS}?code=${state.issueCode()}`;
    ctx.send(
      302,
      'text/html; charset=utf-8',
      `<!doctype html><title>Sign in</title><p>Signed in. Returning to the program…</p>`,
      { Location: target },
    );
  };
  router.add('GET', '/auth', signInPage);
  router.add('GET', '/auth/verify-email', (req, res, ctx) =>
    ctx.send(200, 'text/html; charset=utf-8', '<!doctype html><title>Sign up</title><p>Sign up</p>'),
  );

  router.add('POST', '/auth/code', (req, res, ctx) => {
    const code = ctx.body && typeof ctx.body === 'object' ? ctx.body.code : undefined;
    if (typeof code !== 'string' || !state.codes.has(code)) {
      ctx.json(400, { message: 'invalid code' });
      return;
    }
    const record = state.codes.get(code);
    state.codes.delete(code);
    ctx.json(200, record);
  });
}

module.exports = { register, decodeState };
