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

// Timers that end with a section's lifetime, an AbortSignal that app.js aborts when the user leaves the section:
// once it is aborted nothing of the section runs any more. Each uses the page's own setTimeout and setInterval.

// Calls `fn` every `ms` until `life` ends.
export function every(life, fn, ms) {
  if (life.aborted) return;
  const id = setInterval(() => {
    if (!life.aborted) fn();
  }, ms);
  life.addEventListener('abort', () => clearInterval(id), { once: true });
}

// Calls `fn` once after `ms`, unless `life` ends first; answers a function that calls it off.
export function later(life, fn, ms) {
  if (life.aborted) return () => {};
  const id = setTimeout(() => {
    life.removeEventListener('abort', stop);
    if (!life.aborted) fn();
  }, ms);
  const stop = () => clearTimeout(id);
  life.addEventListener('abort', stop, { once: true });
  return () => {
    stop();
    life.removeEventListener('abort', stop);
  };
}

// Resolves to true after `ms`, or to false as soon as `life` ends.
export function sleep(life, ms) {
  return new Promise((resolve) => {
    if (life.aborted) return resolve(false);
    later(life, () => resolve(true), ms);
    life.addEventListener('abort', () => resolve(false), { once: true });
  });
}

// A lifetime that never ends, for pages without sections.
export const forever = new AbortController().signal;
