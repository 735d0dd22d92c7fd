// What the browser tests share: Chromium started the one way they all start it, and named checks that report
// each outcome and let the script go on to the next.
'use strict';
const puppeteer = require('puppeteer-core');

// Debian's Chromium, headless, without what would reach outside the machine.
function launch() {
  return puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-dev-shm-usage', '--no-first-run', '--no-default-browser-check',
      '--disable-gpu', '--disable-extensions', '--disable-background-networking', '--disable-component-update'],
  });
}

// check(name, fn) runs fn and prints "ok" or "FAIL" with the error (and the time taken, when `timed`); the
// names of the failed ones are in `failures`.
function checks({ timed = false } = {}) {
  const failures = [];
  async function check(name, fn) {
    const t0 = Date.now();
    try {
      await fn();
      if (timed) console.log('ok   %s (%d ms)', name, Date.now() - t0);
      else console.log('ok   %s', name);
    } catch (e) {
      failures.push(name);
      console.log('FAIL %s\n%s', name, e.stack || e);
    }
  }
  return { check, failures };
}

module.exports = { launch, checks };
