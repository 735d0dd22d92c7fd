// Choosing an agent by name: the signed-in user's agents on the platform, the agents this computer knows
// ("node.json", and any with applications allowed here), or an id typed in.
import { edge } from '../edge.js';
import { h } from '../ui.js';
import { platform } from './account.js';

const OTHER = '__other';

// The platform's agents list read as the desktop's own command reads it: the `agents` member's elements with a
// non-empty text `id`; `name`, `description` and `system_prompt` as texts (else empty), `tools_enabled` its
// texts only.
export function readPlatformAgents(body) {
  const list = body && Array.isArray(body.agents) ? body.agents : [];
  const text = (o, key) => (typeof o[key] === 'string' ? o[key] : '');
  const agents = [];
  for (const e of list) {
    if (!e || typeof e !== 'object' || Array.isArray(e)) continue;
    const id = text(e, 'id');
    if (id === '') continue;
    agents.push({
      id,
      name: text(e, 'name'),
      description: text(e, 'description'),
      system_prompt: text(e, 'system_prompt'),
      tools_enabled: Array.isArray(e.tools_enabled) ? e.tools_enabled.filter((t) => typeof t === 'string') : [],
    });
  }
  return agents;
}

// Every agent the picker offers, the platform's first: { id, name, source, system_prompt }. The id is the one
// grants and runs go by: the platform's where an agent of "node.json" is linked to one.
export async function knownAgents(life) {
  const [remote, local, granted] = await Promise.all([
    platform('/api/agents', { headers: { Accept: 'application/json' } }, life),
    edge('/agents', { background: true, life }).catch(() => ({ agents: [] })),
    edge('/grants', { background: true, life }).catch(() => ({ agents: [] })),
  ]);
  const out = [];
  const seen = new Set();
  const add = (agent) => {
    if (seen.has(agent.id)) return;
    seen.add(agent.id);
    out.push(agent);
  };
  if (remote.ok) {
    try {
      for (const a of readPlatformAgents(JSON.parse(remote.text)))
        add({ id: a.id, name: a.name || a.id, source: 'platform', system_prompt: a.system_prompt });
    } catch (e) {
      // Not the platform's list: only this computer's agents are offered.
    }
  }
  for (const a of local.agents || []) add({ id: a.platform_id || a.id, name: a.name || 'Agent', source: 'local' });
  for (const a of granted.agents || []) {
    add({ id: a.agent_id, name: 'Agent ' + a.agent_id.slice(0, 8), source: 'local' });
  }
  return out;
}

// A labelled list of the known agents and "Another agent", which shows a field for its id. value() is the
// chosen agent's id, agent() what is known of it, agents() the whole list once `ready` has resolved;
// select(id) chooses one (typed in when it is not listed); onChange(fn) runs fn after every change of the
// choice.
export function agentPicker(id, life) {
  const select = h('select', { id, required: true }, h('option', { value: '' }, 'Loading agents…'));
  const typed = h('input', {
    id: id + '-id', type: 'text', autocomplete: 'off', spellcheck: 'false', placeholder: 'Agent id', hidden: true,
  });
  const typedLabel = h('label', { for: id + '-id', hidden: true }, 'Agent id');
  const shownId = h('p', { class: 'agent-id muted', hidden: true });
  const listeners = [];
  let agents = [];
  let wanted = null;

  function changed() {
    const other = select.value === OTHER;
    typed.hidden = !other;
    typedLabel.hidden = !other;
    const agent = agents.find((a) => a.id === select.value);
    shownId.hidden = !agent;
    shownId.replaceChildren(...(agent ? ['Id ', h('code', {}, agent.id)] : []));
    for (const fn of listeners) fn();
  }
  function choose(value) {
    if (!value) return;
    if (agents.some((a) => a.id === value)) {
      select.value = value;
    } else {
      select.value = OTHER;
      typed.value = value;
    }
  }
  select.addEventListener('change', changed);
  typed.addEventListener('change', changed);

  const ready = knownAgents(life).then((list) => {
    if (life.aborted) return;
    agents = list;
    const group = (label, source) => {
      const of = list.filter((a) => a.source === source);
      return of.length ? h('optgroup', { label }, of.map((a) => h('option', { value: a.id }, a.name))) : null;
    };
    select.replaceChildren(
      ...[group('Your agents on Velmor', 'platform'), group('On this computer', 'local')].filter(Boolean),
      h('option', { value: OTHER }, list.length ? 'Another agent (enter its id)…' : 'Enter an agent id…'),
    );
    select.value = list.length ? list[0].id : OTHER;
    choose(wanted);
    changed();
  });

  return {
    element: h('div', { class: 'agent-picker field' }, h('label', { for: id }, 'Agent'), select, shownId, typedLabel,
      typed),
    ready,
    value: () => (select.value === OTHER ? typed.value.trim() : select.value),
    agent: () => agents.find((a) => a.id === select.value) || null,
    agents: () => agents,
    select: (value) => {
      wanted = value;
      if (agents.length || select.querySelector(`option[value="${OTHER}"]`)) {
        choose(value);
        changed();
      }
    },
    onChange: (fn) => listeners.push(fn),
  };
}
