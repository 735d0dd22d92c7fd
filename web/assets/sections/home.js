// Home: where to begin. Signed out, the way to sign in; signed in, what to do next on this computer (allow an
// agent to use applications, run a task, start with the session), each with its state. Below, the platform
// server and how to change it.
import { edge } from '../edge.js';
import { h } from '../ui.js';
import { signedInUser, userName } from './account.js';

function step(done, title, text, action) {
  return h('li', { class: done ? 'step done' : 'step', 'data-done': String(done) },
    h('span', { class: 'step-state' }, done ? 'Done' : 'To do'),
    h('div', { class: 'step-body' }, h('strong', {}, title), h('p', {}, text), action));
}

async function nextSteps(box, user, life) {
  const [grants, autostart] = await Promise.all([
    edge('/grants', { background: true, life }).catch((e) => (e.left ? null : { agents: [] })),
    edge('/autostart', { background: true, life }).catch((e) => (e.left ? null : { enabled: false })),
  ]);
  if (life.aborted || !grants || !autostart) return;
  const allowed = grants.agents.filter((a) => a.applications.length > 0).length;
  const toggle = h('input', { type: 'checkbox', id: 'home-autostart', checked: autostart.enabled });
  toggle.addEventListener('change', async () => {
    try {
      toggle.checked = (await edge('/autostart', { body: { enabled: toggle.checked }, life })).enabled;
    } catch (_) {
      toggle.checked = !toggle.checked;
    }
  });
  box.replaceChildren(
    h('h3', { id: 'next-title' }, 'Next steps on this computer'),
    h('p', { class: 'signed-in' }, 'Signed in as ', h('strong', {}, userName(user)), '.'),
    h('ol', { class: 'steps' },
      step(allowed > 0, 'Allow an agent to use applications here',
        allowed > 0
          ? (allowed === 1 ? 'One agent may' : allowed + ' agents may') + ' use applications on this computer.'
          : 'Choose an agent and the applications it may see and use on this computer.',
        h('a', { href: '#/applications', class: allowed > 0 ? 'button secondary' : 'button' }, 'Choose applications')),
      step(false, 'Run a task on this computer',
        'Give an agent a task; it works in the applications you allowed, and Stop ends it at once.',
        h('a', { href: '#/computer-use', class: 'button secondary' }, 'Open Computer use')),
      step(autostart.enabled, 'Start with the session',
        'Velmor Desktop can start when you sign in to this computer, so that agents can reach it.',
        h('label', { class: 'check' }, toggle, ' Start Velmor Desktop when I sign in'))),
  );
}

export default {
  id: 'home',
  title: 'Home',
  route: '#/home',
  capability: null,
  mount(el, boot, life) {
    const start = h('section', { class: 'card start', 'aria-live': 'polite', 'aria-labelledby': 'next-title' },
      h('p', { class: 'muted' }, 'Checking your sign-in…'));
    el.append(
      h('h2', {}, 'Home'),
      start,
      h(
        'section',
        { class: 'card', 'aria-labelledby': 'server-title' },
        h('h3', { id: 'server-title' }, 'Platform server'),
        h('p', { class: 'server-url' }, h('code', {}, boot.serverUrl)),
        h('p', {}, h('a', { href: boot.connectPath, class: 'button secondary connect' }, 'Connect to another server')),
        h('p', { class: 'muted' }, 'Velmor Desktop restarts to connect to another server.'),
      ),
    );
    signedInUser(life).then((user) => {
      if (user === undefined || life.aborted) return;
      if (!user) {
        start.classList.add('signed-out');
        start.replaceChildren(
          h('h3', { id: 'next-title' }, 'Sign in to get started'),
          h('p', {}, 'Sign in to your Velmor account so that your agents can work on this computer.'),
          h('p', {}, h('a', { href: '#/account', class: 'button sign-in-now' }, 'Sign in')),
        );
        return;
      }
      nextSteps(start, user, life);
    });
  },
};
