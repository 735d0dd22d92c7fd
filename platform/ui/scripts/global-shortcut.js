// Global shortcuts: shell.globalShortcut.
(function () {
  'use strict';
  const shell = window.__VELMOR_SHELL__;
  if (!shell || 'globalShortcut' in shell) return;
  const call = (command, args) => shell.core.invoke('plugin:global-shortcut|' + command, args);
  const api = {
    // The handler gets every press and release of the shortcut through a channel of its own.
    register: (shortcuts, handler) => {
      const channel = new shell.core.Channel();
      channel.onmessage = handler;
      return call('register', { shortcuts: Array.isArray(shortcuts) ? shortcuts : [shortcuts], handler: channel });
    },
    unregister: (shortcuts) => call('unregister', { shortcuts: Array.isArray(shortcuts) ? shortcuts : [shortcuts] }),
    unregisterAll: () => call('unregister_all'),
    isRegistered: (shortcut) => call('is_registered', { shortcut }),
  };
  Object.defineProperty(shell, 'globalShortcut', { value: Object.freeze(api), enumerable: true, writable: false, configurable: false });
})();
