// A generated frame in Chromium, opened the way the shell page opens one, and what its requests carry.
//
//   node frames_check.js <shell origin> <boot token> <system agent id>
// Prints one JSON object of observations; the calling test judges them.
'use strict';
const puppeteer = require('puppeteer-core');

async function main() {
  const [shell, boot, agent] = process.argv.slice(2);
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-dev-shm-usage', '--no-first-run', '--no-default-browser-check',
      '--disable-gpu', '--disable-extensions', '--disable-background-networking', '--disable-component-update'],
  });
  const out = { frameResponses: [] };
  try {
    const page = await browser.newPage();
    page.on('response', (r) => {
      if (r.url().includes('.localhost:')) {
        out.frameResponses.push({ url: r.url(), status: r.status(), referrerPolicy: r.headers()['referrer-policy'] || null });
      }
    });
    await page.goto(shell + '/?boot=' + boot, { waitUntil: 'networkidle0' });
    const open = '/edge/generated-frames/open?agent_id=' + agent + '&surface=system_agent&target=' +
      encodeURIComponent('/apps/demo/');
    await page.evaluate((src) => {
      const f = document.createElement('iframe');
      f.id = 'generated';
      f.src = src;
      document.body.append(f);
    }, open);
    const deadline = Date.now() + 10000;
    let frame;
    while (!frame && Date.now() < deadline) {
      frame = page.frames().find((f) => f.url().includes('system-agent.') && f.url().includes('__velmor_frame_token='));
      if (!frame) await new Promise((r) => setTimeout(r, 50));
    }
    if (!frame) throw new Error('no generated frame: ' + page.frames().map((f) => f.url()).join(' '));
    await frame.waitForFunction(() => window.__VELMOR_DESKTOP__ !== undefined, { timeout: 10000 });
    out.frameUrl = frame.url();
    Object.assign(out, await frame.evaluate(async (agentId) => {
      const boot = window.__VELMOR_DESKTOP__;
      const me = await fetch('/api/auth/me');
      const xhr = await new Promise((resolve) => {
        const x = new XMLHttpRequest();
        x.open('GET', '/api/agents/' + agentId);
        x.onload = () => resolve(x.status);
        x.onerror = () => resolve(-1);
        x.send();
      });
      const logout = await fetch('/api/auth/logout', { method: 'POST' });
      const ws = new WebSocket('/api/chat/ws/' + agentId);
      const wsUrl = ws.url;
      ws.close();
      const es = new EventSource('/api/events');
      const esUrl = es.url;
      es.close();
      const outside = new WebSocket('ws://127.0.0.1:9/x');
      const outsideUrl = outside.url;
      outside.close();
      const link = document.createElement('a');
      link.href = '/apps/demo/next';
      link.textContent = 'next';
      document.body.append(link);
      link.addEventListener('click', (e) => e.preventDefault());
      link.click();
      return {
        boot: { generatedFrame: boot.generatedFrame, edgeBase: boot.edgeBase, shellOrigin: boot.shellOrigin,
                frozen: Object.isFrozen(boot), backends: boot.personalBackends },
        me: me.status, xhr, logout: logout.status, logoutText: await logout.text(),
        wsUrl, esUrl, outsideUrl, linkHref: link.getAttribute('href'),
      };
    }, agent));
  } catch (e) {
    out.error = String(e.stack || e);
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(out));
}

main();
