// The desktop's web UI: the shell of the page (header, navigation, status line) and the hash routes of its
// sections. It works only inside Velmor Desktop, which gives the page its boot object.
//
// Each visit of a section gets an element of its own and a lifetime (an AbortSignal) that ends when the user
// leaves it: its timers stop, its calls are dropped, and an answer that comes late lands in the detached element
// of the visit it belongs to, never in the section shown now.
import { h, notice, status } from './ui.js';
import { sections } from './sections.js';
import { mountHud } from './hud.js';

const boot = window.__VELMOR_DESKTOP__;

function available(section) {
  return section.capability === null || Boolean(boot.capabilities && boot.capabilities[section.capability]);
}

function current(visible) {
  return visible.find((s) => s.route === location.hash) || visible[0];
}

let visit = null;

function render(visible, nav) {
  const section = current(visible);
  for (const link of nav.querySelectorAll('a')) {
    if (link.getAttribute('href') === section.route) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  if (visit) visit.abort();
  visit = new AbortController();
  const shown = document.getElementById('section');
  // The page was replaced by a notice: nothing to draw into.
  if (!shown) return;
  // A refusal belongs to the section it came from.
  status('');
  const main = h('main', { id: 'section', tabindex: '-1', 'data-section': section.id });
  shown.replaceWith(main);
  document.title = section.title + ' · Velmor Desktop';
  section.mount(main, boot, visit.signal);
}

function start() {
  const root = document.getElementById('root');
  if (!boot || typeof boot.serverUrl !== 'string' || typeof boot.connectPath !== 'string') {
    notice('Velmor Desktop', 'This page works inside Velmor Desktop. Open it from the desktop application.');
    return;
  }
  if (location.pathname === '/desktop/computer-hud') {
    mountHud(root);
    return;
  }
  const visible = sections.filter(available);
  const nav = h(
    'nav',
    { 'aria-label': 'Sections' },
    h('ul', {}, visible.map((s) => h('li', {}, h('a', { href: s.route }, s.title)))),
  );
  const main = h('main', { id: 'section', tabindex: '-1' });
  root.replaceChildren(
    h('header', { class: 'top' }, h('h1', {}, 'Velmor Desktop'), nav),
    h('p', { id: 'status', role: 'alert', hidden: true }),
    main,
  );
  window.addEventListener('hashchange', () => render(visible, nav));
  render(visible, nav);
}

start();
