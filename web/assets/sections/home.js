// Home: the platform server this desktop talks to, where to change it, and what the desktop offers.
import { h } from '../ui.js';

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

export default {
  id: 'home',
  title: 'Home',
  route: '#/home',
  capability: null,
  mount(el, boot) {
    const flags = Object.entries(boot.capabilities || {});
    el.append(
      h('h2', {}, 'Home'),
      h(
        'section',
        { class: 'card', 'aria-labelledby': 'server-title' },
        h('h3', { id: 'server-title' }, 'Platform server'),
        h('p', { class: 'server-url' }, h('code', {}, boot.serverUrl)),
        h('p', {}, h('a', { href: boot.connectPath, class: 'button' }, 'Connect to another server')),
      ),
      h(
        'section',
        { class: 'card', 'aria-labelledby': 'caps-title' },
        h('h3', { id: 'caps-title' }, 'What this desktop offers'),
        flags.length === 0
          ? h('p', {}, 'The desktop reported no capabilities.')
          : h(
              'ul',
              { class: 'flags' },
              flags.map(([name, on]) =>
                h(
                  'li',
                  { 'data-flag': name, class: on ? 'on' : 'off' },
                  h('span', { class: 'flag-name' }, flagNames[name] || name),
                  h('span', { class: 'flag-state' }, on ? 'available' : 'not available'),
                ),
              ),
            ),
      ),
    );
  },
};
