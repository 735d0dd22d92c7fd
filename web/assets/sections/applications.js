// Applications: per agent, chosen by name, the applications it may use here (name, capabilities, Remove); a
// search of the running and installed ones as the user types, each addable; Browse… for any program; every
// agent at a glance.
import { edge } from '../edge.js';
import { h, later } from '../ui.js';
import { agentPicker } from './agents.js';
import { x11OnlyNote } from './computer_use.js';

export const SEARCH_DELAY_MS = 250;

export default {
  id: 'applications',
  title: 'Applications',
  route: '#/applications',
  capability: 'localGrants',
  mount(el, boot, life) {
    const picker = agentPicker('grants-agent', life);
    const granted = h('ul', { class: 'grants' });
    const search = h('input', { type: 'search', id: 'app-search', autocomplete: 'off', placeholder: 'Search applications' });
    const hits = h('ul', { class: 'hits' });
    const overview = h('ul', { class: 'all-grants' });
    const path = (suffix) => '/agents/' + encodeURIComponent(picker.value()) + '/grants' + suffix;

    function drawGrants(reply) {
      granted.replaceChildren(
        ...reply.applications.map((a) =>
          h(
            'li',
            { 'data-executable': a.executable },
            h('span', { class: 'app-name' }, a.display_name || a.executable),
            h('code', {}, a.executable),
            h('span', { class: 'caps' }, a.capabilities.join(', ') || 'no capabilities'),
            h('button', { type: 'button', onclick: () => change('/applications/remove', { executable: a.executable }) }, 'Remove'),
          ),
        ),
      );
      if (reply.applications.length === 0) granted.append(h('li', { class: 'empty' }, 'No application allowed yet.'));
    }
    // Agents by name where the picker knows them.
    const names = picker.ready.then(() => new Map(picker.agents().map((a) => [a.id, a.name])));
    async function drawOverview() {
      try {
        const reply = await edge('/grants', { life });
        const known = await names;
        const apps = (a) => a.applications.map((x) => x.display_name || x.executable).join(', ');
        overview.replaceChildren(...reply.agents.map((a) =>
          h('li', {}, known.has(a.agent_id) ? [h('strong', {}, known.get(a.agent_id)), ' '] : null,
            h('code', {}, a.agent_id), ': ', apps(a))));
        if (reply.agents.length === 0) {
          overview.append(h('li', { class: 'empty' }, 'No agent may use an application here yet.'));
        }
      } catch (_) {
        // Shown in the status line.
      }
    }
    async function load() {
      if (!picker.value()) {
        granted.replaceChildren();
        return;
      }
      try {
        drawGrants(await edge(path(''), { life }));
      } catch (_) {
        // Shown in the status line.
      }
    }
    async function change(suffix, body) {
      if (!picker.value()) return;
      try {
        drawGrants(await edge(path(suffix), { body, life }));
      } catch (_) {
        // Shown in the status line.
      }
      drawOverview();
    }
    const add = (executable, display_name) => change('/applications', display_name ? { executable, display_name } : { executable });

    let waiting = () => {};
    let asked = 0;
    search.addEventListener('input', () => {
      waiting();
      waiting = later(life, async () => {
        const mine = ++asked;
        try {
          const reply = await edge('/applications?q=' + encodeURIComponent(search.value), { life });
          if (mine !== asked) return;
          hits.replaceChildren(
            ...reply.applications.map((a) =>
              h(
                'li',
                { 'data-executable': a.executable },
                h('span', { class: 'app-name' }, a.display_name),
                a.source === 'running' ? h('span', { class: 'badge' }, 'running') : null,
                h('button', { type: 'button', onclick: () => add(a.executable, a.display_name) }, 'Add'),
              ),
            ),
          );
        } catch (_) {
          // Shown in the status line.
        }
      }, SEARCH_DELAY_MS);
    });
    const browse = h('button', {
      type: 'button',
      id: 'browse',
      disabled: !(boot.capabilities && boot.capabilities.pickApplication),
      onclick: async () => {
        try {
          const picked = await edge('/pick-application', { method: 'POST', life });
          // 204: nothing was picked.
          if (picked && picked.executable) add(picked.executable);
        } catch (_) {
          // Shown in the status line.
        }
      },
    }, 'Browse…');
    picker.onChange(load);

    el.append(
      h('h2', {}, 'Applications'),
      h('section', { class: 'card', 'aria-labelledby': 'grants-title' }, h('h3', { id: 'grants-title' }, 'Allowed applications'), picker.element, granted),
      h('section', { class: 'card', 'aria-labelledby': 'add-title' }, h('h3', { id: 'add-title' }, 'Add an application'),
        h('p', {}, h('label', { for: 'app-search' }, 'Search'), search, ' ', browse),
        x11OnlyNote(boot), hits),
      h('section', { class: 'card', 'aria-labelledby': 'all-title' }, h('h3', { id: 'all-title' }, 'All agents'), overview),
    );
    drawOverview();
  },
};
