// Emergency shortcut (settings): the key combination that stops every agent from any window. The choices, the
// one active now, a warning naming the saved one, why it is not active and the stop that remains when none is; a
// change answers with the new status.
import { edge } from '../edge.js';
import { h } from '../ui.js';

// The desktop's reason where the session has no way to bind any shortcut (a Wayland session without the desktop
// portal's global shortcuts): choosing another would change nothing.
export const NO_PORTAL = 'this session offers no global shortcut portal';
// What stops every agent when no shortcut does.
export const REMAINING_STOP = 'Stop in Computer use';

export function shortcutLine(status) {
  if (status.active_shortcuts.length) return 'Press ' + status.active_shortcuts.join(' or ') + ' to stop all agents.';
  const why = status.unavailable_reason || 'another program may be using it';
  const advice = why === NO_PORTAL
    ? 'To stop all agents, use ' + REMAINING_STOP + '.'
    : 'Choose another shortcut, or use ' + REMAINING_STOP + ' to stop all agents.';
  return status.configured + ' is not active: ' + why + '. ' + advice;
}

export default {
  id: 'emergency-shortcut',
  title: 'Emergency shortcut',
  route: '#/emergency-shortcut',
  capability: 'computerUse',
  mount(el, boot, life) {
    const line = h('p', { class: 'shortcut-state' });
    const choices = h('div', { class: 'choices', role: 'radiogroup', 'aria-label': 'Emergency shortcut' });
    function draw(status) {
      line.textContent = shortcutLine(status);
      line.classList.toggle('warning', status.active_shortcuts.length === 0);
      choices.replaceChildren(
        ...status.choices.map((c) =>
          h('label', {}, h('input', {
            type: 'radio', name: 'shortcut', value: c, checked: c === status.configured,
            onchange: async () => {
              try {
                draw(await edge('/emergency-shortcut', { method: 'PUT', body: { shortcut: c }, life }));
              } catch (_) {
                load();
              }
            },
          }), ' ', h('kbd', {}, c)),
        ),
      );
    }
    async function load() {
      try {
        draw(await edge('/emergency-shortcut', { life }));
      } catch (_) {
        // Shown in the status line.
      }
    }
    el.append(h('h2', {}, 'Emergency shortcut'), h('section', { class: 'card' }, line, choices));
    load();
  },
};
