// Settings: the first-run guide until it is finished or skipped, start with the session, and the problem report
// with where it was written; the platform opens in the user's browser through the desktop, not in this window.
import { edge } from '../edge.js';
import { h } from '../ui.js';

export async function openExternal(url) {
  try {
    await edge('/open-external', { body: { url } });
  } catch (_) {
    // Shown in the status line.
  }
}

export default {
  id: 'settings',
  title: 'Settings',
  route: '#/settings',
  capability: null,
  mount(el, boot) {
    const caps = boot.capabilities || {};
    const guide = h('section', { class: 'card first-run', hidden: true, 'aria-labelledby': 'guide-title' });
    const autostart = h('input', { type: 'checkbox', class: 'autostart' });
    const report = h('div', { class: 'report-result', 'aria-live': 'polite' });

    async function finishGuide() {
      try {
        const s = await edge('/first-run', { body: { done: true } });
        guide.hidden = s.done;
      } catch (_) {
        // Shown in the status line.
      }
    }
    guide.append(
      h('h3', { id: 'guide-title' }, 'Getting started'),
      h('ol', {},
        h('li', {}, 'Sign in to your Velmor account.'),
        h('li', {}, 'Allow an agent to use an application on this computer (Applications).'),
        h('li', {}, 'Learn the emergency shortcut that stops every agent (Emergency shortcut).')),
      h('p', {},
        h('button', { type: 'button', class: 'finish-guide', onclick: finishGuide }, 'Done'), ' ',
        h('button', { type: 'button', class: 'skip-guide', onclick: finishGuide }, 'Skip')),
    );
    autostart.addEventListener('change', async () => {
      try {
        autostart.checked = (await edge('/autostart', { body: { enabled: autostart.checked } })).enabled;
      } catch (_) {
        load();
      }
    });
    async function writeReport() {
      try {
        const r = await edge('/diagnostics/report', { method: 'POST' });
        report.replaceChildren(
          h('p', {}, 'Problem report written: ', h('code', { class: 'report-path' }, r.path)),
          h('p', { class: 'report-size' }, r.bytes + ' bytes: ' + r.entries.join(', ')),
        );
      } catch (_) {
        report.replaceChildren();
      }
    }
    async function load() {
      try {
        if (caps.firstRun) guide.hidden = (await edge('/first-run')).done;
        autostart.checked = (await edge('/autostart')).enabled;
      } catch (_) {
        // Shown in the status line.
      }
    }
    // append() writes a null as the text "null": a section this desktop lacks is filtered out.
    const parts = [
      h('h2', {}, 'Settings'),
      guide,
      h('section', { class: 'card' }, h('label', {}, autostart, ' Start with the session')),
      caps.diagnostics
        ? h('section', { class: 'card' },
          h('h3', {}, 'Problem report'),
          h('p', {}, h('button', { type: 'button', class: 'write-report', onclick: writeReport }, 'Write problem report')),
          report)
        : null,
      h('section', { class: 'card' },
        h('p', {}, h('a', { href: boot.serverUrl, class: 'external', onclick: (e) => {
          e.preventDefault();
          openExternal(boot.serverUrl);
        } }, 'Open the platform in your browser'))),
    ];
    el.append(...parts.filter((part) => part !== null));
    load();
  },
};
