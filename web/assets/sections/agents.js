// Choosing an agent: those that already have grants on this PC, or an id typed in.
import { edge } from '../edge.js';
import { h } from '../ui.js';

export function agentPicker(id) {
  const input = h('input', { id, list: id + '-known', autocomplete: 'off', spellcheck: 'false', required: true });
  const known = h('datalist', { id: id + '-known' });
  edge('/grants')
    .then((reply) => known.replaceChildren(...reply.agents.map((a) => h('option', { value: a.agent_id }))))
    .catch(() => {});
  return {
    element: h('p', {}, h('label', { for: id }, 'Agent id'), input, known),
    input,
    value: () => input.value.trim(),
  };
}
