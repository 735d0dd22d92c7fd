// Opening links and files, revealing files in their folder: shell.opener.
(function () {
  'use strict';
  const shell = window.__VELMOR_SHELL__;
  if (!shell || 'opener' in shell) return;
  const call = (command, args) => shell.core.invoke('plugin:opener|' + command, args);
  const api = {
    openUrl: (url, openWith) => call('open_url', { url: String(url), with: openWith }),
    openPath: (path, openWith) => call('open_path', { path, with: openWith }),
    revealItemInDir: (path) => call('reveal_item_in_dir', { paths: Array.isArray(path) ? path : [path] }),
  };
  Object.defineProperty(shell, 'opener', { value: Object.freeze(api), enumerable: true, writable: false, configurable: false });
})();
