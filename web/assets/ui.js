// Small DOM helpers shared by the shell of the page and its sections.

// An element with attributes and children; strings become text nodes, never markup.
export function h(tag, attributes = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === false || value === null || value === undefined) continue;
    if (name.startsWith('on') && typeof value === 'function') el.addEventListener(name.slice(2), value);
    else el.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

// The status line under the header: the last refusal or problem, as text.
export function status(text) {
  const line = document.getElementById('status');
  if (!line) return;
  line.textContent = text;
  line.hidden = text === '';
}

// Replaces the whole page with a notice: used when the page cannot work at all.
export function notice(title, text) {
  const root = document.getElementById('root');
  root.replaceChildren(h('main', { class: 'notice', role: 'alert' }, h('h1', {}, title), h('p', {}, text)));
}
