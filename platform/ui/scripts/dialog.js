// Message and file dialogs: shell.dialog.
(function () {
  'use strict';
  const shell = window.__VELMOR_SHELL__;
  if (!shell || 'dialog' in shell) return;
  const call = (command, args) => shell.core.invoke('plugin:dialog|' + command, args);
  // ask and confirm are message dialogs with two buttons; the answer is whether the first was chosen.
  const message = (text, options = {}) => {
    if (typeof options === 'string') options = { title: options };
    return call('message', {
      message: String(text),
      title: options.title,
      kind: options.kind,
      buttons: options.buttons,
    });
  };
  const twoButtons = (ok, cancel) => (text, options = {}) => {
    if (typeof options === 'string') options = { title: options };
    return message(text, { ...options, buttons: { ok: options.okLabel || ok, cancel: options.cancelLabel || cancel } })
      .then((answer) => answer === (options.okLabel || ok) || answer === 'Ok' || answer === true);
  };
  const api = {
    message,
    ask: twoButtons('Yes', 'No'),
    confirm: twoButtons('Ok', 'Cancel'),
    open: (options = {}) => call('open', { options }),
    save: (options = {}) => call('save', { options }),
  };
  Object.defineProperty(shell, 'dialog', { value: Object.freeze(api), enumerable: true, writable: false, configurable: false });
})();
