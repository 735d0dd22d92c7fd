// Settings: the first-run guide until it is finished or skipped, start with the session, the problem report
// with where it was written, Quit, and what this desktop offers; the platform opens in the user's browser
// through the desktop, not in this window, and a link the desktop could not open says why.
import { edge } from '../edge.js';
import { h, notice } from '../ui.js';
import { REMAINING_STOP } from './emergency_shortcut.js';

export async function openExternal(url, life) {
  try {
    await edge('/open-external', { body: { url }, life });
  } catch (_) {
    // Shown in the status line.
  }
}

const flagNames = {
  approvals: 'Approvals',
  computerUse: 'Computer use',
  diagnostics: 'Problem reports',
  firstRun: 'First-run guide',
  localGrants: 'Application grants',
  localRun: 'Local runs',
  personalModelRunsV3: 'Personal model runs',
  personalRuntimes: 'Personal AI runtimes',
  pickApplication: 'Application picker',
  unifiedMainWindow: 'Unified main window',
  updateScheduler: 'Scheduled update checks',
  updates: 'Updates',
};

function capabilities(boot) {
  const flags = Object.entries(boot.capabilities || {});
  return h(
    'section',
    { class: 'card', 'aria-labelledby': 'caps-title' },
    h('h3', { id: 'caps-title' }, 'What this desktop offers'),
    flags.length === 0
      ? h('p', {}, 'The desktop reported no capabilities.')
      : h('ul', { class: 'flags' },
        flags.map(([name, on]) =>
          h('li', { 'data-flag': name, class: on ? 'on' : 'off' },
            h('span', { class: 'flag-name' }, flagNames[name] || name),
            h('span', { class: 'flag-state' }, on ? 'available' : 'not available')))),
  );
}

async function quit(life) {
  try {
    await edge('/quit', { method: 'POST', life });
    notice('Velmor Desktop has quit', 'Its agents and background work have stopped. Start it again to come back.');
  } catch (_) {
    // Shown in the status line.
  }
}

export default {
  id: 'settings',
  title: 'Settings',
  route: '#/settings',
  capability: null,
  mount(el, boot, life) {
    const caps = boot.capabilities || {};
    const guide = h('section', { class: 'card first-run', hidden: true, 'aria-labelledby': 'guide-title' });
    const autostart = h('input', { type: 'checkbox', class: 'autostart' });
    const report = h('div', { class: 'report-result', 'aria-live': 'polite' });

    async function finishGuide() {
      try {
        const s = await edge('/first-run', { body: { done: true }, life });
        guide.hidden = s.done;
      } catch (_) {
        // Shown in the status line.
      }
    }
    // The stop to learn: the emergency shortcut, or where none is active, the one that remains.
    const stop = h('li', { class: 'guide-stop' }, 'Learn the emergency shortcut that stops every agent (Emergency shortcut).');
    guide.append(
      h('h3', { id: 'guide-title' }, 'Getting started'),
      h('ol', {},
        h('li', {}, 'Sign in to your Velmor account.'),
        h('li', {}, 'Allow an agent to use an application on this computer (Applications).'),
        stop),
      h('p', {},
        h('button', { type: 'button', class: 'finish-guide', onclick: finishGuide }, 'Done'), ' ',
        h('button', { type: 'button', class: 'skip-guide', onclick: finishGuide }, 'Skip')),
    );
    autostart.addEventListener('change', async () => {
      try {
        autostart.checked = (await edge('/autostart', { body: { enabled: autostart.checked }, life })).enabled;
      } catch (_) {
        load();
      }
    });
    async function writeReport() {
      try {
        const r = await edge('/diagnostics/report', { method: 'POST', life });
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
        if (caps.firstRun) guide.hidden = (await edge('/first-run', { life })).done;
        autostart.checked = (await edge('/autostart', { life })).enabled;
        if (caps.firstRun && !guide.hidden) {
          const shortcut = await edge('/emergency-shortcut', { life });
          if (shortcut.active_shortcuts.length === 0) {
            stop.textContent = 'No emergency shortcut is active here ('
              + (shortcut.unavailable_reason || 'another program may be using it')
              + '): to stop every agent, use ' + REMAINING_STOP + '.';
          }
        }
      } catch (_) {
        // Shown in the status line.
      }
    }
    // append() writes a null as the text "null": a section this desktop lacks is filtered out.
    const parts = [
      h('h2', {}, 'Settings'),
      guide,
      h('section', { class: 'card' }, h('label', { class: 'check' }, autostart, ' Start with the session')),
      caps.diagnostics
        ? h('section', { class: 'card' },
          h('h3', {}, 'Problem report'),
          h('p', {}, h('button', { type: 'button', class: 'write-report', onclick: writeReport }, 'Write problem report')),
          report)
        : null,
      h('section', { class: 'card' },
        h('p', {}, h('a', { href: boot.serverUrl, class: 'external', onclick: (e) => {
          e.preventDefault();
          openExternal(boot.serverUrl, life);
        } }, 'Open the platform in your browser'))),
      h('section', { class: 'card quit', 'aria-labelledby': 'quit-title' },
        h('h3', { id: 'quit-title' }, 'Quit'),
        h('p', {}, 'Velmor Desktop keeps running when its window is closed, so that agents and background work go on. '
          + 'Quit it to stop them.'),
        h('p', {}, h('button', { type: 'button', class: 'danger quit-now', onclick: () => quit(life) },
          'Quit Velmor Desktop'))),
      capabilities(boot),
    ];
    el.append(...parts.filter((part) => part !== null));
    load();
  },
};
