// My AI subscriptions: the user's own AI runtimes on this computer (OpenAI Codex, Grok, Kimi Code, MiniMax).
// Each card installs its runtime, connects the subscription (browser sign-in, device code or a Subscription
// Key), tests the connection, shows the usage, picks the model and disconnects; the switch above them allows the
// unverified integrations. A runtime's failure shows its message and the action that may fix it.
import { every, h, sleep } from '../ui.js';
import { edge } from '../edge.js';

const API = '/personal-runtimes';
// While a browser or device-code sign-in is open, the connection is tested this often, this many times.
const POLL_MS = 5000;
const POLL_TRIES = 24;
const BACKENDS_MS = 60000;
const QUOTA_KEEP_MS = 60000;

const STATUS_TEXT = {
  not_installed: 'Runtime not installed',
  disconnected: 'Not connected',
  connecting: 'Waiting for the sign-in to finish',
  connected: 'Connected',
  expired: 'Sign-in expired',
  quota_exhausted: 'Quota used up',
  error: 'Connection failed',
};

const RECOVERY_TEXT = {
  reconnect: 'Connect again',
  update_runtime: 'Update runtime',
  open_provider_console: 'Open provider console',
  select_another_backend: 'Choose another backend for your chats.',
  retry: 'Try again',
};

const NOTICE_KEYS = ['runs_on_this_device', 'credentials_stay_local', 'provider_receives', 'execution_backend',
  'quota_managed', 'scope_notice'];

function versionText(v) {
  return `${v.major}.${v.minor}.${v.patch}`;
}

// The system browser, through the shell's opener; a browser tab where the page runs without the shell.
function openExternal(url) {
  const opener = window.__VELMOR_SHELL__ && window.__VELMOR_SHELL__.opener;
  if (opener && typeof opener.openUrl === 'function') {
    opener.openUrl(url).catch(() => window.open(url, '_blank', 'noopener'));
  } else {
    window.open(url, '_blank', 'noopener');
  }
}

function externalLink(text, url) {
  return h('a', { href: url, onclick: (e) => { e.preventDefault(); openExternal(url); } }, text);
}

// One visit of the section: everything it starts ends with `life`, and nothing is drawn after that.
class Page {
  constructor(el, life) {
    this.el = el;
    this.life = life;
    this.status = null;
    this.backends = [];
    this.quota = {};    // provider -> { at, view }
    this.notes = {};    // provider -> { text, api, retry }
    this.busy = {};     // provider -> true while a request is out
    this.keys = {};     // provider -> the key being typed
  }

  async start() {
    this.el.append(h('h2', {}, 'My AI subscriptions'), h('p', { class: 'loading' }, 'Loading…'));
    await this.reload();
    await this.loadBackends();
    every(this.life, () => this.loadBackends(), BACKENDS_MS);
  }

  // The local API, for as long as this visit lasts.
  call(path, options = {}) {
    return edge(path, { ...options, life: this.life });
  }

  async reload() {
    try {
      this.status = await this.call(API);
    } catch (e) {
      this.status = null;
      this.failure = e.message;
    }
    this.render();
  }

  async loadBackends() {
    try {
      const reply = await this.call(API + '/backends');
      this.backends = reply.backends || [];
      this.render();
    } catch (e) {
      // The list is only the source of the model picker; the next round asks again.
    }
  }

  card(provider) {
    return this.status.cards.find((c) => c.provider === provider);
  }

  note(provider, text, extra = {}) {
    this.notes[provider] = { text, ...extra };
    this.render();
  }

  // Runs one action of a card: its buttons wait meanwhile, and a failure is shown on the card.
  async act(provider, fn) {
    this.busy[provider] = true;
    this.notes[provider] = null;
    this.render();
    try {
      await fn();
    } catch (e) {
      this.notes[provider] = { text: e.message, api: e.api || null, retry: () => this.act(provider, fn) };
    } finally {
      this.busy[provider] = false;
    }
    await this.reload();
  }

  install(provider) {
    return this.act(provider, async () => {
      const outcome = await this.call(`${API}/${provider}/install`, { body: { confirmed: true } });
      if (outcome.outcome === 'manual_install_required') {
        openExternal(outcome.docs_url);
        this.notes[provider] = { text: 'Install the runtime from the page that just opened, then test the connection.' };
      } else if (outcome.outcome === 'confirmation_required') {
        this.notes[provider] = { text: 'The runtime is installed with this command:', command: outcome.command };
      } else {
        this.notes[provider] = { text: `Runtime ${versionText(outcome.version)} is installed.` };
        await this.testOnce(provider);
      }
    });
  }

  async testOnce(provider) {
    const connection = await this.call(`${API}/${provider}/test`, { method: 'POST' });
    return connection;
  }

  connect(provider, flow) {
    return this.act(provider, async () => {
      const progress = await this.call(`${API}/${provider}/connect`, { body: { flow } });
      if (progress.verification_uri) openExternal(progress.verification_uri);
      this.notes[provider] = progress.user_code
        ? { text: 'Enter this code on the sign-in page:', code: progress.user_code, link: progress.verification_uri }
        : { text: 'Finish the sign-in in your browser.', link: progress.verification_uri };
      this.render();
      this.poll(provider, this.notes[provider]);
    });
  }

  // Tests every 5 s until the connection is connected, at most 24 times; failed attempts count too.
  async poll(provider, shown) {
    for (let attempt = 1; attempt <= POLL_TRIES; attempt++) {
      if (!(await sleep(this.life, POLL_MS))) return;
      try {
        const connection = await this.testOnce(provider);
        if (connection.status === 'connected') {
          this.notes[provider] = { text: 'Connected.' };
          await this.reload();
          return;
        }
      } catch (e) {
        // The sign-in may still be open; the next attempt asks again.
      }
    }
    this.notes[provider] = { ...shown, text: 'Still waiting for the sign-in. Press Test once you have finished it.' };
    await this.reload();
  }

  saveKey(provider) {
    const key = this.keys[provider] || '';
    this.keys[provider] = '';
    return this.act(provider, async () => {
      const progress = await this.call(`${API}/${provider}/connect`, { body: { flow: 'subscription_key', key } });
      if (progress.pending) await this.testOnce(provider);
      this.notes[provider] = { text: 'The Subscription Key is saved on this device.' };
    });
  }

  test(provider) {
    return this.act(provider, async () => {
      const connection = await this.testOnce(provider);
      this.notes[provider] = { text: STATUS_TEXT[connection.status] || connection.status };
    });
  }

  disconnect(provider) {
    return this.act(provider, async () => {
      await this.call(`${API}/${provider}/disconnect`, { method: 'POST' });
      delete this.quota[provider];
      this.notes[provider] = { text: 'Disconnected.' };
    });
  }

  usage(provider) {
    const kept = this.quota[provider];
    if (kept && Date.now() - kept.at < QUOTA_KEEP_MS) return this.render();
    return this.act(provider, async () => {
      const view = await this.call(`${API}/${provider}/quota`);
      this.quota[provider] = { at: Date.now(), view };
    });
  }

  setModel(provider, connectionId, model) {
    return this.act(provider, async () => {
      const connection = await this.call(`${API}/${provider}/model`, { body: { model: model === '' ? null : model } });
      for (const entry of this.backends) {
        if (entry.connection_id === connectionId) {
          if (connection.model) entry.model = connection.model;
          else delete entry.model;
        }
      }
    });
  }

  async setSwitch(enabled) {
    try {
      await this.call(API + '/flag', { body: { enabled } });
    } catch (e) {
      // The status line shows why; the switch shows the stored value again.
    }
    await this.reload();
    await this.loadBackends();
  }

  render() {
    if (this.life.aborted) return;
    const head = h('h2', {}, 'My AI subscriptions');
    if (!this.status) {
      this.el.replaceChildren(head, h('p', { class: 'runtime-failure' }, this.failure || 'Loading…'));
      return;
    }
    const s = this.status;
    const toggle = h('input', {
      type: 'checkbox',
      id: 'unverified-switch',
      checked: s.unverified_enabled,
      onchange: (e) => this.setSwitch(e.target.checked),
    });
    this.el.replaceChildren(
      head,
      h('p', { class: 'device' }, 'This device: ', h('strong', {}, s.device_name)),
      h('p', { class: 'switch' }, toggle,
        h('label', { for: 'unverified-switch' }, ' Allow unverified integrations (Kimi Code, MiniMax)')),
      h('div', { class: 'runtimes' }, s.cards.map((c) => this.renderCard(c))),
    );
  }

  renderCard(c) {
    const p = c.provider;
    const conn = c.connection;
    const busy = Boolean(this.busy[p]);
    const off = !c.enabled;
    const button = (label, action, extra = {}) =>
      h('button', { type: 'button', disabled: busy || (off && !extra.always), onclick: action, ...extra.attrs }, label);
    const probe = c.probe;
    const installed = probe.installed;
    const tooOld = probe.verdict && probe.verdict.verdict === 'too_old';
    const actions = [];
    if (!installed || tooOld) actions.push(button(installed ? 'Update runtime' : 'Install runtime', () => this.install(p), { attrs: { 'data-action': 'install' } }));
    if (conn.auth_kind !== 'subscription_key') {
      actions.push(button('Connect', () => this.connect(p, 'browser'), { attrs: { 'data-action': 'connect' } }));
      actions.push(button('Use device code', () => this.connect(p, 'device_code'), { attrs: { 'data-action': 'device-code' } }));
    }
    actions.push(button('Test', () => this.test(p), { attrs: { 'data-action': 'test' } }));
    actions.push(button('Usage', () => this.usage(p), { attrs: { 'data-action': 'usage' } }));
    actions.push(button('Disconnect', () => this.disconnect(p), { always: true, attrs: { 'data-action': 'disconnect' } }));

    return h('section', { class: 'card runtime', 'data-provider': p, 'aria-labelledby': `rt-${p}` },
      h('h3', { id: `rt-${p}` }, c.display_name, c.unverified ? h('span', { class: 'badge' }, 'Unverified') : null),
      h('p', { class: 'state', 'data-status': conn.status }, STATUS_TEXT[conn.status] || conn.status,
        conn.account_label ? ` as ${conn.account_label}` : '', conn.plan_label ? ` (${conn.plan_label})` : ''),
      h('p', { class: 'probe' }, installed
        ? `Runtime ${probe.version ? versionText(probe.version) : ''} installed` +
          (tooOld ? `; version ${versionText(probe.verdict.required)} or newer is needed` : '')
        : 'The runtime is not installed on this computer.'),
      probe.missing_prerequisites.length
        ? h('ul', { class: 'prerequisites' }, probe.missing_prerequisites.map((m) =>
          h('li', {}, `${m.name} is needed first: `, externalLink('download', m.docs_url))))
        : null,
      off ? h('p', { class: 'off-note' }, 'Switch on unverified integrations to use this runtime.') : null,
      h('div', { class: 'actions' }, actions),
      conn.auth_kind === 'subscription_key' ? this.renderKey(p, busy || off) : null,
      this.renderModels(c, busy || off),
      this.renderQuota(c),
      this.renderNote(c),
      h('details', { class: 'copy' }, h('summary', {}, 'What runs where'),
        h('ul', {}, NOTICE_KEYS.filter((k) => c.copy[k]).map((k) => h('li', {}, c.copy[k])))),
    );
  }

  renderKey(p, disabled) {
    const save = h('button', { type: 'button', 'data-action': 'save-key', disabled: disabled || !(this.keys[p] || '').trim(),
      onclick: () => this.saveKey(p) }, 'Save key');
    const input = h('input', { type: 'password', autocomplete: 'off', 'aria-label': 'Subscription Key', disabled,
      oninput: (e) => {
        this.keys[p] = e.target.value;
        save.disabled = !e.target.value.trim();
      } });
    input.value = this.keys[p] || '';
    return h('p', { class: 'key' }, input, save);
  }

  renderModels(c, disabled) {
    const entry = this.backends.find((b) => b.connection_id === c.connection.id);
    const models = (entry && entry.models) || [];
    if (!models.length && !c.connection.model) return null;
    const select = h('select', { 'aria-label': 'Model', disabled,
      onchange: (e) => this.setModel(c.provider, c.connection.id, e.target.value) },
      h('option', { value: '' }, 'Runtime default'),
      models.map((m) => h('option', { value: m.id }, m.display_name + (m.is_default ? ' (default)' : ''))));
    select.value = c.connection.model || '';
    return h('p', { class: 'models' }, h('label', {}, 'Model '), select);
  }

  renderQuota(c) {
    const kept = this.quota[c.provider];
    if (!kept) return null;
    const view = kept.view;
    if (view.kind === 'managed') {
      return h('p', { class: 'quota' }, 'Usage: ',
        externalLink('see the provider console', view.console_url));
    }
    return h('ul', { class: 'quota' }, view.buckets.map((b) => h('li', {}, `${b.id}: ${Math.round(b.used_percent)}% used`)));
  }

  renderNote(c) {
    const note = this.notes[c.provider];
    if (!note) return null;
    const parts = [h('span', {}, note.text)];
    if (note.command) parts.push(' ', h('code', {}, note.command));
    if (note.code) parts.push(' ', h('code', { class: 'user-code' }, note.code));
    if (note.link) parts.push(' ', externalLink('Open the sign-in page', note.link));
    if (note.api) {
      const recovery = note.api.recovery;
      const act = {
        reconnect: () => this.connect(c.provider, c.connection.auth_kind === 'device_code' ? 'device_code' : 'browser'),
        update_runtime: () => this.install(c.provider),
        open_provider_console: () => openExternal(c.console_url),
        retry: note.retry,
      }[recovery];
      parts.push(' ', act
        ? h('button', { type: 'button', 'data-recovery': recovery, onclick: act }, RECOVERY_TEXT[recovery])
        : h('span', { 'data-recovery': recovery }, RECOVERY_TEXT[recovery] || ''));
    }
    return h('p', { class: note.api ? 'note failed' : 'note', role: 'status' }, parts);
  }
}

function stylesheet() {
  const href = '/assets/sections/personal_runtimes.css';
  if (!document.querySelector(`link[href="${href}"]`)) {
    document.head.append(h('link', { rel: 'stylesheet', href }));
  }
}

export default {
  id: 'personal-runtimes',
  title: 'My AI subscriptions',
  route: '#/personal-runtimes',
  capability: 'personalRuntimes',
  mount(el, boot, life) {
    stylesheet();
    new Page(el, life).start();
  },
};
