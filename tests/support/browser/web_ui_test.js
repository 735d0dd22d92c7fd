// The web UI in Chromium, served with the shell's policy by tests/support/web_ui_server.py; and Chromium's own
// URL patterns on the table of page URLs that the invoke check's unit test uses.
//
//   node web_ui_test.js <source folder> <screenshot folder>
'use strict';
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');
const puppeteer = require('puppeteer-core');

const [source, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });

function startServer() {
  const child = spawn('/usr/bin/python3', [path.join(source, 'tests/support/web_ui_server.py'), '--root',
    path.join(source, 'web')], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error('web_ui_server.py ended with ' + code)));
    readline.createInterface({ input: child.stdout }).once('line', (port) => resolve({ child, base: 'http://127.0.0.1:' + port }));
  });
}

const failures = [];
async function check(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    console.log('ok   %s (%d ms)', name, Date.now() - t0);
  } catch (e) {
    failures.push(name);
    console.log('FAIL %s\n%s', name, e.stack || e);
  }
}

async function main() {
  const { child, base } = await startServer();
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-dev-shm-usage', '--no-first-run', '--no-default-browser-check',
      '--disable-gpu', '--disable-extensions', '--disable-background-networking', '--disable-component-update'],
  });
  const control = async (what, body) => {
    const r = await fetch(base + '/__test/' + what, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    return r.status === 200 ? r.json() : null;
  };

  // A page that records what the browser says: console errors, uncaught errors, policy violations, responses.
  async function open(width, height) {
    const page = await browser.newPage();
    await page.setViewport({ width, height });
    const seen = { errors: [], violations: [], responses: [] };
    page.on('console', (m) => m.type() === 'error' && seen.errors.push(m.text()));
    page.on('pageerror', (e) => seen.errors.push(String(e)));
    page.on('response', (r) => seen.responses.push([r.url(), r.status()]));
    await page.exposeFunction('__violation', (v) => seen.violations.push(v));
    await page.evaluateOnNewDocument(() =>
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__violation(e.violatedDirective + ' ' + e.blockedURI)));
    return { page, seen };
  }
  const mounted = (page) => page.waitForSelector('#root main[data-section="home"] .flags', { timeout: 5000 });

  try {
    await check('URL patterns agree with the table of the invoke check', async () => {
      const rows = JSON.parse(fs.readFileSync(path.join(source, 'platform/ui/testdata/remote_origins.json'), 'utf8'));
      const page = await browser.newPage();
      await page.goto(base + '/__test/log');
      const got = await page.evaluate((rows) => rows.map((r) => new URLPattern(r.pattern).test(r.url)), rows);
      rows.forEach((r, i) => assert.strictEqual(got[i], r.match, `${r.pattern} on ${r.url}`));
      await page.close();
    });

    for (const [width, height] of [[960, 640], [1240, 820]]) {
      await check(`home at ${width}x${height}: mounted, every reference 200, no error, no horizontal scroll`, async () => {
        await control('state', { boot: true, edge: {} });
        const { page, seen } = await open(width, height);
        await page.goto(base + '/#/home', { waitUntil: 'networkidle0' });
        await mounted(page);
        assert.deepStrictEqual(seen.errors, []);
        assert.deepStrictEqual(seen.violations, []);
        assert.deepStrictEqual((await control('reports')), []);
        const refs = seen.responses.filter(([url]) => url.startsWith(base));
        // The browser keeps the icon after the first page.
        const needed = ['/', '/assets/app.css', '/assets/app.js', '/__velmor_desktop_boot.js', '/assets/sections.js',
          '/assets/sections/home.js'].concat(width === 960 ? ['/assets/icon.svg'] : []);
        for (const reference of needed)
          assert.ok(refs.some(([url]) => new URL(url).pathname === reference), 'requested ' + reference);
        for (const [url, status] of refs) assert.strictEqual(status, 200, url);
        const view = await page.evaluate(() => ({
          scroll: document.documentElement.scrollWidth,
          width: window.innerWidth,
          server: document.querySelector('.server-url').textContent,
          connect: document.querySelector('a.button').getAttribute('href'),
          flags: [...document.querySelectorAll('.flags li')].map((li) => [li.dataset.flag, li.className]),
          current: document.querySelector('nav a[aria-current="page"]').getAttribute('href'),
        }));
        assert.ok(view.scroll <= view.width, `scroll width ${view.scroll} > ${view.width}`);
        assert.strictEqual(view.server, 'https://app.velmor.example');
        assert.strictEqual(view.connect, '/edge-connect');
        assert.strictEqual(view.flags.length, 12);
        assert.deepStrictEqual(view.flags.find(([f]) => f === 'approvals'), ['approvals', 'off']);
        assert.strictEqual(view.current, '#/home');
        // Keyboard focus is visible.
        await page.keyboard.press('Tab');
        const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
        assert.strictEqual(outline, 'solid');
        await page.screenshot({ path: path.join(shots, `home-${width}x${height}.png`), fullPage: true });
        // The route survives a reload.
        await page.reload({ waitUntil: 'networkidle0' });
        await mounted(page);
        assert.strictEqual(await page.evaluate(() => location.hash), '#/home');
        await page.close();
      });
    }

    await check('a refusal is shown as sent, with the busy state while waiting', async () => {
      const refusal = 'Server URL is required.';
      await control('state', {
        boot: true,
        edge: { 'POST /edge/probe': { status: 400, type: 'text/plain; charset=utf-8', body: refusal, delay_ms: 300 } },
      });
      const { page, seen } = await open(960, 640);
      await page.goto(base + '/', { waitUntil: 'networkidle0' });
      await mounted(page);
      const call = page.evaluate(() =>
        import('/assets/edge.js').then((m) => m.edge('/probe', { body: { server_url: '' } }).then(
          () => 'resolved', (e) => [e.name, e.status, e.message])));
      await page.waitForFunction(() => document.getElementById('root').getAttribute('aria-busy') === 'true', { timeout: 2000 });
      assert.deepStrictEqual(await call, ['EdgeError', 400, refusal]);
      assert.strictEqual(await page.$eval('#status', (e) => e.textContent), refusal);
      assert.strictEqual(await page.$eval('#status', (e) => e.hidden), false);
      assert.strictEqual(await page.$eval('#root', (e) => e.getAttribute('aria-busy')), 'false');
      const sent = (await control('log')).find((r) => r.path === '/edge/probe');
      assert.strictEqual(sent.method, 'POST');
      assert.strictEqual(sent.content_type, 'application/json');
      assert.deepStrictEqual(JSON.parse(sent.body), { server_url: '' });
      assert.deepStrictEqual(seen.violations, []);
      await page.screenshot({ path: path.join(shots, 'refusal-960x640.png') });
      await page.close();
    });

    await check('403 asks to reopen the window', async () => {
      await control('state', {
        boot: true,
        edge: { 'GET /edge/grants': { status: 403, type: 'text/plain; charset=utf-8', body: 'trusted Desktop shell required' } },
      });
      const { page } = await open(960, 640);
      await page.goto(base + '/', { waitUntil: 'networkidle0' });
      await mounted(page);
      const status = await page.evaluate(() => import('/assets/edge.js').then((m) => m.edge('/grants').catch((e) => e.status)));
      assert.strictEqual(status, 403);
      const text = await page.$eval('#root', (e) => e.textContent);
      assert.match(text, /Close this window and open it again/);
      assert.strictEqual(await page.$('nav'), null);
      await page.close();
    });

    await check('without the boot object only the notice shows', async () => {
      await control('state', { boot: false, edge: {} });
      const { page, seen } = await open(960, 640);
      await page.goto(base + '/#/home', { waitUntil: 'networkidle0' });
      await page.waitForSelector('.notice', { timeout: 5000 });
      const text = await page.$eval('#root', (e) => e.textContent);
      assert.strictEqual(text, 'Velmor DesktopThis page works inside Velmor Desktop. Open it from the desktop application.');
      assert.deepStrictEqual(seen.errors, []);
      assert.strictEqual((await control('log')).filter((r) => r.path.startsWith('/edge')).length, 0);
      await page.screenshot({ path: path.join(shots, 'no-boot-960x640.png') });
      await page.close();
    });

    await check('the browser enforces the policy: an inline script is refused and reported', async () => {
      await control('state', { boot: true, edge: {} });
      const { page, seen } = await open(960, 640);
      await page.goto(base + '/', { waitUntil: 'networkidle0' });
      await mounted(page);
      const ran = await page.evaluate(async () => {
        const s = document.createElement('script');
        s.textContent = 'window.__inline = true;';
        document.head.append(s);
        await new Promise((r) => setTimeout(r, 50));
        return window.__inline === true;
      });
      assert.strictEqual(ran, false);
      await page.waitForFunction(() => true);
      for (let i = 0; i < 50 && (await control('reports')).length === 0; i++) await new Promise((r) => setTimeout(r, 20));
      assert.ok(seen.violations.some((v) => v.startsWith('script-src')), JSON.stringify(seen.violations));
      assert.strictEqual((await control('reports')).length, 1);
      await page.close();
    });

    // The computer-use sections against canned answers of the local API; the page's timers are shortened so
    // that the polls come at once.
    const json = (value) => ({ status: 200, type: 'application/json', body: JSON.stringify(value) });
    const text = (status, body) => ({ status, type: 'text/plain; charset=utf-8', body });
    const AGENT = '3f2504e0-4f89-41d3-9a0c-0305e82c3301';
    const RUN = '9b2c6c4e-1d7a-4f0e-9a55-6f1f4b7b8c11';
    const grant = { executable: '/usr/bin/gedit', capabilities: ['type_text'], display_name: 'gedit' };
    const shortcut = (configured, active) => json({ configured, active_shortcuts: active,
      choices: ['Ctrl+Alt+K', 'Ctrl+Shift+F12', 'Ctrl+Alt+F12'] });
    async function sectionPage(route, edge, width = 960, height = 640) {
      await control('state', { boot: true, edge });
      const { page, seen } = await open(width, height);
      await page.evaluateOnNewDocument(() => {
        const quick = window.setInterval.bind(window);
        window.setInterval = (fn, ms) => quick(fn, Math.min(ms, 50));
        const soon = window.setTimeout.bind(window);
        window.setTimeout = (fn, ms) => soon(fn, Math.min(ms || 0, 20));
      });
      await page.goto(base + route, { waitUntil: 'load' });
      return { page, seen };
    }
    const sent = async (method, p) => (await control('log')).filter((r) => r.method === method && r.path === p);

    await check('applications: grants by search and by Browse, removed, all agents listed', async () => {
      const { page, seen } = await sectionPage('/#/applications', {
        'GET /edge/grants': json({ agents: [{ agent_id: AGENT, applications: [grant] }] }),
        [`GET /edge/agents/${AGENT}/grants`]: json({ applications: [grant] }),
        'GET /edge/applications': json({ applications: [{ display_name: 'Calculator', executable: '/usr/bin/calc',
          source: 'installed' }, { display_name: 'xterm', executable: '/usr/bin/xterm', process_id: 7,
          source: 'running', window_title: 'xterm' }] }),
        [`POST /edge/agents/${AGENT}/grants/applications`]: json({ applications: [grant, { executable: '/usr/bin/calc',
          capabilities: ['observe_windows'], display_name: 'Calculator' }] }),
        [`POST /edge/agents/${AGENT}/grants/applications/remove`]: json({ applications: [] }),
        'POST /edge/pick-application': { status: 204, type: 'text/plain', body: '' },
      });
      await page.waitForSelector('.all-grants li');
      await page.type('#grants-agent', AGENT);
      await page.$eval('#grants-agent', (e) => e.dispatchEvent(new Event('change')));
      await page.waitForSelector('.grants li[data-executable="/usr/bin/gedit"]');
      await page.type('#app-search', 'calc');
      await page.waitForSelector('.hits li[data-executable="/usr/bin/calc"] button');
      for (let i = 0; i < 50 && (await sent('GET', '/edge/applications?q=calc')).length === 0; i++)
        await new Promise((r) => setTimeout(r, 20));
      assert.strictEqual((await sent('GET', '/edge/applications?q=calc')).length, 1);
      await page.click('.hits li[data-executable="/usr/bin/calc"] button');
      await page.waitForSelector('.grants li[data-executable="/usr/bin/calc"]');
      const added = await sent('POST', `/edge/agents/${AGENT}/grants/applications`);
      assert.deepStrictEqual(JSON.parse(added[0].body), { executable: '/usr/bin/calc', display_name: 'Calculator' });
      await page.screenshot({ path: path.join(shots, 'applications-960x640.png'), fullPage: true });
      // Browse: 204 is nothing picked, and nothing is added.
      await page.click('#browse');
      await page.waitForFunction(() => document.getElementById('root').getAttribute('aria-busy') === 'false');
      assert.strictEqual((await sent('POST', '/edge/pick-application')).length, 1);
      assert.strictEqual((await sent('POST', `/edge/agents/${AGENT}/grants/applications`)).length, 1);
      await page.click('.grants li[data-executable="/usr/bin/gedit"] button');
      await page.waitForSelector('.grants li.empty');
      assert.deepStrictEqual(JSON.parse((await sent('POST', `/edge/agents/${AGENT}/grants/applications/remove`))[0].body),
        { executable: '/usr/bin/gedit' });
      assert.deepStrictEqual(seen.errors, []);
      await page.close();
    });

    await check('computer use: a run started and followed to its result, Stop, and a refusal', async () => {
      const { page, seen } = await sectionPage('/#/computer-use', {
        'GET /edge/grants': json({ agents: [] }),
        'GET /edge/session': json({ paused: false, session: { active: true, agent: 'Agent',
          applications: ['/usr/bin/gedit'], run_id: RUN } }),
        [`POST /edge/agents/${AGENT}/run`]: json({ run_id: RUN }),
        [`GET /edge/runs/${RUN}`]: json({ run_id: RUN, ok: false, final_text: '', files_created: [],
          error: 'cancelled' }),
        [`POST /edge/runs/${RUN}/cancel`]: json({ ok: true }),
        'POST /edge/killswitch': json({ paused: true }),
      });
      await page.waitForSelector('.session-apps li');
      assert.strictEqual(await page.$eval('.session-apps', (e) => e.textContent), '/usr/bin/gedit');
      await page.type('#run-agent', AGENT);
      await page.type('#run-task', 'open the chat');
      await page.click('#run-consent');
      await page.click('.run-form button[type="submit"]');
      await page.waitForSelector('.run-result[data-state="failed"] .run-error');
      assert.strictEqual(await page.$eval('.run-error', (e) => e.textContent), 'cancelled');
      const start = await sent('POST', `/edge/agents/${AGENT}/run`);
      assert.deepStrictEqual(JSON.parse(start[0].body), { task: 'open the chat', computer_consent: true });
      await page.screenshot({ path: path.join(shots, 'computer-use-960x640.png'), fullPage: true });
      await page.click('button.danger');
      await page.waitForFunction(() => document.getElementById('root').getAttribute('aria-busy') === 'false');
      assert.deepStrictEqual(JSON.parse((await sent('POST', '/edge/killswitch'))[0].body), { paused: true });
      assert.deepStrictEqual(seen.errors.filter((e) => !e.includes('400')), []);
      await page.close();

      // A refusal of the start is shown as sent.
      const refusal = 'grant at least one application first';
      const second = await sectionPage('/#/computer-use', {
        'GET /edge/grants': json({ agents: [] }),
        'GET /edge/session': json({ paused: true, session: null }),
        [`POST /edge/agents/${AGENT}/run`]: text(400, refusal),
      });
      await second.page.waitForSelector('.pause-state[data-paused="true"]');
      await second.page.type('#run-agent', AGENT);
      await second.page.type('#run-task', 't');
      await second.page.click('.run-form button[type="submit"]');
      await second.page.waitForFunction((t) => document.getElementById('status').textContent === t, {}, refusal);
      await second.page.screenshot({ path: path.join(shots, 'run-refused-960x640.png') });
      await second.page.close();
    });

    await check('emergency shortcut: a change takes the reply as the new status; none active warns', async () => {
      const { page, seen } = await sectionPage('/#/emergency-shortcut', {
        'GET /edge/emergency-shortcut': shortcut('Ctrl+Alt+K', []),
        'PUT /edge/emergency-shortcut': shortcut('Ctrl+Shift+F12', ['Ctrl+Shift+F12']),
      });
      await page.waitForSelector('.shortcut-state.warning');
      assert.match(await page.$eval('.shortcut-state', (e) => e.textContent), /^Ctrl\+Alt\+K is not active/);
      await page.click('input[value="Ctrl+Shift+F12"]');
      await page.waitForFunction(() => !document.querySelector('.shortcut-state').classList.contains('warning'));
      assert.strictEqual(await page.$eval('.shortcut-state', (e) => e.textContent), 'Press Ctrl+Shift+F12 to stop all agents.');
      assert.deepStrictEqual(JSON.parse((await sent('PUT', '/edge/emergency-shortcut'))[0].body), { shortcut: 'Ctrl+Shift+F12' });
      assert.deepStrictEqual(seen.errors, []);
      await page.screenshot({ path: path.join(shots, 'emergency-shortcut-960x640.png') });
      await page.close();
    });

    await check('the heads-up page fits 420x270 and offers Resume while paused', async () => {
      const { page, seen } = await sectionPage('/desktop/computer-hud?boot=x', {
        'GET /edge/session': json({ paused: true, session: { active: true, agent: 'Agent',
          applications: ['/usr/bin/gedit', '/usr/bin/xterm'], run_id: RUN } }),
        'GET /edge/emergency-shortcut': shortcut('Ctrl+Alt+K', ['Ctrl+Alt+K']),
        'POST /edge/killswitch': json({ paused: false }),
      }, 420, 270);
      await page.waitForSelector('.hud .session-apps li');
      await page.waitForFunction(() => document.querySelector('.hud-shortcut').textContent !== '');
      const view = await page.evaluate(() => ({
        scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
        resume: !document.querySelector('.hud button:not(.danger)').hidden,
        shortcut: document.querySelector('.hud-shortcut').textContent,
      }));
      assert.ok(view.scroll[0] <= 420 && view.scroll[1] <= 270, JSON.stringify(view.scroll));
      assert.strictEqual(view.resume, true);
      assert.strictEqual(view.shortcut, 'Press Ctrl+Alt+K to stop all agents.');
      await page.click('.hud button:not(.danger)');
      await page.waitForFunction(() => document.getElementById('root').getAttribute('aria-busy') === 'false');
      assert.deepStrictEqual(JSON.parse((await sent('POST', '/edge/killswitch'))[0].body), { paused: false });
      assert.deepStrictEqual(seen.errors, []);
      await page.screenshot({ path: path.join(shots, 'computer-hud-420x270.png') });
      await page.close();
    });
    // The sections that bring browser checks of their own.
    await require('./personal_runtimes_ui_test.js')({ check, control, open, base, shots });
  } finally {
    await browser.close();
    child.removeAllListeners('exit');
    child.kill('SIGTERM');
  }
  if (failures.length) {
    console.log('%d failed: %s', failures.length, failures.join('; '));
    process.exit(1);
  }
  console.log('web UI in Chromium: ok (screenshots in %s)', shots);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
