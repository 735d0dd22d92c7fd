// The shell's global API object. Every call goes through core.invoke, the one page-side call of the invoke
// bridge; the bridge answers with the command's result or refuses with its error text.
(function () {
  'use strict';
  if (window.__VELMOR_SHELL__) return;

  const post = (message) => {
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.invoke;
    if (!handler) return Promise.reject(new Error('the invoke bridge is not available in this page'));
    return handler.postMessage(message);
  };

  // Channels and event listeners get numbered callbacks that the back end calls by number.
  let nextCallback = 1;
  const callbacks = new Map();
  const registerCallback = (fn, once = false) => {
    const id = nextCallback++;
    callbacks.set(id, (payload) => {
      if (once) callbacks.delete(id);
      return fn(payload);
    });
    return id;
  };
  const runCallback = (id, payload) => {
    const fn = callbacks.get(id);
    if (fn) fn(payload);
  };

  let mock = null;
  const invoke = (cmd, args = {}, options = {}) => {
    if (mock) return Promise.resolve().then(() => mock(cmd, args, options));
    return post({ cmd, args, headers: options.headers || {} });
  };
  const plugin = (group, command, args) => invoke('plugin:' + group + '|' + command, args);
  const call = (group) => (command) => (args) => plugin(group, command, args);

  class Channel {
    constructor() {
      this.id = registerCallback((message) => this.onmessage(message));
      this.onmessage = () => {};
    }
    toJSON() {
      return 'velmor-channel:' + this.id;
    }
  }

  class Resource {
    constructor(rid) {
      this.rid = rid;
    }
    close() {
      return plugin('core:resources', 'close', { rid: this.rid });
    }
  }

  const core = Object.freeze({
    invoke,
    registerCallback,
    runCallback,
    Channel,
    Resource,
    isShell: () => true,
  });

  const app = (() => {
    const c = call('core:app');
    return Object.freeze({
      getName: () => c('name')(),
      getVersion: () => c('version')(),
      getUiVersion: () => c('ui_version')(),
      getIdentifier: () => c('identifier')(),
      getBundleType: () => c('bundle_type')(),
      show: () => c('app_show')(),
      hide: () => c('app_hide')(),
      setTheme: (theme) => c('set_app_theme')({ theme }),
      setDockVisibility: (visible) => c('set_dock_visibility')({ visible }),
      defaultWindowIcon: () => c('default_window_icon')(),
      supportsMultipleWindows: () => c('supports_multiple_windows')(),
      fetchDataStoreIdentifiers: () => c('fetch_data_store_identifiers')(),
      removeDataStore: (uuid) => c('remove_data_store')({ uuid }),
    });
  })();

  class LogicalSize {
    constructor(width, height) {
      this.type = 'Logical';
      this.width = width;
      this.height = height;
    }
    toPhysical(scale) {
      return new PhysicalSize(this.width * scale, this.height * scale);
    }
  }
  class PhysicalSize {
    constructor(width, height) {
      this.type = 'Physical';
      this.width = width;
      this.height = height;
    }
    toLogical(scale) {
      return new LogicalSize(this.width / scale, this.height / scale);
    }
  }
  class LogicalPosition {
    constructor(x, y) {
      this.type = 'Logical';
      this.x = x;
      this.y = y;
    }
  }
  class PhysicalPosition {
    constructor(x, y) {
      this.type = 'Physical';
      this.x = x;
      this.y = y;
    }
  }
  const dpi = Object.freeze({ LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition });

  const event = (() => {
    const c = call('core:event');
    const listen = (name, handler, options = {}) =>
      c('listen')({ event: name, target: options.target || { any: true }, handler: registerCallback(handler) }).then(
        (eventId) => () => c('unlisten')({ event: name, eventId }),
      );
    const once = (name, handler, options = {}) => {
      let stop = null;
      return listen(
        name,
        (e) => {
          if (stop) stop();
          handler(e);
        },
        options,
      ).then((fn) => (stop = fn));
    };
    return Object.freeze({
      listen,
      once,
      emit: (name, payload) => c('emit')({ event: name, payload }),
      emitTo: (target, name, payload) => c('emit_to')({ target, event: name, payload }),
    });
  })();

  const image = (() => {
    const c = call('core:image');
    class Image extends Resource {
      static new(rgba, width, height) {
        return c('new')({ rgba, width, height }).then((rid) => new Image(rid));
      }
      static fromBytes(bytes) {
        return c('from_bytes')({ bytes }).then((rid) => new Image(rid));
      }
      static fromPath(path) {
        return c('from_path')({ path }).then((rid) => new Image(rid));
      }
      rgba() {
        return c('rgba')({ rid: this.rid });
      }
      size() {
        return c('size')({ rid: this.rid });
      }
    }
    return Object.freeze({ Image });
  })();

  const menu = (() => {
    const c = call('core:menu');
    class MenuItemBase extends Resource {
      constructor(rid, id, kind) {
        super(rid);
        this.id = id;
        this.kind = kind;
      }
      text() {
        return c('text')({ rid: this.rid, kind: this.kind });
      }
      setText(text) {
        return c('set_text')({ rid: this.rid, kind: this.kind, text });
      }
      isEnabled() {
        return c('is_enabled')({ rid: this.rid, kind: this.kind });
      }
      setEnabled(enabled) {
        return c('set_enabled')({ rid: this.rid, kind: this.kind, enabled });
      }
      setAccelerator(accelerator) {
        return c('set_accelerator')({ rid: this.rid, kind: this.kind, accelerator });
      }
      isChecked() {
        return c('is_checked')({ rid: this.rid });
      }
      setChecked(checked) {
        return c('set_checked')({ rid: this.rid, checked });
      }
      setIcon(icon) {
        return c('set_icon')({ rid: this.rid, icon });
      }
    }
    class Menu extends MenuItemBase {
      static new(options = {}) {
        const handler = new Channel();
        return c('new')({ kind: 'Menu', options, handler }).then(([rid, id]) => new Menu(rid, id, 'Menu'));
      }
      static default() {
        return c('create_default')().then(([rid, id]) => new Menu(rid, id, 'Menu'));
      }
      append(items) {
        return c('append')({ rid: this.rid, kind: this.kind, items });
      }
      prepend(items) {
        return c('prepend')({ rid: this.rid, kind: this.kind, items });
      }
      insert(items, position) {
        return c('insert')({ rid: this.rid, kind: this.kind, items, position });
      }
      remove(item) {
        return c('remove')({ rid: this.rid, kind: this.kind, item: [item.rid, item.kind] });
      }
      removeAt(position) {
        return c('remove_at')({ rid: this.rid, kind: this.kind, position });
      }
      items() {
        return c('items')({ rid: this.rid, kind: this.kind });
      }
      get(id) {
        return c('get')({ rid: this.rid, kind: this.kind, id });
      }
      popup(at, window) {
        return c('popup')({ rid: this.rid, kind: this.kind, window: window || null, at: at || null });
      }
      setAsAppMenu() {
        return c('set_as_app_menu')({ rid: this.rid });
      }
      setAsWindowMenu(window) {
        return c('set_as_window_menu')({ rid: this.rid, window: window || null });
      }
      setAsWindowsMenuForNSApp() {
        return c('set_as_windows_menu_for_nsapp')({ rid: this.rid });
      }
      setAsHelpMenuForNSApp() {
        return c('set_as_help_menu_for_nsapp')({ rid: this.rid });
      }
    }
    return Object.freeze({ Menu, MenuItemBase });
  })();

  const mocks = Object.freeze({
    mockInvoke: (fn) => {
      mock = fn;
    },
    clearMocks: () => {
      mock = null;
    },
  });

  const path = (() => {
    const c = call('core:path');
    return Object.freeze({
      resolveDirectory: (directory, path) => c('resolve_directory')({ directory, path }),
      resolve: (...paths) => c('resolve')({ paths }),
      normalize: (path) => c('normalize')({ path }),
      join: (...paths) => c('join')({ paths }),
      dirname: (path) => c('dirname')({ path }),
      extname: (path) => c('extname')({ path }),
      basename: (path, ext) => c('basename')({ path, ext }),
      isAbsolute: (path) => c('is_absolute')({ path }),
      sep: () => '/',
      delimiter: () => ':',
    });
  })();

  const tray = (() => {
    const c = call('core:tray');
    class TrayIcon extends Resource {
      constructor(rid, id) {
        super(rid);
        this.id = id;
      }
      static new(options = {}) {
        const handler = new Channel();
        if (options.action) handler.onmessage = options.action;
        return c('new')({ options, handler }).then(([rid, id]) => new TrayIcon(rid, id));
      }
      static getById(id) {
        return c('get_by_id')({ id }).then((rid) => (rid ? new TrayIcon(rid, id) : null));
      }
      static removeById(id) {
        return c('remove_by_id')({ id });
      }
      setIcon(icon) {
        return c('set_icon')({ rid: this.rid, icon });
      }
      setMenu(menu) {
        return c('set_menu')({ rid: this.rid, menu: menu ? [menu.rid, menu.kind] : null });
      }
      setTooltip(tooltip) {
        return c('set_tooltip')({ rid: this.rid, tooltip });
      }
      setTitle(title) {
        return c('set_title')({ rid: this.rid, title });
      }
      setVisible(visible) {
        return c('set_visible')({ rid: this.rid, visible });
      }
      setTempDirPath(path) {
        return c('set_temp_dir_path')({ rid: this.rid, path });
      }
      setIconAsTemplate(asTemplate) {
        return c('set_icon_as_template')({ rid: this.rid, asTemplate });
      }
      setIconWithAsTemplate(icon, asTemplate) {
        return c('set_icon_with_as_template')({ rid: this.rid, icon, asTemplate });
      }
      setShowMenuOnLeftClick(onLeft) {
        return c('set_show_menu_on_left_click')({ rid: this.rid, onLeft });
      }
    }
    return Object.freeze({ TrayIcon });
  })();

  const label = () => (window.__VELMOR_LABELS__ || { window: 'main', webview: 'main' });

  const webview = (() => {
    const c = call('core:webview');
    class Webview {
      constructor(windowLabel, webviewLabel) {
        this.windowLabel = windowLabel;
        this.label = webviewLabel;
      }
      close() {
        return c('webview_close')({ label: this.label });
      }
      hide() {
        return c('webview_hide')({ label: this.label });
      }
      show() {
        return c('webview_show')({ label: this.label });
      }
      position() {
        return c('webview_position')({ label: this.label });
      }
      size() {
        return c('webview_size')({ label: this.label });
      }
      setFocus() {
        return c('set_webview_focus')({ label: this.label });
      }
      setPosition(value) {
        return c('set_webview_position')({ label: this.label, value });
      }
      setSize(value) {
        return c('set_webview_size')({ label: this.label, value });
      }
      setZoom(value) {
        return c('set_webview_zoom')({ label: this.label, value });
      }
      setAutoResize(value) {
        return c('set_webview_auto_resize')({ label: this.label, value });
      }
      setBackgroundColor(color) {
        return c('set_webview_background_color')({ label: this.label, color });
      }
      reparent(window) {
        return c('reparent')({ label: this.label, window });
      }
      print() {
        return c('print')({ label: this.label });
      }
      clearAllBrowsingData() {
        return c('clear_all_browsing_data')({ label: this.label });
      }
      toggleDevtools() {
        return c('internal_toggle_devtools')({ label: this.label });
      }
    }
    return Object.freeze({
      Webview,
      getCurrentWebview: () => new Webview(label().window, label().webview),
      getAllWebviews: () => c('get_all_webviews')(),
      create: (windowLabel, webviewLabel, options = {}) =>
        c('create_webview')({ windowLabel, label: webviewLabel, options }),
    });
  })();

  const window_ = (() => {
    const c = call('core:window');
    const getters = {
      scaleFactor: 'scale_factor', innerPosition: 'inner_position', outerPosition: 'outer_position',
      innerSize: 'inner_size', outerSize: 'outer_size', isFullscreen: 'is_fullscreen', isMinimized: 'is_minimized',
      isMaximized: 'is_maximized', isFocused: 'is_focused', isDecorated: 'is_decorated', isResizable: 'is_resizable',
      isMaximizable: 'is_maximizable', isMinimizable: 'is_minimizable', isClosable: 'is_closable',
      isVisible: 'is_visible', isEnabled: 'is_enabled', isAlwaysOnTop: 'is_always_on_top', title: 'title',
      theme: 'theme', currentMonitor: 'current_monitor', center: 'center', close: 'close', destroy: 'destroy',
      hide: 'hide', show: 'show', maximize: 'maximize', unmaximize: 'unmaximize', minimize: 'minimize',
      unminimize: 'unminimize', toggleMaximize: 'toggle_maximize', startDragging: 'start_dragging',
      setFocus: 'set_focus',
    };
    const setters = {
      setTitle: 'set_title', setSize: 'set_size', setMinSize: 'set_min_size', setMaxSize: 'set_max_size',
      setSizeConstraints: 'set_size_constraints', setPosition: 'set_position', setFullscreen: 'set_fullscreen',
      setSimpleFullscreen: 'set_simple_fullscreen', setResizable: 'set_resizable', setEnabled: 'set_enabled',
      setMaximizable: 'set_maximizable', setMinimizable: 'set_minimizable', setClosable: 'set_closable',
      setDecorations: 'set_decorations', setShadow: 'set_shadow', setEffects: 'set_effects',
      setAlwaysOnTop: 'set_always_on_top', setAlwaysOnBottom: 'set_always_on_bottom',
      setVisibleOnAllWorkspaces: 'set_visible_on_all_workspaces', setContentProtected: 'set_content_protected',
      setSkipTaskbar: 'set_skip_taskbar', setCursorGrab: 'set_cursor_grab', setCursorVisible: 'set_cursor_visible',
      setCursorIcon: 'set_cursor_icon', setCursorPosition: 'set_cursor_position',
      setIgnoreCursorEvents: 'set_ignore_cursor_events', setIcon: 'set_icon', setTheme: 'set_theme',
      setBackgroundColor: 'set_background_color', setBadgeCount: 'set_badge_count',
      setBadgeLabel: 'set_badge_label', setOverlayIcon: 'set_overlay_icon', setProgressBar: 'set_progress_bar',
      setTitleBarStyle: 'set_title_bar_style', setFocusable: 'set_focusable',
      requestUserAttention: 'request_user_attention', startResizeDragging: 'start_resize_dragging',
    };
    class Window {
      constructor(windowLabel) {
        this.label = windowLabel;
      }
      listen(name, handler) {
        return event.listen(name, handler, { target: { window: this.label } });
      }
    }
    for (const [name, command] of Object.entries(getters))
      Window.prototype[name] = function () {
        return c(command)({ label: this.label });
      };
    for (const [name, command] of Object.entries(setters))
      Window.prototype[name] = function (value) {
        return c(command)({ label: this.label, value });
      };
    return Object.freeze({
      Window,
      getCurrentWindow: () => new Window(label().window),
      getAllWindows: () => c('get_all_windows')().then((labels) => labels.map((l) => new Window(l))),
      primaryMonitor: () => c('primary_monitor')(),
      availableMonitors: () => c('available_monitors')(),
      monitorFromPoint: (x, y) => c('monitor_from_point')({ x, y }),
      cursorPosition: () => c('cursor_position')(),
      create: (windowLabel, options = {}) => c('create')({ options: { ...options, label: windowLabel } }),
    });
  })();

  const webviewWindow = Object.freeze({
    getCurrentWebviewWindow: () => window_.getCurrentWindow(),
    create: (windowLabel, options = {}) =>
      plugin('core:webview', 'create_webview_window', { options: { ...options, label: windowLabel } }),
  });

  const api = {};
  const namespaces = { app, core, dpi, event, image, menu, mocks, path, tray, webview, webviewWindow, window: window_ };
  for (const [name, value] of Object.entries(namespaces))
    Object.defineProperty(api, name, { value, enumerable: true, writable: false, configurable: false });
  Object.defineProperty(window, '__VELMOR_SHELL__', { value: api, enumerable: false, writable: false, configurable: false });
})();
