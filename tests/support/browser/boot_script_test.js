// The desktop boot script in Chromium, against a local server whose open routes only record what reaches them
// (GET /__test/posts lists it) and whose frame host serves a blank page at /__test/frame.
//
//   node boot_script_test.js <shell origin> <boot token>
'use strict';
const assert = require('assert');
const puppeteer = require('puppeteer-core');

const [origin, token] = process.argv.slice(2);
const UUID = '0F8FAD5B-D9CB-469F-A165-70867728950E';

const failures = [];
async function check(name, fn) {
  try {
    await fn();
    console.log('ok   %s', name);
  } catch (e) {
    failures.push(name);
    console.log('FAIL %s\n%s', name, e.stack || e);
  }
}

async function posts() {
  const r = await fetch(origin + '/__test/posts');
  return r.json();
}

// Runs `action` and waits for the one post it should cause, or makes sure none comes.
async function expectPost(action, expected) {
  const before = (await posts()).length;
  await action();
  const until = Date.now() + (expected ? 3000 : 400);
  let now = await posts();
  while (Date.now() < until && now.length === before) {
    await new Promise((r) => setTimeout(r, 50));
    now = await posts();
  }
  if (!expected) {
    assert.deepStrictEqual(now.slice(before), []);
    return;
  }
  assert.deepStrictEqual(now.slice(before), [expected]);
}

async function main() {
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-dev-shm-usage', '--no-first-run', '--no-default-browser-check',
      '--disable-gpu', '--disable-extensions', '--disable-background-networking', '--disable-component-update'],
  });
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(origin + '/?boot=' + token, { waitUntil: 'load' });

    await check('the window loads the shell with the cookie and the boot object', async () => {
      assert.strictEqual(page.url(), origin + '/');
      const boot = await page.evaluate(() => window.__VELMOR_DESKTOP__);
      assert.strictEqual(boot.connectPath, '/edge-connect');
      assert.strictEqual(boot.capabilities.approvals, false);
    });

    // Links made by the test; a listener after ours keeps the page where it is.
    await page.evaluate(() => {
      window.addEventListener('click', (e) => e.preventDefault());
      window.addEventListener('auxclick', (e) => e.preventDefault());
    });
    async function link(href, target) {
      await page.evaluate((href, target) => {
        document.querySelectorAll('a.t').forEach((a) => a.remove());
        const a = document.createElement('a');
        a.className = 't';
        a.href = href;
        a.textContent = 'link';
        if (target) a.target = target;
        a.style.cssText = 'display:block;width:200px;height:40px';
        document.body.prepend(a);
      }, href, target);
    }
    async function click(options = {}, keys = []) {
      for (const k of keys) await page.keyboard.down(k);
      await page.click('a.t', options);
      for (const k of keys) await page.keyboard.up(k);
    }

    const generated = origin + '/api/generated-files/' + UUID + '/download';
    const clicks = [
      ['a generated-file link in upper case, no target', generated, null, {}, [],
        ['/edge/open-generated-file', generated, true]],
      ['a relative generated-file link', '/api/generated-files/' + UUID.toLowerCase() + '/download', null, {}, [],
        ['/edge/open-generated-file', origin + '/api/generated-files/' + UUID.toLowerCase() + '/download', true]],
      ['an outside link in place', 'https://example.com/a', null, {}, [], null],
      ['an outside link with _blank', 'https://example.com/b', '_blank', {}, [],
        ['/edge/open-external', 'https://example.com/b', true]],
      ['an outside link with Ctrl', 'https://example.com/c', null, {}, ['Control'],
        ['/edge/open-external', 'https://example.com/c', true]],
      ['an outside link with Shift', 'HTTPS://EXAMPLE.COM/d', null, {}, ['Shift'],
        ['/edge/open-external', 'HTTPS://EXAMPLE.COM/d', true]],
      ['an outside link with Alt', 'https://example.com/e', '_blank', {}, ['Alt'], null],
      ['the middle button', 'https://example.com/f', '_blank', { button: 'middle' }, [], null],
      ['another loopback address', 'http://localhost:9/x', '_blank', {}, [], null],
      ['a .localhost host', 'http://a.b.localhost:9/x', '_blank', {}, [], null],
      ['an outside generated-file path', 'https://example.com/api/generated-files/' + UUID + '/download', '_blank',
        {}, [], ['/edge/open-external', 'https://example.com/api/generated-files/' + UUID + '/download', true]],
    ];
    for (const [name, href, target, options, keys, expected] of clicks) {
      await check('click: ' + name, async () => {
        await link(href, target);
        await expectPost(() => click(options, keys), expected);
      });
    }

    const frameOrigin = 'http://builder-preview.' + 'a'.repeat(32) + '.none.localhost:' + new URL(origin).port;
    await page.evaluate((src) => {
      const f = document.createElement('iframe');
      f.src = src;
      document.body.append(f);
      return new Promise((resolve) => f.addEventListener('load', resolve));
    }, frameOrigin + '/__test/frame');
    const frame = page.frames().find((f) => f.url().startsWith(frameOrigin));
    const fromFrame = (message) => () => frame.evaluate((m) => window.parent.postMessage(m, '*'), message);
    const fromShell = (message) => () => page.evaluate((m) => window.postMessage(m, '*'), message);
    const messages = [
      ['a frame asks for an outside link', fromFrame({ type: 'velmor:open-external', url: 'https://example.com/m' }),
        ['/edge/open-external', 'https://example.com/m', true]],
      ['a frame asks for a generated file', fromFrame({ type: 'velmor:open-generated-file',
        url: '/api/generated-files/' + UUID + '/download' }),
      ['/edge/open-generated-file', origin + '/api/generated-files/' + UUID + '/download', true]],
      ['a frame asks for a loopback link', fromFrame({ type: 'velmor:open-external', url: 'http://127.0.0.1:1/' }),
        null],
      ['a frame sends a URL that is no text', fromFrame({ type: 'velmor:open-external', url: 5 }), null],
      ['the shell itself asks', fromShell({ type: 'velmor:open-external', url: 'https://example.com/s' }), null],
      ['velmor:navigate is left to the web UI', fromFrame({ type: 'velmor:navigate', url: 'https://example.com/n' }),
        null],
    ];
    for (const [name, action, expected] of messages) {
      await check('message: ' + name, () => expectPost(action, expected));
    }
    await check('the page raised no errors', async () => assert.deepStrictEqual(errors, []));
  } finally {
    await browser.close();
  }
  if (failures.length) {
    console.log('%d failed: %s', failures.length, failures.join(', '));
    process.exit(1);
  }
}

main().catch((e) => {
  console.log(e.stack || e);
  process.exit(1);
});
