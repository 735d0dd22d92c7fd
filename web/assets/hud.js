// The heads-up window of computer use (/desktop/computer-hud): the session's applications, Stop and Resume, and
// the emergency shortcut, read every 2 s. It fits 420 x 270 without scrolling.
import { edge } from './edge.js';
import { forever, h } from './ui.js';
import { poll, sessionView } from './sections/computer_use.js';
import { shortcutLine } from './sections/emergency_shortcut.js';

export const SHORTCUT_POLL_MS = 2000;

export function mountHud(root) {
  const session = h('section', { class: 'hud-session' });
  const shortcut = h('p', { class: 'hud-shortcut' });
  const main = h('main', { class: 'hud', id: 'section' }, h('h1', {}, 'Agent at work'), session, shortcut);
  root.replaceChildren(h('p', { id: 'status', role: 'alert', hidden: true }), main);
  document.documentElement.classList.add('hud-page');
  // The window lives as long as the page: its polls never end on their own.
  poll(forever, sessionView(session, forever), 1500);
  poll(forever, async () => {
    try {
      shortcut.textContent = shortcutLine(await edge('/emergency-shortcut', { background: true }));
    } catch (_) {
      // Shown in the status line.
    }
  }, SHORTCUT_POLL_MS);
}
