// The "Updates" and "Settings" sections in Chromium, against canned /edge answers of web_ui_server.py. The
// page's timers are replaced: every wait is recorded and runs only when the test says so.
'use strict';
const assert = require('assert');
const path = require('path');

const json = (body) => ({ status: 200, type: 'application/json', body: JSON.stringify(body) });
const status = (state, extra = {}) => ({
  current_version: '0.3.0', state, available: { current_version: '0.3.0', version: '0.4.0', body: 'Faster runs.', date: null },
  error: null, dismissed_version: '', auto_check: true, idle: true, updated_from: null,
  last_check: '2026-12-28T09:30:00Z', ...extra,
});

module.exports = async function settingsUi({ check, control, open, base, shots }) {
  async function section(route, edge, session = 'x11') {
    await control('state', { boot: true, edge, display_session: session });
    const { page, seen } = await open(960, 640);
    await page.evaluateOnNewDocument(() => {
      window.__waits = [];
      window.setTimeout = (fn, ms) => {
        window.__waits.push({ fn, ms });
        return window.__waits.length;
      };
    });
    await page.goto(base + '/' + route, { waitUntil: 'networkidle0' });
    return { page, seen };
  }
  const sent = async (method, p) => ((await control('log')) || []).filter((r) => r.method === method && r.path === p);
  const until = async (fn) => {
    for (let i = 0; i < 100; i++) {
      if (await fn()) return;
      await new Promise((r) => setTimeout(r, 20));
    }
    assert.fail('condition never held');
  };

  await check('updates: the banner, its actions and the preferences', async () => {
    const { page, seen } = await section('#/updates', {
      'GET /edge/update/status': json(status('available', { updated_from: '0.2.9' })),
      'GET /edge/update/feed': json({ feed: '' }),
      'POST /edge/update/dismiss': json({ ok: true }),
      'POST /edge/update/updated-ack': json({ ok: true }),
      'POST /edge/update/auto-check': json({ enabled: false }),
      'PUT /edge/update/feed': json({ feed: 'https://updates.example', ok: true }),
    });
    await page.waitForSelector('.update-banner[data-state="available"]');
    const view = await page.evaluate(() => ({
      offered: document.querySelector('.offered').textContent,
      notes: document.querySelector('.notes').textContent,
      buttons: [...document.querySelectorAll('.update-banner button')].map((b) => b.textContent),
      text: document.querySelector('.update-banner').innerText,
    }));
    assert.ok(!view.text.includes('null'), view.text);
    delete view.text;
    assert.deepStrictEqual(view, { offered: '0.4.0', notes: 'Faster runs.',
      buttons: ['OK', 'Check for updates', 'Download', 'Dismiss'] });
    await page.screenshot({ path: path.join(shots, 'updates-960x640.png'), fullPage: true });
    await page.click('.update-banner .actions button:last-child');
    await until(async () => (await sent('POST', '/edge/update/dismiss')).length === 1);
    assert.strictEqual((await sent('POST', '/edge/update/dismiss'))[0].body, '{"version":"0.4.0"}');
    // Each action draws the banner again from a new status: click only once that is done.
    await until(async () => (await sent('GET', '/edge/update/feed')).length === 2);
    await page.click('.updated-from button');
    await until(async () => (await sent('POST', '/edge/update/updated-ack')).length === 1);
    await page.click('.auto-check');
    await until(async () => (await sent('POST', '/edge/update/auto-check')).length === 1);
    assert.strictEqual((await sent('POST', '/edge/update/auto-check'))[0].body, '{"enabled":false}');
    await page.type('.update-feed', ' https://updates.example ');
    await page.click('.save-feed');
    await until(async () => (await page.$eval('.update-feed', (e) => e.value)) === 'https://updates.example');
    assert.deepStrictEqual(seen.errors, []);
    assert.deepStrictEqual(seen.violations, []);
    await page.close();
  });

  await check('updates: progress every 500 ms while downloading, then the state again', async () => {
    const { page, seen } = await section('#/updates', {
      'GET /edge/update/status': json(status('downloading')),
      'GET /edge/update/feed': json({ feed: '' }),
      'GET /edge/update/progress': json({ progress: { done: false, downloaded: 512, installing: false, total: 2048 } }),
    });
    await page.waitForSelector('.update-banner[data-state="downloading"]');
    assert.deepStrictEqual(await page.evaluate(() => window.__waits.map((w) => w.ms)), [500]);
    await page.evaluate(() => window.__waits.shift().fn());
    await page.waitForSelector('.update-progress:not([hidden])');
    assert.deepStrictEqual(await page.$eval('.update-progress', (e) => [e.value, e.max]), [512, 2048]);
    // The next poll is scheduled again after 500 ms.
    await until(() => page.evaluate(() => window.__waits.length === 1 && window.__waits[0].ms === 500));
    assert.strictEqual((await sent('GET', '/edge/update/progress')).length, 1);
    assert.deepStrictEqual(seen.errors, []);
    await page.close();
  });

  await check('updates: not checked yet, a check under way while its request is out, then its failure', async () => {
    const failure = 'Could not fetch a valid release JSON from the remote: the server did not answer within 30 s';
    const { page, seen } = await section('#/updates', {
      'GET /edge/update/status': json(status('idle', { available: null, last_check: null })),
      'GET /edge/update/feed': json({ feed: '' }),
      'POST /edge/update/check': { status: 502, type: 'text/plain; charset=utf-8', body: failure, delay_ms: 400 },
    });
    await page.waitForSelector('.update-banner[data-state="unchecked"]');
    assert.strictEqual(await page.$eval('.update-banner h3', (e) => e.textContent), 'No update check has run yet.');
    assert.strictEqual(await page.$('.update-banner .last-check'), null);
    await page.screenshot({ path: path.join(shots, 'updates-not-checked-960x640.png') });
    await control('state', { boot: true, edge: {
      'GET /edge/update/status': json(status('failed', { available: null, error: failure })),
      'GET /edge/update/feed': json({ feed: '' }),
      'POST /edge/update/check': { status: 502, type: 'text/plain; charset=utf-8', body: failure, delay_ms: 400 },
    } });
    await page.click('.update-banner button.check');
    await page.waitForSelector('.update-banner[data-state="checking"]');
    assert.strictEqual(await page.$eval('.update-banner h3', (e) => e.textContent), 'Checking for updates…');
    assert.strictEqual(await page.$eval('.update-banner button.check', (e) => e.disabled), true);
    await page.screenshot({ path: path.join(shots, 'updates-checking-960x640.png') });
    await page.waitForSelector('.update-banner[data-state="failed"] .error');
    assert.strictEqual(await page.$eval('.update-banner .error', (e) => e.textContent), failure);
    // The failure is the banner's: the status line stays free.
    assert.strictEqual(await page.$eval('#status', (e) => e.hidden), true);
    assert.match(await page.$eval('.update-banner .last-check', (e) => e.textContent), /^Last checked /);
    assert.deepStrictEqual(seen.errors.filter((e) => !e.includes('502')), []);
    await page.close();
  });

  await check('updates: a downloaded update offers the restart', async () => {
    const { page } = await section('#/updates', {
      'GET /edge/update/status': json(status('downloaded')),
      'GET /edge/update/feed': json({ feed: '' }),
    });
    await page.waitForSelector('.update-banner[data-state="downloaded"]');
    assert.deepStrictEqual(await page.$$eval('.update-banner button', (bs) => bs.map((b) => b.textContent)),
      ['Check for updates', 'Restart to update']);
    await page.screenshot({ path: path.join(shots, 'updates-downloaded-960x640.png') });
    await page.close();
  });

  await check('settings: a link the desktop could not open says why; Quit; what the desktop offers', async () => {
    const { page, seen } = await section('#/settings', {
      'GET /edge/first-run': json({ done: true }),
      'GET /edge/autostart': json({ enabled: false }),
      'POST /edge/open-external': { status: 502, type: 'text/plain; charset=utf-8', body: 'open failed: exit status 4' },
      'POST /edge/quit': { status: 204, type: 'text/plain', body: '' },
    });
    await page.waitForSelector('.flags li');
    const flags = await page.$$eval('.flags li', (ls) => ls.map((li) => [li.dataset.flag, li.className]));
    assert.strictEqual(flags.length, 12);
    assert.deepStrictEqual(flags.find(([f]) => f === 'approvals'), ['approvals', 'off']);
    await page.click('a.external');
    await page.waitForFunction(() => document.getElementById('status').textContent !== '');
    assert.strictEqual(await page.$eval('#status', (e) => e.textContent), 'open failed: exit status 4');
    await page.screenshot({ path: path.join(shots, 'settings-open-failed-960x640.png'), fullPage: true });
    await page.click('button.quit-now');
    await page.waitForSelector('.notice');
    assert.strictEqual((await sent('POST', '/edge/quit')).length, 1);
    assert.match(await page.$eval('.notice', (e) => e.textContent), /has quit/);
    assert.deepStrictEqual(seen.errors.filter((e) => !e.includes('502')), []);
    await page.close();
  });

  await check('settings: the first-run guide, start with the session, a problem report, the platform link', async () => {
    const { page, seen } = await section('#/settings', {
      'GET /edge/first-run': json({ done: false }),
      'POST /edge/first-run': json({ done: true }),
      'GET /edge/autostart': json({ enabled: false }),
      'POST /edge/autostart': json({ enabled: true }),
      'GET /edge/emergency-shortcut': json({ configured: 'Ctrl+Alt+K', active_shortcuts: ['Ctrl+Alt+K'],
        choices: ['Ctrl+Alt+K', 'Ctrl+Shift+F12', 'Ctrl+Alt+F12'], unavailable_reason: null }),
      'POST /edge/diagnostics/report': json({ path: '/home/u/Downloads/velmor-desktop-report-20261219-120000.zip',
        directory: '/home/u/Downloads', bytes: 2048, entries: ['summary.txt', 'desktop.log', 'audit-tail.jsonl', 'node.json'] }),
      'POST /edge/open-external': { status: 204, type: 'text/plain', body: '' },
    });
    await page.waitForSelector('.first-run:not([hidden])');
    assert.strictEqual(await page.$eval('.guide-stop', (e) => e.textContent),
      'Learn the emergency shortcut that stops every agent (Emergency shortcut).');
    await page.screenshot({ path: path.join(shots, 'settings-960x640.png'), fullPage: true });
    await page.click('.skip-guide');
    await until(() => page.$eval('.first-run', (e) => e.hidden));
    assert.strictEqual((await sent('POST', '/edge/first-run'))[0].body, '{"done":true}');
    await page.click('.autostart');
    await until(async () => (await sent('POST', '/edge/autostart')).length === 1);
    assert.strictEqual((await sent('POST', '/edge/autostart'))[0].body, '{"enabled":true}');
    await page.click('.write-report');
    await page.waitForSelector('.report-path');
    assert.strictEqual(await page.$eval('.report-size', (e) => e.textContent),
      '2048 bytes: summary.txt, desktop.log, audit-tail.jsonl, node.json');
    await page.click('a.external');
    await until(async () => (await sent('POST', '/edge/open-external')).length === 1);
    assert.strictEqual((await sent('POST', '/edge/open-external'))[0].body, '{"url":"https://app.velmor.example"}');
    assert.strictEqual(await page.evaluate(() => location.hash), '#/settings');
    assert.deepStrictEqual(seen.errors, []);
    assert.deepStrictEqual(seen.violations, []);
    await page.close();
  });

  await check('settings: where no shortcut can be had, the guide names the stop that remains', async () => {
    const { page, seen } = await section('#/settings', {
      'GET /edge/first-run': json({ done: false }),
      'GET /edge/autostart': json({ enabled: false }),
      'GET /edge/emergency-shortcut': json({ configured: 'Ctrl+Alt+K', active_shortcuts: [],
        choices: ['Ctrl+Alt+K', 'Ctrl+Shift+F12', 'Ctrl+Alt+F12'],
        unavailable_reason: 'this session offers no global shortcut portal' }),
    }, 'wayland');
    await page.waitForSelector('.first-run:not([hidden])');
    await until(async () => (await page.$eval('.guide-stop', (e) => e.textContent)).startsWith('No emergency'));
    assert.strictEqual(await page.$eval('.guide-stop', (e) => e.textContent),
      'No emergency shortcut is active here (this session offers no global shortcut portal): to stop every agent, '
      + 'use Stop in Computer use.');
    await page.screenshot({ path: path.join(shots, 'settings-no-portal-960x640.png'), fullPage: true });
    assert.deepStrictEqual(seen.errors, []);
    await page.close();
  });
};
