// Computer use: whether agents are stopped (Stop and Resume), the applications the running sessions use, read
// every 1500 ms, and a run of an agent on this computer followed to its result, with Cancel. What the user has
// typed and the run being followed stay while they look at another section.
import { edge } from '../edge.js';
import { every, h, sleep } from '../ui.js';
import { agentPicker } from './agents.js';

export const SESSION_POLL_MS = 1500;
export const RUN_POLL_MS = 1000;

// In a Wayland session computer use sees only the windows of X11 (XWayland) applications: said once, above the
// list it concerns; none elsewhere.
export function x11OnlyNote(boot) {
  if (!boot || boot.displaySession !== 'wayland') return null;
  return h('p', { class: 'session-note' }, 'In this session only applications that open X11 windows can be used: '
    + 'computer use reaches X11 (XWayland) windows, not native Wayland ones.');
}

// Kept across visits of the section, for this page's life.
const draft = { agent: '', task: '', consent: false, runId: null };

// The pause state and the session's applications, drawn into `box` from GET /edge/session.
export function sessionView(box, life) {
  const state = h('p', { class: 'pause-state' });
  const apps = h('ul', { class: 'session-apps' });
  const stop = h('button', { type: 'button', class: 'danger', onclick: () => setPaused(true) }, 'Stop');
  const resume = h('button', { type: 'button', onclick: () => setPaused(false) }, 'Resume');
  async function setPaused(paused) {
    try {
      await edge('/killswitch', { body: { paused }, life });
    } catch (_) {
      // The status line shows the refusal.
    }
    await refresh();
  }
  async function refresh() {
    let reply;
    try {
      reply = await edge('/session', { background: true, life });
    } catch (_) {
      return;
    }
    state.textContent = reply.paused ? 'Agents are stopped on this computer.' : 'Agents may use this computer.';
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

// Refreshes now and every `ms` while `life` lasts.
export function poll(life, refresh, ms) {
  refresh();
  every(life, refresh, ms);
}

function runForm(el, life) {
  const picker = agentPicker('run-agent', life);
  const task = h('textarea', { id: 'run-task', rows: 3, required: true });
  const consent = h('input', { type: 'checkbox', id: 'run-consent' });
  const result = h('div', { class: 'run-result', 'aria-live': 'polite' });
  const cancel = h('button', { type: 'button', hidden: true }, 'Cancel');
  task.value = draft.task;
  consent.checked = draft.consent;
  picker.select(draft.agent);
  task.addEventListener('input', () => {
    draft.task = task.value;
  });
  consent.addEventListener('change', () => {
    draft.consent = consent.checked;
  });
  picker.onChange(() => {
    draft.agent = picker.value();
  });
  cancel.addEventListener('click', async () => {
    if (!draft.runId) return;
    try {
      await edge('/runs/' + encodeURIComponent(draft.runId) + '/cancel', { method: 'POST', life });
    } catch (_) {
      // Shown in the status line.
    }
  });
  function show(reply) {
    result.replaceChildren();
    result.dataset.state = reply.status === 'running' ? 'running' : reply.ok ? 'ok' : 'failed';
    if (reply.status === 'running') {
      cancel.hidden = false;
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
        reply = await edge('/runs/' + encodeURIComponent(id), { background: true, life });
      } catch (_) {
        return;
      }
      if (id !== draft.runId) return;
      show(reply);
      if (reply.status !== 'running') return;
      if (!(await sleep(life, RUN_POLL_MS))) return;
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
        // The agent's own name goes along, so that linking it here keeps its name.
        const known = picker.agent();
        const body = { task: task.value, computer_consent: consent.checked };
        if (known) body.agent_name = known.name;
        if (known && known.system_prompt) body.system_prompt = known.system_prompt;
        try {
          const reply = await edge('/agents/' + encodeURIComponent(agent) + '/run', { body, life });
          draft.runId = reply.run_id;
          show({ status: 'running' });
          follow(draft.runId);
        } catch (_) {
          // The refusal is in the status line.
        }
      },
    },
    picker.element,
    h('div', { class: 'field' }, h('label', { for: 'run-task' }, 'Task'), task),
    h('p', {}, h('label', { class: 'check' }, consent,
      ' I allow this agent to see and use the granted applications on this computer')),
    h('p', { class: 'actions' }, h('button', { type: 'submit', class: 'primary' }, 'Start'), cancel),
  );
  el.append(form, result);
  // A run started on an earlier visit is followed again.
  if (draft.runId) follow(draft.runId);
}

export default {
  id: 'computer-use',
  title: 'Computer use',
  route: '#/computer-use',
  capability: 'computerUse',
  mount(el, boot, life) {
    const session = h('section', { class: 'card', 'aria-labelledby': 'session-title' },
      h('h3', { id: 'session-title' }, 'This computer'), x11OnlyNote(boot));
    const run = h('section', { class: 'card', 'aria-labelledby': 'run-title' }, h('h3', { id: 'run-title' }, 'Run a task here'));
    el.append(h('h2', {}, 'Computer use'), session, run);
    poll(life, sessionView(session, life), SESSION_POLL_MS);
    runForm(run, life);
  },
};
