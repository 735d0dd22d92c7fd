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
const { launch, checks } = require('./harness.js');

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

const { check, failures } = checks({ timed: true });

async function main() {
  const { child, base } = await startServer();
  const browser = await launch();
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
  // Home has asked the platform who is signed in (nobody, unless a test says so).
  const mounted = (page) => page.waitForSelector('#root main[data-section="home"] .start h3', { timeout: 5000 });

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
      await check(`home at ${width}x${height}, signed out: mounted, a way to sign in, every reference 200, no error`, async () => {
        await control('state', { boot: true, edge: {} });
        const { page, seen } = await open(width, height);
        await page.goto(base + '/#/home', { waitUntil: 'networkidle0' });
        await mounted(page);
        assert.deepStrictEqual(seen.errors.filter((e) => !e.includes('404')), []);
        assert.deepStrictEqual(seen.violations, []);
        assert.deepStrictEqual((await control('reports')), []);
        const refs = seen.responses.filter(([url]) => url.startsWith(base) && !url.includes('/api/'));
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
          connect: document.querySelector('a.connect').getAttribute('href'),
          start: document.querySelector('.start h3').textContent,
          signIn: document.querySelector('.start a.button').getAttribute('href'),
          flags: document.querySelectorAll('.flags li').length,
          current: document.querySelector('nav a[aria-current="page"]').getAttribute('href'),
          text: document.getElementById('section').innerText,
        }));
        assert.ok(view.scroll <= view.width, `scroll width ${view.scroll} > ${view.width}`);
        assert.strictEqual(view.server, 'https://app.velmor.example');
        assert.strictEqual(view.connect, '/edge-connect');
        assert.match(view.text, /restarts to connect/);
        assert.strictEqual(view.start, 'Sign in to get started');
        assert.strictEqual(view.signIn, '#/account');
        // The capability flags live in Settings now.
        assert.strictEqual(view.flags, 0);
        assert.strictEqual(view.current, '#/home');
        // Keyboard focus is visible.
        await page.keyboard.press('Tab');
        const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
        assert.strictEqual(outline, 'solid');
        await page.screenshot({ path: path.join(shots, `home-signed-out-${width}x${height}.png`), fullPage: true });
        // The route survives a reload; the call to action leads to the sign-in form.
        await page.reload({ waitUntil: 'networkidle0' });
        await mounted(page);
        assert.strictEqual(await page.evaluate(() => location.hash), '#/home');
        await page.click('.start a.button');
        await page.waitForSelector('#sign-in-email', { timeout: 5000 });
        await page.close();
      });
    }

    await check('home signed in: what to do next on this computer, each step with its state', async () => {
      const json = (value) => ({ status: 200, type: 'application/json', body: JSON.stringify(value) });
      await control('state', { boot: true, edge: {
        'GET /api/auth/me': json({ email: 'ada@example.com' }),
        'GET /edge/grants': json({ agents: [{ agent_id: '3f2504e0-4f89-41d3-9a0c-0305e82c3301',
          applications: [{ executable: '/usr/bin/gedit', capabilities: ['type_text'], display_name: 'gedit' }] }] }),
        'GET /edge/autostart': json({ enabled: false }),
        'POST /edge/autostart': json({ enabled: true }),
      } });
      const { page, seen } = await open(960, 640);
      await page.goto(base + '/#/home', { waitUntil: 'networkidle0' });
      await page.waitForSelector('.start .steps', { timeout: 5000 });
      const view = await page.evaluate(() => ({
        title: document.querySelector('.start h3').textContent,
        who: document.querySelector('.start .signed-in').textContent,
        steps: [...document.querySelectorAll('.steps .step')].map((li) =>
          [li.querySelector('strong').textContent, li.dataset.done]),
        links: [...document.querySelectorAll('.steps a')].map((a) => a.getAttribute('href')),
      }));
      assert.deepStrictEqual(view, {
        title: 'Next steps on this computer',
        who: 'Signed in as ada@example.com.',
        steps: [['Allow an agent to use applications here', 'true'], ['Run a task on this computer', 'false'],
          ['Start with the session', 'false']],
        links: ['#/applications', '#/computer-use'],
      });
      await page.screenshot({ path: path.join(shots, 'home-signed-in-960x640.png'), fullPage: true });
      await page.click('#home-autostart');
      await page.waitForFunction(() => document.getElementById('home-autostart').checked);
      const sent = (await control('log')).filter((r) => r.method === 'POST' && r.path === '/edge/autostart');
      assert.deepStrictEqual(sent.map((r) => r.body), ['{"enabled":true}']);
      assert.deepStrictEqual(seen.errors, []);
      await page.close();
    });

    await check('every control shows its focus; the sign-in labels keep apart from their fields', async () => {
      await control('state', { boot: true, edge: {} });
      const { page } = await open(960, 640);
      for (const route of ['#/account', '#/settings', '#/updates']) {
        await page.goto(base + '/' + route, { waitUntil: 'networkidle0' });
        if (route === '#/account') await page.waitForSelector('#sign-in-email');
        const seenControls = new Set();
        for (let i = 0; i < 40; i++) {
          await page.keyboard.press('Tab');
          const focus = await page.evaluate(() => {
            const e = document.activeElement;
            if (!e || e === document.body) return null;
            const style = getComputedStyle(e);
            return { key: e.tagName + '#' + (e.id || e.className) + ':' + e.textContent.slice(0, 20),
              outline: style.outlineStyle, width: parseFloat(style.outlineWidth) };
          });
          if (!focus || seenControls.has(focus.key)) continue;
          seenControls.add(focus.key);
          assert.strictEqual(focus.outline, 'solid', `${route} ${focus.key}`);
          assert.ok(focus.width >= 2, `${route} ${focus.key}: ${focus.width}`);
        }
        assert.ok(seenControls.size >= 3, `${route}: ${[...seenControls].join(', ')}`);
      }
      await page.goto(base + '/#/account', { waitUntil: 'networkidle0' });
      await page.waitForSelector('#sign-in-email');
      const gaps = await page.evaluate(() => ['email', 'password'].map((n) => {
        const label = document.querySelector(`label[for="sign-in-${n}"]`).getBoundingClientRect();
        const field = document.getElementById('sign-in-' + n).getBoundingClientRect();
        return field.top - label.bottom;
      }));
      for (const gap of gaps) assert.ok(gap >= 4, 'label and field touch: ' + gaps.join(', '));
      await page.screenshot({ path: path.join(shots, 'sign-in-960x640.png') });
      await page.close();
    });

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
      assert.doesNotMatch(text, /tray/);
      assert.strictEqual(await page.$('nav'), null);
      await page.close();
    });

    await check('sign-in through the platform paths: a refusal as worded, the user, sign-out', async () => {
      const json = 'application/json';
      const signedOut = { 'GET /api/auth/me': { status: 401, type: json, body: '{"detail":"Not authenticated"}' } };
      await control('state', { boot: true, edge: signedOut });
      const { page, seen } = await open(960, 640);
      await page.goto(base + '/#/account', { waitUntil: 'networkidle0' });
      await page.waitForSelector('#sign-in-email', { timeout: 5000 });
      await page.type('#sign-in-email', 'ada@example.com');
      await page.type('#sign-in-password', 'wrong');
      await control('state', { boot: true, edge: { ...signedOut,
        'POST /api/auth/login': { status: 401, type: json, body: '{"detail":"Invalid email or password"}' } } });
      await page.click('button[type=submit]');
      await page.waitForFunction(() => document.getElementById('status').textContent !== '', { timeout: 5000 });
      assert.strictEqual(await page.$eval('#status', (e) => e.textContent), 'Invalid email or password');
      assert.strictEqual(await page.$eval('#sign-in-password', (e) => e.value), '');
      await page.screenshot({ path: path.join(shots, 'sign-in-refused-960x640.png') });

      await control('state', { boot: true, edge: {
        'POST /api/auth/login': { status: 200, type: json, body: '{"ok":true}' },
        'GET /api/auth/me': { status: 200, type: json, body: '{"email":"ada@example.com"}' } } });
      await page.type('#sign-in-password', 'right');
      await page.click('button[type=submit]');
      await page.waitForSelector('.signed-in', { timeout: 5000 });
      assert.strictEqual(await page.$eval('.signed-in', (e) => e.textContent), 'Signed in as ada@example.com.');
      const login = (await control('log')).filter((r) => r.path === '/api/auth/login').pop();
      assert.strictEqual(login.method, 'POST');
      assert.strictEqual(login.content_type, 'application/json');
      assert.deepStrictEqual(JSON.parse(login.body), { email: 'ada@example.com', password: 'right' });
      await page.screenshot({ path: path.join(shots, 'signed-in-960x640.png') });

      await control('state', { boot: true, edge: { ...signedOut,
        'POST /api/auth/logout': { status: 200, type: json, body: '{}' } } });
      await page.click('.card button');
      await page.waitForSelector('#sign-in-email', { timeout: 5000 });
      assert.ok((await control('log')).some((r) => r.method === 'POST' && r.path === '/api/auth/logout'));
      assert.deepStrictEqual(seen.errors.filter((e) => !e.includes('401')), []);
      assert.deepStrictEqual(seen.violations, []);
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

    // The sections that bring browser checks of their own.
    await require('./computer_use_ui_test.js')({ check, control, open, base, shots });
    await require('./personal_runtimes_ui_test.js')({ check, control, open, base, shots });
    await require('./settings_ui_test.js')({ check, control, open, base, shots });
    await require('./lifetime_ui_test.js')({ check, control, open, base, shots });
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
