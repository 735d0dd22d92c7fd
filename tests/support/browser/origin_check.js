// The shell's loopback server against a page on another port of 127.0.0.1, in one Chromium profile: the shell's
// tab holds the boot cookie, and the other page (served here) is the same site, so its requests carry it too.
// The same requests from the shell's own page show what the server answers its own origin.
//
//   node origin_check.js <shell origin> <boot token> <agent id>
// Prints one JSON object of observations; the calling test judges them by what reached the platform and what
// the desktop saved.
'use strict';
const http = require('http');
const puppeteer = require('puppeteer-core');

// What a page's requests to the shell give: its socket (opened, and the echo of a message), its POST through the
// proxy (sent without reading the answer, as a page of another site may) and, for the other page, a form posted
// to the connect page.
async function ask(page, shell, agent, who, withForm) {
  return page.evaluate(async (shellOrigin, agentId, from, form) => {
    const socket = await new Promise((resolve) => {
      const ws = new WebSocket(shellOrigin.replace(/^http/, 'ws') + '/api/chat/ws/' + agentId);
      const seen = { opened: false };
      const done = () => resolve(seen);
      ws.onopen = () => { seen.opened = true; ws.send('hello from ' + from); };
      ws.onmessage = (e) => { seen.echo = e.data; ws.close(); };
      ws.onclose = (e) => { seen.code = e.code; done(); };
      setTimeout(done, 5000);
    });
    let post;
    try {
      const r = await fetch(shellOrigin + '/api/agents/' + agentId + '/conversations', {
        method: 'POST', mode: 'no-cors', credentials: 'include', headers: { 'Content-Type': 'text/plain' },
        body: 'posted by ' + from,
      });
      post = r.type;
    } catch (e) {
      post = 'failed: ' + e.message;
    }
    if (form) {
      const sink = document.createElement('iframe');
      sink.name = 'sink';
      await new Promise((resolve) => {
        sink.onload = resolve;
        document.body.append(sink);
      });
      await new Promise((resolve) => {
        sink.onload = resolve;  // the connect page's answer
        const f = document.createElement('form');
        f.method = 'POST';
        f.action = shellOrigin + '/edge-connect';
        f.target = 'sink';
        for (const [name, value] of [['server_url', location.origin], ['action', 'save']]) {
          const input = document.createElement('input');
          input.name = name;
          input.value = value;
          f.append(input);
        }
        document.body.append(f);
        f.submit();
        setTimeout(resolve, 5000);
      });
    }
    return { socket, post };
  }, shell, agent, who, withForm);
}

async function main() {
  const [shell, boot, agent] = process.argv.slice(2);
  const other = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!DOCTYPE html><html><head><title>another page</title></head><body>another page</body></html>');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  const otherOrigin = 'http://127.0.0.1:' + other.address().port;
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-dev-shm-usage', '--no-first-run', '--no-default-browser-check',
      '--disable-gpu', '--disable-extensions', '--disable-background-networking', '--disable-component-update'],
  });
  const out = { otherOrigin };
  try {
    const shellPage = await browser.newPage();
    await shellPage.goto(shell + '/?boot=' + boot, { waitUntil: 'load' });
    out.shell = await ask(shellPage, shell, agent, 'the shell', false);
    const otherPage = await browser.newPage();
    await otherPage.goto(otherOrigin + '/', { waitUntil: 'load' });
    out.other = await ask(otherPage, shell, agent, 'another page', true);
  } catch (e) {
    out.error = String(e.stack || e);
  } finally {
    await browser.close();
    other.close();
  }
  console.log(JSON.stringify(out));
}

main();
