// Start with the session: shell.autostart.
(function () {
  'use strict';
  const shell = window.__VELMOR_SHELL__;
  if (!shell || 'autostart' in shell) return;
  const call = (command, args) => shell.core.invoke('plugin:autostart|' + command, args);
  const api = {
    enable: () => call('enable'),
    disable: () => call('disable'),
    isEnabled: () => call('is_enabled'),
  };
  Object.defineProperty(shell, 'autostart', { value: Object.freeze(api), enumerable: true, writable: false, configurable: false });
})();
