// Update checks and installs: shell.updater.
(function () {
  'use strict';
  const shell = window.__VELMOR_SHELL__;
  if (!shell || 'updater' in shell) return;
  const call = (command, args) => shell.core.invoke('plugin:updater|' + command, args);
  // An available update, a resource of the back end until it is closed.
  class Update extends shell.core.Resource {
    constructor(metadata) {
      super(metadata.rid);
      this.available = true;
      this.currentVersion = metadata.currentVersion;
      this.version = metadata.version;
      this.date = metadata.date;
      this.body = metadata.body;
      this.rawJson = metadata.rawJson;
    }
    // onEvent gets the progress as { event: 'Started' | 'Progress' | 'Finished', data }.
    download(onEvent, options = {}) {
      const channel = new shell.core.Channel();
      if (onEvent) channel.onmessage = onEvent;
      return call('download', { onEvent: channel, rid: this.rid, ...options }).then((bytesRid) => {
        this.downloadedBytes = new shell.core.Resource(bytesRid);
      });
    }
    install() {
      if (!this.downloadedBytes) return Promise.reject(new Error('Update.install called before Update.download'));
      return call('install', { updateRid: this.rid, bytesRid: this.downloadedBytes.rid }).then(() => {
        this.downloadedBytes = undefined;
      });
    }
    downloadAndInstall(onEvent, options = {}) {
      const channel = new shell.core.Channel();
      if (onEvent) channel.onmessage = onEvent;
      return call('download_and_install', { onEvent: channel, rid: this.rid, ...options });
    }
    close() {
      if (this.downloadedBytes) this.downloadedBytes.close();
      return super.close();
    }
  }
  const api = {
    Update,
    // Resolves to an Update, or to null when the feed offers nothing newer.
    check: (options = {}) => call('check', { ...options }).then((metadata) => (metadata ? new Update(metadata) : null)),
  };
  Object.defineProperty(shell, 'updater', { value: Object.freeze(api), enumerable: true, writable: false, configurable: false });
})();
