// The sections' lifetimes in Chromium: a section the user has left keeps nothing running and never paints into
// the one shown now. The page's clock is the test's: setTimeout, setInterval and Date.now are replaced before the
// page loads, and the test moves time on by 70 s in two steps (each firing every timer due, in order), so that
// every poll of the section left behind (1 s, 1.5 s, 0.5 s and 60 s apart) would have fired, without waiting
// for it.
'use strict';
const assert = require('assert');

const AGENT = '3f2504e0-4f89-41d3-9a0c-0305e82c3301';
const RUN = '9b2c6c4e-1d7a-4f0e-9a55-6f1f4b7b8c11';

// Installed before the page's own scripts: timers that fire only when the test moves the clock on.
function fakeClock() {
  let now = Date.now();
  let next = 1;
  const timers = new Map();
  const add = (fn, ms, repeat, args) => {
    const id = next++;
    const step = Math.max(repeat ? 1 : 0, Number(ms) || 0);
    timers.set(id, { at: now + step, step: repeat ? step : 0, fn, args });
    return id;
  };
  window.setTimeout = (fn, ms, ...args) => add(fn, ms, false, args);
  window.setInterval = (fn, ms, ...args) => add(fn, ms, true, args);
  window.clearTimeout = window.clearInterval = (id) => timers.delete(id);
  Date.now = () => now;
  // Fires every timer that falls due within `ms`, earliest first, each at its own moment.
  window.__advance = (ms) => {
    const end = now + ms;
    for (;;) {
      let due = null;
      for (const [id, t] of timers) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
      if (!due) break;
      const [id, t] = due;
      now = t.at;
      if (t.step) t.at += t.step;
      else timers.delete(id);
      try {
        t.fn(...t.args);
      } catch (e) {
        console.error(e);
      }
    }
    now = end;
  };
}

module.exports = async ({ check, control, open, base }) => {
  const json = (value, delay_ms = 0) => ({ status: 200, type: 'application/json', body: JSON.stringify(value), delay_ms });
  const answers = (slow = {}) => ({
    'GET /api/auth/me': { status: 401, type: 'application/json', body: '{"detail":"Not authenticated"}' },
    'GET /api/agents': { status: 401, type: 'application/json', body: '{"detail":"Not authenticated"}' },
    'GET /edge/agents': json({ agents: [{ id: AGENT, name: 'Mail helper', platform_id: AGENT }] }),
    'GET /edge/grants': json({ agents: [] }),
    [`GET /edge/agents/${AGENT}/grants`]: json({ applications: [] }),
    'GET /edge/session': json({ paused: false, session: null }),
    [`POST /edge/agents/${AGENT}/run`]: json({ run_id: RUN }),
    [`GET /edge/runs/${RUN}`]: json({ run_id: RUN, status: 'running' }),
    'GET /edge/personal-runtimes': json({ device_name: 'desk', unverified_enabled: false, cards: [] },
      slow.runtimes || 0),
    'GET /edge/personal-runtimes/backends': json({ backends: [] }),
    'GET /edge/update/status': json({ current_version: '0.3.0', state: 'downloading',
      available: { current_version: '0.3.0', version: '0.4.0', body: null, date: null }, error: null,
      dismissed_version: '', auto_check: true, idle: true, updated_from: null, last_check: null }),
    'GET /edge/update/feed': json({ feed: '' }),
    'GET /edge/update/progress': json({ progress: { done: false, downloaded: 10, installing: false, total: 100 } }),
    'GET /edge/emergency-shortcut': json({ configured: 'Ctrl+Alt+K', active_shortcuts: ['Ctrl+Alt+K'],
      choices: ['Ctrl+Alt+K', 'Ctrl+Shift+F12', 'Ctrl+Alt+F12'], unavailable_reason: null }),
    'GET /edge/first-run': json({ done: true }),
    'GET /edge/autostart': json({ enabled: false }),
  });
  const sections = {
    home: ['#/home', 'Home'],
    account: ['#/account', 'Account'],
    'computer-use': ['#/computer-use', 'Computer use'],
    applications: ['#/applications', 'Applications'],
    'emergency-shortcut': ['#/emergency-shortcut', 'Emergency shortcut'],
    'personal-runtimes': ['#/personal-runtimes', 'My AI subscriptions'],
    updates: ['#/updates', 'Updates'],
    settings: ['#/settings', 'Settings'],
  };
  // The sections with a refresh of their own, and the requests only that refresh makes.
  const refreshing = {
    'computer-use': ['/edge/session', `/edge/runs/${RUN}`],
    'personal-runtimes': ['/edge/personal-runtimes/backends', '/edge/personal-runtimes'],
    updates: ['/edge/update/progress', '/edge/update/status'],
  };
  const real = (ms) => new Promise((r) => setTimeout(r, ms));

  async function page() {
    const opened = await open(960, 640);
    await opened.page.evaluateOnNewDocument(fakeClock);
    return opened;
  }
  async function visit(p, id) {
    await p.evaluate((hash) => { location.hash = hash; }, sections[id][0]);
    await p.waitForFunction((id, title) => {
      const main = document.querySelector(`main[data-section="${id}"]`);
      return main && main.querySelector('h2') && main.querySelector('h2').textContent === title;
    }, { timeout: 5000 }, id, sections[id][1]);
    await real(50);
  }
  const requests = async (paths) => (await control('log')).filter((r) => paths.includes(r.path.split('?')[0])).length;

  await check('a section left for another keeps nothing running (70 s on the page clock, every pair)', async () => {
    await control('state', { boot: true, edge: answers() });
    const { page: p, seen } = await page();
    await p.goto(base + '/#/home', { waitUntil: 'networkidle0' });
    // A run followed on Computer use, so that its second poll runs too.
    await visit(p, 'computer-use');
    await p.waitForSelector(`#run-agent option[value="${AGENT}"]`);
    await p.type('#run-task', 'a task typed before leaving');
    await p.click('.run-form button[type="submit"]');
    await p.waitForSelector('.run-result[data-state="running"]');
    let pairs = 0;
    for (const [left, paths] of Object.entries(refreshing)) {
      // Its refresh runs while it is shown (the slowest one once a minute).
      await visit(p, left);
      const before = await requests(paths);
      for (let i = 0; i < 6; i++) {
        await p.evaluate(() => window.__advance(10000));
        await real(25);
      }
      await real(100);
      assert.ok((await requests(paths)) > before, `${left} refreshes while shown`);
      for (const shown of Object.keys(sections)) {
        if (shown === left) continue;
        await visit(p, left);
        await visit(p, shown);
        // Every timer the section left behind would have fired by the first step; what an answer starts, by the
        // second.
        const after = await requests(paths);
        for (let i = 0; i < 2; i++) {
          await p.evaluate(() => window.__advance(35000));
          await real(40);
        }
        await real(60);
        assert.strictEqual(await requests(paths), after, `${left} kept running behind ${shown}`);
        const now = await p.evaluate(() => ({
          section: document.getElementById('section').dataset.section,
          heading: document.querySelector('#section h2').textContent,
          task: document.getElementById('run-task') && document.getElementById('run-task').value,
        }));
        assert.deepStrictEqual([now.section, now.heading], [shown, sections[shown][1]], `${left} painted into ${shown}`);
        if (shown === 'computer-use') assert.strictEqual(now.task, 'a task typed before leaving');
        pairs++;
      }
    }
    assert.strictEqual(pairs, 21);
    const missing = (await control('log')).filter((r) => r.status === 404).map((r) => r.method + ' ' + r.path);
    assert.deepStrictEqual(missing, []);
    assert.deepStrictEqual(seen.errors.filter((e) => !e.includes('401')), []);
    await p.close();
  });

  await check('an answer that comes after the user left never paints into the section shown now', async () => {
    await control('state', { boot: true, edge: answers({ runtimes: 600 }) });
    const { page: p, seen } = await page();
    await p.goto(base + '/#/personal-runtimes', { waitUntil: 'load' });
    await p.waitForSelector('main[data-section="personal-runtimes"]');
    await p.evaluate(() => { location.hash = '#/emergency-shortcut'; });
    await p.waitForSelector('main[data-section="emergency-shortcut"] .shortcut-state');
    await real(900);
    const shown = await p.evaluate(() => ({
      section: document.getElementById('section').dataset.section,
      text: document.getElementById('section').innerText,
      sections: document.querySelectorAll('main').length,
    }));
    assert.strictEqual(shown.section, 'emergency-shortcut');
    assert.doesNotMatch(shown.text, /My AI subscriptions/);
    assert.strictEqual(shown.sections, 1);
    assert.deepStrictEqual(seen.errors.filter((e) => !e.includes('401')), []);
    await p.close();
  });
};
