// Deep links on the application's scheme: shell.deepLink.
(function () {
  'use strict';
  const shell = window.__VELMOR_SHELL__;
  if (!shell || 'deepLink' in shell) return;
  const call = (command, args) => shell.core.invoke('plugin:deep-link|' + command, args);
  const api = {
    getCurrent: () => call('get_current'),
    isRegistered: (protocol) => call('is_registered', { protocol }),
    register: (protocol) => call('register', { protocol }),
    unregister: (protocol) => call('unregister', { protocol }),
    // The back end sends every link the application is opened with as the event "velmor://deep-link".
    onOpenUrl: (handler) => shell.event.listen('velmor://deep-link', (event) => handler(event.payload)),
  };
  Object.defineProperty(shell, 'deepLink', { value: Object.freeze(api), enumerable: true, writable: false, configurable: false });
})();
