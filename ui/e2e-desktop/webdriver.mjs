// A small W3C WebDriver client over fetch: sessions, navigation, scripts, elements, window rect, screenshots.
// A failed command throws a WebDriverError carrying the driver's error code and message.

export class WebDriverError extends Error {
  constructor(command, status, value) {
    super(`${command}: ${value?.error ?? status}: ${value?.message ?? ''}`.trim());
    this.code = value?.error;
    this.status = status;
  }
}

// The key under which an element reference travels in W3C replies and arguments.
export const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

async function call(base, method, path, body) {
  const reply = await fetch(`${base}${path}`, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
    // No command of these tests takes this long; a stuck driver fails the test instead of hanging it.
    signal: AbortSignal.timeout(60000),
  });
  const text = await reply.text();
  let parsed;
  try {
    parsed = text ? JSON.parse(text) : {};
  } catch {
    throw new WebDriverError(`${method} ${path}`, reply.status, { error: 'bad reply', message: text.slice(0, 200) });
  }
  if (!reply.ok || parsed?.value?.error) throw new WebDriverError(`${method} ${path}`, reply.status, parsed?.value);
  return parsed.value;
}

export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }

  #cmd(method, path, body) {
    return this.session.cmd(method, `/element/${this.id}${path}`, body);
  }

  click() {
    return this.#cmd('POST', '/click', {});
  }

  text() {
    return this.#cmd('GET', '/text');
  }

  toJSON() {
    return { [ELEMENT_KEY]: this.id };
  }
}

export class Session {
  constructor(base, id, capabilities) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
  }

  /** Opens a session with the given alwaysMatch capabilities. */
  static async create(base, capabilities) {
    const value = await call(base, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } });
    return new Session(base, value.sessionId, value.capabilities);
  }

  cmd(method, path, body) {
    return call(this.base, method, `/session/${this.id}${path}`, body);
  }

  async delete() {
    await call(this.base, 'DELETE', `/session/${this.id}`);
  }

  navigate(url) {
    return this.cmd('POST', '/url', { url });
  }

  url() {
    return this.cmd('GET', '/url');
  }

  title() {
    return this.cmd('GET', '/title');
  }

  windowRect() {
    return this.cmd('GET', '/window/rect');
  }

  windowHandles() {
    return this.cmd('GET', '/window/handles');
  }

  /** Runs a function body in the page; `args` arrive as `arguments`. Elements come back as Element. */
  async execute(script, args = []) {
    return this.#wrap(await this.cmd('POST', '/execute/sync', { script, args }));
  }

  /** As execute, the last argument being the callback that ends the script with its value. */
  async executeAsync(script, args = []) {
    return this.#wrap(await this.cmd('POST', '/execute/async', { script, args }));
  }

  async find(css) {
    const value = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return new Element(this, value[ELEMENT_KEY]);
  }

  /** The first element whose normalised text is `text`. */
  async findByText(text) {
    const literal = text.includes("'") ? `"${text}"` : `'${text}'`;
    const value = await this.cmd('POST', '/element', { using: 'xpath', value: `//*[normalize-space()=${literal}]` });
    return new Element(this, value[ELEMENT_KEY]);
  }

  async findAll(css) {
    const values = await this.cmd('POST', '/elements', { using: 'css selector', value: css });
    return values.map((v) => new Element(this, v[ELEMENT_KEY]));
  }

  /** The viewport as PNG bytes. */
  async screenshot() {
    return Buffer.from(await this.cmd('GET', '/screenshot'), 'base64');
  }

  /**
   * Polls `script` (a function body returning a value) until it returns something truthy; returns it.
   * Errors of the page (a navigation in between) count as not yet. `what` names the wait in the failure.
   */
  async waitFor(script, { args = [], what = script, limit = 60000 } = {}) {
    const deadline = Date.now() + limit;
    let last;
    for (;;) {
      try {
        const value = await this.execute(script, args);
        if (value) return value;
      } catch (error) {
        last = error;
      }
      if (Date.now() > deadline) throw new Error(`waited in vain for ${what}${last ? ` (${last.message})` : ''}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  #wrap(value) {
    if (value && typeof value === 'object' && ELEMENT_KEY in value) return new Element(this, value[ELEMENT_KEY]);
    return value;
  }
}
