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
    // What the shell page receives from its frames.
    await page.evaluate(() => {
      window.__seenMessages = [];
      window.addEventListener('message', (e) => window.__seenMessages.push({ origin: e.origin, data: e.data }));
    });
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
      // A generated file's link goes to the shell instead of being followed here.
      const file = document.createElement('a');
      file.href = '/api/generated-files/0F8FAD5B-D9CB-469F-A165-70867728950E/download';
      document.body.append(file);
      let filePrevented = null;
      file.addEventListener('click', (e) => { filePrevented = e.defaultPrevented; });
      file.click();
      // A document of the frame host whose own address has no token: the script refuses to set anything up.
      const noToken = await new Promise((resolve) => {
        const f = document.createElement('iframe');
        f.srcdoc = '<script>window.errors = []; addEventListener("error", (e) => errors.push(e.message));</script>' +
          '<script src="/__velmor_generated_frame_boot.js"></script>';
        f.onload = () => resolve({
          errors: f.contentWindow.errors, boot: f.contentWindow.__VELMOR_DESKTOP__ !== undefined,
          nativeFetch: String(f.contentWindow.fetch).includes('[native code]'),
        });
        document.body.append(f);
      });
      return {
        filePrevented, noToken,
        boot: { generatedFrame: boot.generatedFrame, edgeBase: boot.edgeBase, shellOrigin: boot.shellOrigin,
                frozen: Object.isFrozen(boot), backends: boot.personalBackends },
        me: me.status, xhr, logout: logout.status, logoutText: await logout.text(),
        wsUrl, esUrl, outsideUrl, linkHref: link.getAttribute('href'),
      };
    }, agent));
    await page.waitForFunction(() => window.__seenMessages.length > 0, { timeout: 5000 }).catch(() => {});
    out.shellMessages = await page.evaluate(() => window.__seenMessages);
  } catch (e) {
    out.error = String(e.stack || e);
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(out));
}

main();
