// The "My AI subscriptions" section in Chromium, against a fake of the personal runtimes routes answered by
// request interception. The page's timers are replaced: every wait of a second or more is recorded and runs
// at once, intervals are recorded and never fire by themselves, and Date.now can be moved forward.
'use strict';
const assert = require('assert');
const path = require('path');

const PROVIDERS = [
  ['codex', 'OpenAI Codex', false, 'managed_oauth'],
  ['grok', 'Grok', false, 'managed_oauth'],
  ['kimi', 'Kimi Code', true, 'device_code'],
  ['minimax', 'MiniMax', true, 'subscription_key'],
];

const apiError = (code, message, recovery) => ({ status: code === 'user_authorization_denied' ? 403 : 401,
  body: { code, message, retryable: false, recovery } });

// The routes' fake: the status cards from its switch and connections, a list of replies per route (the last
// one repeats), and every call with its body.
class FakeApi {
  constructor() {
    this.unverified = false;
    this.status = {};
    this.installed = { codex: true, grok: false, kimi: true, minimax: true };
    this.replies = {};
    this.calls = [];
    for (const [p] of PROVIDERS) this.status[p] = 'disconnected';
  }
  script(route, ...replies) {
    this.replies[route] = replies;
  }
  cards() {
    return PROVIDERS.map(([provider, name, unverified, kind], i) => ({
      provider, display_name: name, unverified, enabled: !unverified || this.unverified,
      connection: { id: `0000000${i}-0000-4000-8000-000000000000`, provider, device_id: 'node', user_id: 'user',
        auth_kind: kind, status: this.status[provider], capabilities: [], allowed_task_classes: ['coding'] },
      probe: { provider, installed: this.installed[provider], missing_prerequisites: [],
        install: { docs_url: 'https://docs.example/' + provider }, ...(this.installed[provider]
          ? { version: { major: 1, minor: 0, patch: 0 }, verdict: { verdict: 'supported' } } : {}) },
      device_name: 'PC-1', console_url: 'https://console.example/' + provider,
      copy: { runs_on_this_device: 'Runs on this device using your provider account.', credentials_stay_local: 'x',
        provider_receives: 'y', execution_backend: 'z', quota_managed: 'Quota is managed by provider' },
      allowed_task_classes: ['coding'],
    }));
  }
  answer(method, pathname, body) {
    const route = `${method} ${pathname}`;
    this.calls.push({ route, body: body === undefined ? null : body });
    const queue = this.replies[route];
    if (queue && queue.length) {
      const reply = queue.length > 1 ? queue.shift() : queue[0];
      if (typeof reply === 'function') return reply(body);
      return reply;
    }
    if (route === 'GET /edge/personal-runtimes') {
      return { status: 200, body: { enabled: true, unverified_enabled: this.unverified, device_id: 'node',
        device_name: 'PC-1', cards: this.cards() } };
    }
    if (route === 'POST /edge/personal-runtimes/flag') {
      this.unverified = JSON.parse(body).enabled;
      return { status: 200, body: { enabled: this.unverified } };
    }
    if (route === 'GET /edge/personal-runtimes/backends') return { status: 200, body: { backends: [] } };
    return { status: 404, type: 'text/plain; charset=utf-8', body: 'unknown provider' };
  }
  routes(route) {
    return this.calls.filter((c) => c.route === route);
  }
}

const connection = (status, extra = {}) => ({ status: 200, body: { id: 'c', provider: 'kimi', status, ...extra } });

module.exports = async function personalRuntimesUi({ check, control, open, base, shots }) {
  // A page on the section with the fake answering and the timers replaced.
  async function section(api, width = 960, height = 640) {
    await control('state', { boot: true, edge: {} });
    const { page, seen } = await open(width, height);
    await page.evaluateOnNewDocument(() => {
      const realTimeout = window.setTimeout.bind(window);
      const realNow = Date.now;
      let offset = 0;
      window.__waits = [];
      window.__intervals = [];
      window.__opened = [];
      window.setTimeout = (fn, ms, ...args) => {
        if (ms >= 1000) {
          window.__waits.push(ms);
          return realTimeout(fn, 0, ...args);
        }
        return realTimeout(fn, ms, ...args);
      };
      window.setInterval = (fn, ms) => {
        window.__intervals.push([ms, fn]);
        return window.__intervals.length;
      };
      Date.now = () => realNow() + offset;
      window.__advance = (ms) => { offset += ms; };
      window.open = (url) => { window.__opened.push(url); return null; };
    });
    await page.setRequestInterception(true);
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (!url.pathname.startsWith('/edge/personal-runtimes')) return request.continue();
      const reply = api.answer(request.method(), url.pathname, request.postData());
      request.respond({ status: reply.status, contentType: reply.type || 'application/json',
        body: typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body) });
    });
    await page.goto(base + '/#/personal-runtimes', { waitUntil: 'networkidle0' });
    await page.waitForSelector('.runtime[data-provider="minimax"]', { timeout: 5000 });
    return { page, seen };
  }
  const card = (p) => `.runtime[data-provider="${p}"]`;
  const click = async (page, p, action) => {
    await page.waitForSelector(`${card(p)} [data-action="${action}"]:not([disabled])`, { timeout: 5000 });
    await page.click(`${card(p)} [data-action="${action}"]`);
  };
  const settled = (page) => page.waitForNetworkIdle({ idleTime: 100, timeout: 5000 });
  const noteOf = (page, p) => page.$eval(`${card(p)} .note`, (e) => e.textContent);

  await check('subscriptions: four cards, the switch, and a failure with its recovery action', async () => {
    const api = new FakeApi();
    api.script('POST /edge/personal-runtimes/codex/test', apiError('invalid_credentials', 'sign in again', 'reconnect'));
    api.script('POST /edge/personal-runtimes/kimi/test',
      apiError('user_authorization_denied', 'enable unverified integrations in My AI subscriptions first',
        'select_another_backend'));
    const { page, seen } = await section(api);
    const view = await page.evaluate(() => ({
      cards: [...document.querySelectorAll('.runtime h3')].map((e) => e.textContent),
      kimiTest: document.querySelector('.runtime[data-provider="kimi"] [data-action="test"]').disabled,
      kimiDisconnect: document.querySelector('.runtime[data-provider="kimi"] [data-action="disconnect"]').disabled,
      scroll: document.documentElement.scrollWidth <= window.innerWidth,
      backends: window.__intervals.map(([ms]) => ms),
    }));
    assert.deepStrictEqual(view.cards, ['OpenAI Codex', 'Grok', 'Kimi CodeUnverified', 'MiniMaxUnverified']);
    assert.strictEqual(view.kimiTest, true);
    assert.strictEqual(view.kimiDisconnect, false);
    assert.ok(view.scroll, 'no horizontal scroll');
    assert.deepStrictEqual(view.backends, [60000]);
    await page.screenshot({ path: path.join(shots, 'subscriptions-960x640.png'), fullPage: true });

    await click(page, 'codex', 'test');
    await page.waitForSelector(`${card('codex')} .note.failed [data-recovery="reconnect"]`, { timeout: 5000 });
    assert.match(await noteOf(page, 'codex'), /^sign in again Connect again$/);
    // The refusal of a runtime is no untrusted window: the page stays.
    assert.ok(await page.$('nav'));

    await page.click('#unverified-switch');
    await page.waitForSelector(`${card('kimi')} [data-action="test"]:not([disabled])`, { timeout: 5000 });
    assert.deepStrictEqual(api.routes('POST /edge/personal-runtimes/flag').map((c) => JSON.parse(c.body)), [{ enabled: true }]);
    api.unverified = false;  // switched off elsewhere meanwhile: the route refuses
    await click(page, 'kimi', 'test');
    await page.waitForSelector(`${card('kimi')} [data-recovery="select_another_backend"]`, { timeout: 5000 });
    assert.match(await noteOf(page, 'kimi'), /enable unverified integrations/);
    assert.deepStrictEqual(seen.errors.filter((e) => !/status of 40[13]/.test(e)), []);
    assert.deepStrictEqual(seen.violations, []);
    await page.screenshot({ path: path.join(shots, 'subscriptions-failure-960x640.png'), fullPage: true });
    await page.close();
  });

  await check('subscriptions: install sends its confirmation, and an installed runtime is tested once', async () => {
    const api = new FakeApi();
    api.script('POST /edge/personal-runtimes/grok/install',
      { status: 200, body: { outcome: 'already_installed', version: { major: 0, minor: 9, patch: 1 } } });
    api.script('POST /edge/personal-runtimes/grok/test', connection('disconnected'));
    const { page } = await section(api);
    await click(page, 'grok', 'install');
    await settled(page);
    assert.deepStrictEqual(api.routes('POST /edge/personal-runtimes/grok/install').map((c) => JSON.parse(c.body)),
      [{ confirmed: true }]);
    assert.strictEqual(api.routes('POST /edge/personal-runtimes/grok/test').length, 1);
    assert.match(await noteOf(page, 'grok'), /Runtime 0\.9\.1 is installed/);
    await page.close();
  });

  await check('subscriptions: a device-code sign-in opens its page, shows the code and tests every 5 s', async () => {
    for (const [name, replies, tests, stillWaiting] of [
      ['stops at connected', [connection('connecting'), connection('connecting'), connection('connected')], 3, false],
      ['gives up after 24 tries', [{ status: 502, body: { code: 'runtime_crashed', message: 'x', retryable: true,
        recovery: 'retry' } }, connection('connecting')], 24, true],
    ]) {
      const api = new FakeApi();
      api.unverified = true;
      api.script('POST /edge/personal-runtimes/kimi/connect', { status: 200,
        body: { verification_uri: 'https://auth.example/device', user_code: 'ABCD-1234', pending: true } });
      api.script('POST /edge/personal-runtimes/kimi/test', ...replies);
      const { page } = await section(api);
      await click(page, 'kimi', 'device-code');
      await page.waitForFunction((n) => window.__waits.length >= n, { timeout: 10000 }, tests);
      await settled(page);
      assert.deepStrictEqual(api.routes('POST /edge/personal-runtimes/kimi/connect').map((c) => JSON.parse(c.body)),
        [{ flow: 'device_code' }], name);
      assert.strictEqual(api.routes('POST /edge/personal-runtimes/kimi/test').length, tests, name);
      const waits = await page.evaluate(() => window.__waits);
      assert.deepStrictEqual(waits, Array(tests).fill(5000), name);
      assert.deepStrictEqual(await page.evaluate(() => window.__opened), ['https://auth.example/device'], name);
      const note = await noteOf(page, 'kimi');
      assert.strictEqual(/Still waiting/.test(note), stillWaiting, `${name}: ${note}`);
      if (stillWaiting) assert.match(note, /ABCD-1234/);
      await page.close();
    }
  });

  await check('subscriptions: a key is sent as typed and a pending one is tested once', async () => {
    const api = new FakeApi();
    api.unverified = true;
    api.script('POST /edge/personal-runtimes/minimax/connect', { status: 200, body: { pending: true } });
    api.script('POST /edge/personal-runtimes/minimax/test', connection('connected'));
    const { page } = await section(api);
    const input = `${card('minimax')} .key input`;
    await page.type(input, '   ');
    assert.strictEqual(await page.$eval(`${card('minimax')} [data-action="save-key"]`, (e) => e.disabled), true);
    await page.type(input, 'sk-1 ');
    await click(page, 'minimax', 'save-key');
    await settled(page);
    assert.deepStrictEqual(api.routes('POST /edge/personal-runtimes/minimax/connect').map((c) => JSON.parse(c.body)),
      [{ flow: 'subscription_key', key: '   sk-1 ' }]);
    assert.strictEqual(api.routes('POST /edge/personal-runtimes/minimax/test').length, 1);
    assert.strictEqual(await page.$eval(input, (e) => e.value), '');
    await page.close();
  });

  await check('subscriptions: usage is kept 60 s, backends refresh every 60 s, and the model picker saves', async () => {
    const api = new FakeApi();
    api.status.codex = 'connected';
    api.script('GET /edge/personal-runtimes/codex/quota', { status: 200,
      body: { kind: 'managed', console_url: 'https://console.example/codex' } });
    api.script('GET /edge/personal-runtimes/backends', { status: 200, body: { backends: [
      { id: 'velmor_managed', connection_id: null },
      { id: 'personal:node:c', connection_id: '00000000-0000-4000-8000-000000000000',
        models: [{ id: 'm1', display_name: 'M one', is_default: true }, { id: 'm2', display_name: 'M two', is_default: false }] },
    ] } });
    api.script('POST /edge/personal-runtimes/codex/model', { status: 200, body: { id: 'c', status: 'connected', model: 'm2' } });
    const { page } = await section(api);
    await click(page, 'codex', 'usage');
    await settled(page);
    await click(page, 'codex', 'usage');
    await settled(page);
    assert.strictEqual(api.routes('GET /edge/personal-runtimes/codex/quota').length, 1);
    assert.strictEqual(await page.$eval(`${card('codex')} .quota a`, (e) => e.href), 'https://console.example/codex');
    await page.evaluate(() => window.__advance(61000));
    await click(page, 'codex', 'usage');
    await settled(page);
    assert.strictEqual(api.routes('GET /edge/personal-runtimes/codex/quota').length, 2);

    const before = api.routes('GET /edge/personal-runtimes/backends').length;
    await page.evaluate(() => window.__intervals[0][1]());
    await settled(page);
    assert.strictEqual(api.routes('GET /edge/personal-runtimes/backends').length, before + 1);

    await page.select(`${card('codex')} .models select`, 'm2');
    await settled(page);
    assert.deepStrictEqual(api.routes('POST /edge/personal-runtimes/codex/model').map((c) => JSON.parse(c.body)),
      [{ model: 'm2' }]);
    await page.close();
  });
};
