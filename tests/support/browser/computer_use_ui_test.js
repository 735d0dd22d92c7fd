// The computer-use sections in Chromium (Computer use, Applications, the emergency shortcut, the heads-up
// page), against canned answers of the local API and of the platform's agents list from
// tests/support/web_ui_server.py. The page's timers are shortened, so that its polls and the search's pause come
// at once.
'use strict';
const assert = require('assert');
const path = require('path');

module.exports = async ({ check, control, open, base, shots }) => {
  const json = (value) => ({ status: 200, type: 'application/json', body: JSON.stringify(value) });
  const text = (status, body) => ({ status, type: 'text/plain; charset=utf-8', body });
  const AGENT = '3f2504e0-4f89-41d3-9a0c-0305e82c3301';
  const RUN = '9b2c6c4e-1d7a-4f0e-9a55-6f1f4b7b8c11';
  const LOCAL = '0f8fad5b-d9cb-469f-a165-70867728950e';
  const grant = { executable: '/usr/bin/gedit', capabilities: ['type_text'], display_name: 'gedit' };
  // The platform's list as it may come: elements the desktop's reader drops (no id, a number id, not an object)
  // among two agents; and "node.json" with one of them linked and one of its own.
  const platformAgents = json({ agents: [
    { id: AGENT, name: 'Mail helper', description: 'd', system_prompt: 'Be brief.', tools_enabled: ['computer_use', 3] },
    { name: 'no id' }, { id: 7, name: 'number id' }, 'text',
    { id: '9d2e3b51-6f3c-4a1e-8b2d-1c0f5e4a3b21', name: 'Researcher' },
  ] });
  const localAgents = json({ agents: [{ id: AGENT, name: 'Agent', platform_id: AGENT },
    { id: LOCAL, name: 'Notes', platform_id: null }] });
  const shortcut = (configured, active, reason = null) => json({ configured, active_shortcuts: active,
    choices: ['Ctrl+Alt+K', 'Ctrl+Shift+F12', 'Ctrl+Alt+F12'], unavailable_reason: reason });
  async function sectionPage(route, edge, width = 960, height = 640, session = 'x11') {
    await control('state', { boot: true, edge, display_session: session });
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
      'GET /api/agents': platformAgents,
      'GET /edge/agents': localAgents,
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
    await page.waitForSelector('.all-grants li strong');
    // An X11 session reaches every window: nothing to say.
    assert.strictEqual(await page.$('.session-note'), null);
    // The agents by name, the platform's first; the first is chosen and its grants shown.
    const options = await page.$$eval('#grants-agent option', (os) => os.map((o) => [o.parentElement.label || '', o.value, o.textContent]));
    assert.deepStrictEqual(options, [
      ['Your agents on Velmor', AGENT, 'Mail helper'],
      ['Your agents on Velmor', '9d2e3b51-6f3c-4a1e-8b2d-1c0f5e4a3b21', 'Researcher'],
      ['On this computer', LOCAL, 'Notes'],
      ['', '__other', 'Another agent (enter its id)…'],
    ]);
    assert.strictEqual(await page.$eval('.all-grants li strong', (e) => e.textContent), 'Mail helper');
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
      'GET /api/agents': platformAgents,
      'GET /edge/agents': localAgents,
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
    // Chosen by name: the platform's agent goes with its name and prompt, so that linking it keeps them.
    await page.waitForSelector(`#run-agent option[value="${AGENT}"]`);
    await page.select('#run-agent', AGENT);
    assert.strictEqual(await page.$eval('.agent-id code', (e) => e.textContent), AGENT);
    await page.type('#run-task', 'open the chat');
    await page.click('#run-consent');
    await page.click('.run-form button[type="submit"]');
    await page.waitForSelector('.run-result[data-state="failed"] .run-error');
    assert.strictEqual(await page.$eval('.run-error', (e) => e.textContent), 'cancelled');
    const start = await sent('POST', `/edge/agents/${AGENT}/run`);
    assert.deepStrictEqual(JSON.parse(start[0].body), { task: 'open the chat', computer_consent: true,
      agent_name: 'Mail helper', system_prompt: 'Be brief.' });
    await page.screenshot({ path: path.join(shots, 'computer-use-960x640.png'), fullPage: true });
    await page.click('button.danger');
    await page.waitForFunction(() => document.getElementById('root').getAttribute('aria-busy') === 'false');
    assert.deepStrictEqual(JSON.parse((await sent('POST', '/edge/killswitch'))[0].body), { paused: true });
    assert.deepStrictEqual(seen.errors.filter((e) => !e.includes('400')), []);
    await page.close();

    // Signed out and without agents here, an id typed in still works; a refusal of the start is shown as sent.
    const refusal = 'grant at least one application first';
    const second = await sectionPage('/#/computer-use', {
      'GET /edge/grants': json({ agents: [] }),
      'GET /edge/agents': json({ agents: [] }),
      'GET /edge/session': json({ paused: true, session: null }),
      [`POST /edge/agents/${AGENT}/run`]: text(400, refusal),
    });
    await second.page.waitForSelector('.pause-state[data-paused="true"]');
    await second.page.waitForSelector('#run-agent-id:not([hidden])');
    assert.strictEqual(await second.page.$eval('#run-agent', (e) => e.value), '__other');
    await second.page.type('#run-agent-id', AGENT);
    await second.page.type('#run-task', 't');
    await second.page.click('.run-form button[type="submit"]');
    await second.page.waitForFunction((t) => document.getElementById('status').textContent === t, {}, refusal);
    assert.deepStrictEqual(JSON.parse((await sent('POST', `/edge/agents/${AGENT}/run`))[0].body),
      { task: 't', computer_consent: false });
    await second.page.screenshot({ path: path.join(shots, 'run-refused-960x640.png') });
    await second.page.close();
  });

  await check('emergency shortcut: a refused one says why; a change takes the reply as the new status', async () => {
    const { page, seen } = await sectionPage('/#/emergency-shortcut', {
      'GET /edge/emergency-shortcut': shortcut('Ctrl+Alt+F12', [],
        'the X server keeps this key combination for switching consoles'),
      'PUT /edge/emergency-shortcut': shortcut('Ctrl+Shift+F12', ['Ctrl+Shift+F12']),
    });
    await page.waitForSelector('.shortcut-state.warning');
    // The refusal the desktop met, as it worded it.
    assert.strictEqual(await page.$eval('.shortcut-state', (e) => e.textContent),
      'Ctrl+Alt+F12 is not active: the X server keeps this key combination for switching consoles. ' +
      'Choose another shortcut, or use Stop in Computer use to stop all agents.');
    await page.screenshot({ path: path.join(shots, 'emergency-shortcut-refused-960x640.png') });
    await page.click('input[value="Ctrl+Shift+F12"]');
    await page.waitForFunction(() => !document.querySelector('.shortcut-state').classList.contains('warning'));
    assert.strictEqual(await page.$eval('.shortcut-state', (e) => e.textContent), 'Press Ctrl+Shift+F12 to stop all agents.');
    assert.deepStrictEqual(JSON.parse((await sent('PUT', '/edge/emergency-shortcut'))[0].body), { shortcut: 'Ctrl+Shift+F12' });
    assert.deepStrictEqual(seen.errors, []);
    await page.screenshot({ path: path.join(shots, 'emergency-shortcut-960x640.png') });
    await page.close();
  });

  await check('in a Wayland session: what computer use reaches, said once above each list; no shortcut portal',
    async () => {
      const note = 'In this session only applications that open X11 windows can be used: computer use reaches '
        + 'X11 (XWayland) windows, not native Wayland ones.';
      const noPortal = 'this session offers no global shortcut portal';
      const session = json({ paused: false, session: { active: true, agent: 'Agent', applications: ['/usr/bin/xterm'],
        run_id: RUN } });
      const notes = (page) => page.$$eval('.session-note', (ps) => ps.map((p) => [p.textContent,
        p.nextElementSibling && p.nextElementSibling.className]));

      const use = await sectionPage('/#/computer-use', {
        'GET /api/agents': json({ agents: [] }), 'GET /edge/grants': json({ agents: [] }),
        'GET /edge/agents': json({ agents: [] }), 'GET /edge/session': session,
      }, 960, 640, 'wayland');
      await use.page.waitForSelector('.session-apps li');
      assert.deepStrictEqual(await notes(use.page), [[note, 'pause-state']]);
      await use.page.screenshot({ path: path.join(shots, 'computer-use-wayland-960x640.png') });
      await use.page.close();

      const apps = await sectionPage('/#/applications', {
        'GET /api/agents': platformAgents, 'GET /edge/agents': localAgents, 'GET /edge/grants': json({ agents: [] }),
        [`GET /edge/agents/${AGENT}/grants`]: json({ applications: [] }),
        'GET /edge/applications': json({ applications: [{ display_name: 'xterm', executable: '/usr/bin/xterm',
          process_id: 7, source: 'running', window_title: 'xterm' }] }),
      }, 960, 640, 'wayland');
      await apps.page.waitForSelector('#app-search');
      await apps.page.type('#app-search', 'x');
      await apps.page.waitForSelector('.hits li');
      assert.deepStrictEqual(await notes(apps.page), [[note, 'hits']]);
      await apps.page.screenshot({ path: path.join(shots, 'applications-wayland-960x640.png') });
      await apps.page.close();

      const stop = await sectionPage('/#/emergency-shortcut', {
        'GET /edge/emergency-shortcut': shortcut('Ctrl+Alt+K', [], noPortal),
      }, 960, 640, 'wayland');
      await stop.page.waitForSelector('.shortcut-state.warning');
      assert.strictEqual(await stop.page.$eval('.shortcut-state', (e) => e.textContent),
        'Ctrl+Alt+K is not active: this session offers no global shortcut portal. '
        + 'To stop all agents, use Stop in Computer use.');
      await stop.page.screenshot({ path: path.join(shots, 'emergency-shortcut-no-portal-960x640.png') });
      await stop.page.close();

      // The heads-up window says the same and still fits.
      const hud = await sectionPage('/desktop/computer-hud?boot=x', {
        'GET /edge/session': session, 'GET /edge/emergency-shortcut': shortcut('Ctrl+Alt+K', [], noPortal),
      }, 420, 270, 'wayland');
      await hud.page.waitForFunction(() => document.querySelector('.hud-shortcut').textContent !== '');
      const view = await hud.page.evaluate(() => [document.documentElement.scrollWidth,
        document.documentElement.scrollHeight, document.querySelector('.hud-shortcut').textContent]);
      assert.ok(view[0] <= 420 && view[1] <= 270, JSON.stringify(view));
      assert.ok(view[2].endsWith('To stop all agents, use Stop in Computer use.'), view[2]);
      await hud.page.screenshot({ path: path.join(shots, 'computer-hud-no-portal-420x270.png') });
      for (const [i, p] of [use, apps, stop, hud].entries()) assert.deepStrictEqual(p.seen.errors, [], String(i));
      await hud.page.close();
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
};
