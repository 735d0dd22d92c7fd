// The Updates section in Chromium against the desktop's own update routes and updater, with feeds that answer,
// refuse, stall, serve garbage and are missing, a local platform on plain http, and a release whose download is
// slow and whose signature is bad. Each state is looked at in the page and kept as a screenshot.
//
//   node updates_ui_test.js <JSON: {origin, token, shots, limit, feeds: {name: url}}>
'use strict';
const assert = require('assert');
const path = require('path');
const { launch, checks } = require('./harness.js');

const { origin, token, shots, limit, feeds } = JSON.parse(process.argv[2]);
const NO_JSON = 'Could not fetch a valid release JSON from the remote';

const { check, failures } = checks();

async function main() {
  const browser = await launch();
  const page = await browser.newPage();
  await page.setViewport({ width: 960, height: 640 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const banner = () => page.$eval('.update-banner', (e) => ({ state: e.dataset.state, text: e.innerText,
    heading: e.querySelector('h3').textContent, error: (e.querySelector('.error') || {}).textContent || null,
    buttons: [...e.querySelectorAll('button')].map((b) => b.textContent) }));
  const state = (s) => page.waitForSelector(`.update-banner[data-state="${s}"]`, { timeout: 20000 });
  const shot = (name) => page.screenshot({ path: path.join(shots, `updates-real-${name}-960x640.png`), fullPage: true });
  // Saves the feed as the user does; answers the reply's status.
  async function setFeed(url) {
    await page.$eval('.update-feed', (e) => { e.value = ''; });
    await page.type('.update-feed', url);
    const answered = page.waitForResponse((r) => r.url().endsWith('/edge/update/feed') && r.request().method() === 'PUT');
    await page.click('.save-feed');
    return (await answered).status();
  }
  async function checkNow() {
    const answered = page.waitForResponse((r) => r.url().endsWith('/edge/update/check'));
    await page.click('.update-banner button.check');
    return answered;
  }
  const noTemplate = async () => assert.doesNotMatch((await banner()).text, /\{\{|\}\}/);

  try {
    await page.goto(origin + '/?boot=' + token, { waitUntil: 'load' });
    await page.evaluate(() => { location.hash = '#/updates'; });

    await check('before any check the banner says none has run', async () => {
      await state('unchecked');
      const b = await banner();
      assert.strictEqual(b.heading, 'No update check has run yet.');
      assert.deepStrictEqual(b.buttons, ['Check for updates']);
      await shot('not-checked');
    });

    await check('the local platform on plain http publishes no desktop updates', async () => {
      await checkNow();
      await state('no_feed');
      const b = await banner();
      assert.strictEqual(b.heading, 'The platform server publishes no desktop updates.');
      assert.match(b.text, /Last checked /);
      await noTemplate();
      await shot('no-feed');
    });

    const failed = [
      ['refused', feeds.refused, 'connection failed: Connection refused'],
      ['garbage', feeds.garbage, 'the answer is not JSON'],
      ['missing', feeds.missing, 'the server answered 404 Not Found'],
      ['stalled', feeds.stall, `the server did not answer within ${limit} s`],
    ];
    for (const [name, url, cause] of failed) {
      await check(`a feed that ${name === 'stalled' ? 'never answers' : 'is ' + name}: the reason, no template`, async () => {
        assert.strictEqual(await setFeed(url), 200);
        const answered = checkNow();
        if (name === 'stalled') {
          // Under way while the page's request is out: the feed holds it for the check's whole time.
          await state('checking');
          const during = await banner();
          assert.strictEqual(during.heading, 'Checking for updates…');
          assert.strictEqual(await page.$eval('.update-banner button.check', (e) => e.disabled), true);
          await shot('checking');
        }
        assert.strictEqual((await answered).status(), 502);
        await state('failed');
        const b = await banner();
        assert.strictEqual(b.error, NO_JSON + ': ' + cause);
        await noTemplate();
        await shot('failed-' + name);
      });
    }

    await check('a feed that offers the running version: up to date', async () => {
      assert.strictEqual(await setFeed(feeds.current), 200);
      await checkNow();
      await state('idle');
      const b = await banner();
      assert.strictEqual(b.heading, 'Velmor Desktop is up to date.');
      assert.match(b.text, /Last checked /);
      await shot('up-to-date');
    });

    await check('a feed that answers: the update offered, then downloaded with its progress and refused', async () => {
      assert.strictEqual(await setFeed(feeds.answers), 200);
      await checkNow();
      await state('available');
      let b = await banner();
      assert.strictEqual(b.heading, 'An update is available.');
      assert.match(b.text, /offered: 0\.4\.0/);
      assert.match(b.text, /Fixes\./);
      assert.deepStrictEqual(b.buttons, ['Check for updates', 'Download', 'Dismiss']);
      await noTemplate();
      await shot('available');
      await page.click('.update-banner .actions button:nth-child(2)');
      await state('downloading');
      await page.waitForSelector('.progress-text:not([hidden])', { timeout: 10000 });
      assert.match(await page.$eval('.progress-text', (e) => e.textContent), / of /);
      await shot('downloading');
      await state('failed');
      b = await banner();
      assert.strictEqual(b.error, "the update's signature is not a minisign signature");
      assert.deepStrictEqual(b.buttons, ['Check for updates', 'Retry download']);
      await shot('download-failed');
    });

    await check('a plain http feed off this computer is refused when it is set', async () => {
      assert.strictEqual(await setFeed('http://updates.example/feed'), 400);
      await page.waitForFunction(() => document.getElementById('status').textContent !== '');
      assert.strictEqual(await page.$eval('#status', (e) => e.textContent),
        'an update feed must use https; plain http is accepted only for a server on this computer');
      await page.waitForFunction((kept) => document.querySelector('.update-feed').value === kept, {}, feeds.answers);
    });
    assert.deepStrictEqual(errors, []);
  } finally {
    await browser.close();
  }
  if (failures.length) {
    console.log('%d failed: %s', failures.length, failures.join('; '));
    process.exit(1);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
