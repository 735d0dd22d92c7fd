// Runs the global API scripts in a bare page context whose invoke bridge records every call.
'use strict';
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const dir = path.join(__dirname, 'scripts');
const order = ['core', 'autostart', 'deep-link', 'dialog', 'global-shortcut', 'opener', 'updater'];
const text = Object.fromEntries(order.map((n) => [n, fs.readFileSync(path.join(dir, n + '.js'), 'utf8')]));

function page() {
  const calls = [];
  const window = {
    webkit: {
      messageHandlers: {
        invoke: {
          postMessage: (m) => {
            calls.push(m);
            return Promise.resolve(m.cmd === 'plugin:updater|check' ? { rid: 7, version: '0.3.1' } : null);
          },
        },
      },
    },
  };
  window.window = window;
  const ctx = vm.createContext(window);
  return { ctx, window, calls, run: (name) => vm.runInContext(text[name], ctx, { filename: name + '.js' }) };
}

async function main() {
  // Without the core object every plugin script does nothing.
  {
    const p = page();
    for (const name of order.slice(1)) p.run(name);
    assert.strictEqual(p.window.__VELMOR_SHELL__, undefined);
  }

  const p = page();
  for (const name of order) p.run(name);
  const shell = p.window.__VELMOR_SHELL__;
  assert.deepStrictEqual(Object.keys(shell), [
    'app', 'core', 'dpi', 'event', 'image', 'menu', 'mocks', 'path', 'tray', 'webview', 'webviewWindow', 'window',
    'autostart', 'deepLink', 'dialog', 'globalShortcut', 'opener', 'updater',
  ]);
  // Read-only: neither the object nor a namespace can be replaced by the page.
  for (const name of ['core', 'opener', 'updater']) {
    const before = shell[name];
    assert.throws(() => vm.runInContext(`'use strict'; window.__VELMOR_SHELL__.${name} = {};`, p.ctx), { name: 'TypeError' });
    assert.strictEqual(shell[name], before);
  }
  assert.throws(() => vm.runInContext(`'use strict'; window.__VELMOR_SHELL__ = {};`, p.ctx), { name: 'TypeError' });
  assert.throws(() => vm.runInContext(`'use strict'; window.__VELMOR_SHELL__.opener.openUrl = null;`, p.ctx), { name: 'TypeError' });
  // Running a plugin script twice leaves the first namespace in place.
  const opener = shell.opener;
  p.run('opener');
  assert.strictEqual(shell.opener, opener);

  const expect = [
    [() => shell.autostart.enable(), 'plugin:autostart|enable'],
    [() => shell.autostart.disable(), 'plugin:autostart|disable'],
    [() => shell.autostart.isEnabled(), 'plugin:autostart|is_enabled'],
    [() => shell.deepLink.getCurrent(), 'plugin:deep-link|get_current'],
    [() => shell.deepLink.isRegistered('velmor'), 'plugin:deep-link|is_registered'],
    [() => shell.deepLink.register('velmor'), 'plugin:deep-link|register'],
    [() => shell.deepLink.unregister('velmor'), 'plugin:deep-link|unregister'],
    [() => shell.deepLink.onOpenUrl(() => {}), 'plugin:core:event|listen'],
    [() => shell.dialog.message('hi'), 'plugin:dialog|message'],
    [() => shell.dialog.ask('sure?'), 'plugin:dialog|message'],
    [() => shell.dialog.confirm('sure?'), 'plugin:dialog|message'],
    [() => shell.dialog.open(), 'plugin:dialog|open'],
    [() => shell.dialog.save(), 'plugin:dialog|save'],
    [() => shell.globalShortcut.register('Ctrl+Alt+K', () => {}), 'plugin:global-shortcut|register'],
    [() => shell.globalShortcut.isRegistered('Ctrl+Alt+K'), 'plugin:global-shortcut|is_registered'],
    [() => shell.globalShortcut.unregister('Ctrl+Alt+K'), 'plugin:global-shortcut|unregister'],
    [() => shell.globalShortcut.unregisterAll(), 'plugin:global-shortcut|unregister_all'],
    [() => shell.opener.openUrl('https://example.org/'), 'plugin:opener|open_url'],
    [() => shell.opener.openPath('/tmp'), 'plugin:opener|open_path'],
    [() => shell.opener.revealItemInDir('/tmp/x'), 'plugin:opener|reveal_item_in_dir'],
    [() => shell.app.getUiVersion(), 'plugin:core:app|ui_version'],
    [() => shell.window.getCurrentWindow().close(), 'plugin:core:window|close'],
  ];
  for (const [run, key] of expect) {
    p.calls.length = 0;
    await run();
    assert.strictEqual(p.calls.length, 1, key);
    assert.strictEqual(p.calls[0].cmd, key);
  }
  p.calls.length = 0;
  const update = await shell.updater.check();
  assert.strictEqual(p.calls[0].cmd, 'plugin:updater|check');
  assert.strictEqual(update.version, '0.3.1');
  await update.downloadAndInstall();
  assert.strictEqual(p.calls[1].cmd, 'plugin:updater|download_and_install');
  assert.strictEqual(p.calls[1].args.rid, 7);
  await update.close();
  assert.strictEqual(p.calls[2].cmd, 'plugin:core:resources|close');
  console.log('global API scripts: ok');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
