// Computer use: whether agents are stopped (Stop and Resume), the applications the running sessions use, read
// every 1500 ms, and a run of an agent on this PC followed to its result, with Cancel.
import { edge } from '../edge.js';
import { h } from '../ui.js';
import { agentPicker } from './agents.js';

export const SESSION_POLL_MS = 1500;
export const RUN_POLL_MS = 1000;

// The pause state and the session's applications, drawn into `box` from GET /edge/session.
export function sessionView(box) {
  const state = h('p', { class: 'pause-state' });
  const apps = h('ul', { class: 'session-apps' });
  const stop = h('button', { type: 'button', class: 'danger', onclick: () => setPaused(true) }, 'Stop');
  const resume = h('button', { type: 'button', onclick: () => setPaused(false) }, 'Resume');
  async function setPaused(paused) {
    try {
      await edge('/killswitch', { body: { paused } });
    } catch (_) {
      // The status line shows the refusal.
    }
    await refresh();
  }
  async function refresh() {
    let reply;
    try {
      reply = await edge('/session', { background: true });
    } catch (_) {
      return;
    }
    state.textContent = reply.paused ? 'Agents are stopped on this PC.' : 'Agents may use this PC.';
    state.dataset.paused = String(reply.paused);
    stop.hidden = reply.paused;
    resume.hidden = !reply.paused;
    const names = reply.session ? reply.session.applications : [];
    apps.replaceChildren(...names.map((a) => h('li', {}, a)));
    apps.hidden = names.length === 0;
    box.dataset.session = reply.session ? 'active' : 'none';
  }
  box.append(state, apps, h('p', { class: 'actions' }, stop, resume));
  return refresh;
}

// Polls while `el` stays in the page.
export function poll(el, refresh, ms) {
  refresh();
  const timer = setInterval(() => {
    if (!el.isConnected) clearInterval(timer);
    else refresh();
  }, ms);
}

function runForm(el) {
  const picker = agentPicker('run-agent');
  const task = h('textarea', { id: 'run-task', rows: 3, required: true });
  const consent = h('input', { type: 'checkbox', id: 'run-consent' });
  const result = h('div', { class: 'run-result', 'aria-live': 'polite' });
  const cancel = h('button', { type: 'button', hidden: true }, 'Cancel');
  let runId = null;
  cancel.addEventListener('click', async () => {
    if (!runId) return;
    try {
      await edge('/runs/' + encodeURIComponent(runId) + '/cancel', { method: 'POST' });
    } catch (_) {
      // Shown in the status line.
    }
  });
  function show(reply) {
    result.replaceChildren();
    result.dataset.state = reply.status === 'running' ? 'running' : reply.ok ? 'ok' : 'failed';
    if (reply.status === 'running') {
      result.append(h('p', {}, 'Running…'));
      return;
    }
    cancel.hidden = true;
    if (reply.ok) {
      result.append(h('p', { class: 'final-text' }, reply.final_text || 'Done.'));
      if (reply.files_created.length) result.append(h('ul', { class: 'files' }, reply.files_created.map((f) => h('li', {}, f))));
    } else {
      result.append(h('p', { class: 'run-error' }, reply.error || 'The run failed.'));
    }
  }
  async function follow(id) {
    for (;;) {
      let reply;
      try {
        reply = await edge('/runs/' + encodeURIComponent(id), { background: true });
      } catch (_) {
        return;
      }
      if (id !== runId) return;
      show(reply);
      if (reply.status !== 'running') return;
      await new Promise((r) => setTimeout(r, RUN_POLL_MS));
    }
  }
  const form = h(
    'form',
    {
      class: 'run-form',
      onsubmit: async (e) => {
        e.preventDefault();
        const agent = picker.value();
        if (!agent) return;
        try {
          const reply = await edge('/agents/' + encodeURIComponent(agent) + '/run', {
            body: { task: task.value, computer_consent: consent.checked },
          });
          runId = reply.run_id;
          cancel.hidden = false;
          show({ status: 'running' });
          follow(runId);
        } catch (_) {
          // The refusal is in the status line.
        }
      },
    },
    picker.element,
    h('label', { for: 'run-task' }, 'Task'),
    task,
    h('p', {}, h('label', {}, consent, ' I allow this agent to see and use the granted applications on this PC')),
    h('p', { class: 'actions' }, h('button', { type: 'submit' }, 'Start'), cancel),
  );
  el.append(form, result);
}

export default {
  id: 'computer-use',
  title: 'Computer use',
  route: '#/computer-use',
  capability: 'computerUse',
  mount(el) {
    const session = h('section', { class: 'card', 'aria-labelledby': 'session-title' }, h('h3', { id: 'session-title' }, 'This PC'));
    const run = h('section', { class: 'card', 'aria-labelledby': 'run-title' }, h('h3', { id: 'run-title' }, 'Run a task here'));
    el.append(h('h2', {}, 'Computer use'), session, run);
    poll(el, sessionView(session), SESSION_POLL_MS);
    runForm(run);
  },
};
