// Sign-in: the only way into the platform from the desktop. Email and password go to the platform through the
// desktop, which keeps the session; the page never sees it. The platform's refusals are shown as it words them.
import { h, status } from '../ui.js';

// The platform's words for a refusal: its JSON `detail` (or `message`, `error`) when it sent one, else the text.
function refusal(reply, text) {
  try {
    const body = JSON.parse(text);
    for (const key of ['detail', 'message', 'error']) {
      if (typeof body[key] === 'string' && body[key] !== '') return body[key];
    }
  } catch (e) {}
  return text || reply.status + ' ' + reply.statusText;
}

// A request to the platform through the desktop (paths under /api). Answers { ok, status, text, left }: `left`
// when the section's lifetime ended first, and then nothing is to be drawn.
export async function platform(path, init = {}, life = null) {
  let reply;
  let text;
  try {
    reply = await fetch(path, { credentials: 'same-origin', ...init, ...(life ? { signal: life } : {}) });
    text = await reply.text();
  } catch (e) {
    if (life && life.aborted) return { ok: false, left: true, text: '' };
    return { ok: false, status: 0, text: 'Velmor Desktop did not answer. Is it still running?' };
  }
  if (life && life.aborted) return { ok: false, left: true, text: '' };
  return { ok: reply.ok, status: reply.status, text: reply.ok ? text : refusal(reply, text) };
}

// The signed-in user as the platform describes them ({} when it says nothing readable), or null when nobody is
// signed in; undefined when the section was left meanwhile.
export async function signedInUser(life) {
  const me = await platform('/api/auth/me', { headers: { Accept: 'application/json' } }, life);
  if (me.left) return undefined;
  if (!me.ok) return null;
  try {
    const user = JSON.parse(me.text);
    return user && typeof user === 'object' ? user : {};
  } catch (e) {
    return {};
  }
}

export function userName(user) {
  return (user && (user.email || user.name || user.username)) || 'your account';
}

async function draw(el, life) {
  el.replaceChildren(h('h2', {}, 'Account'), h('p', { class: 'muted' }, 'Checking your sign-in…'));
  const user = await signedInUser(life);
  if (user === undefined) return;
  el.replaceChildren(h('h2', {}, 'Account'), user ? signedIn(el, user, life) : signInForm(el, life));
}

function signedIn(el, user, life) {
  const out = h('button', { type: 'button', class: 'button' }, 'Sign out');
  out.addEventListener('click', async () => {
    out.disabled = true;
    status('');
    const r = await platform('/api/auth/logout', { method: 'POST' }, life);
    if (r.left) return;
    if (!r.ok) {
      status(r.text);
      out.disabled = false;
      return;
    }
    await draw(el, life);
  });
  return h(
    'section',
    { class: 'card', 'aria-labelledby': 'account-title' },
    h('h3', { id: 'account-title' }, 'Signed in'),
    h('p', { class: 'signed-in' }, 'Signed in as ', h('strong', {}, userName(user)), '.'),
    h('p', {}, out),
  );
}

function signInForm(el, life) {
  const email = h('input', { id: 'sign-in-email', type: 'email', name: 'email', autocomplete: 'username', required: true });
  const password = h('input', {
    id: 'sign-in-password',
    type: 'password',
    name: 'password',
    autocomplete: 'current-password',
    required: true,
  });
  const submit = h('button', { type: 'submit', class: 'button' }, 'Sign in');
  const form = h(
    'form',
    { class: 'card sign-in', 'aria-labelledby': 'sign-in-title' },
    h('h3', { id: 'sign-in-title' }, 'Sign in to the platform'),
    h('p', { class: 'field' }, h('label', { for: 'sign-in-email' }, 'Email'), email),
    h('p', { class: 'field' }, h('label', { for: 'sign-in-password' }, 'Password'), password),
    h('p', {}, submit),
  );
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    status('');
    const r = await platform('/api/auth/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify({ email: email.value, password: password.value }),
    }, life);
    password.value = '';
    if (r.left) return;
    if (!r.ok) {
      status(r.text);
      submit.disabled = false;
      password.focus();
      return;
    }
    await draw(el, life);
  });
  return form;
}

export default {
  id: 'account',
  title: 'Account',
  route: '#/account',
  capability: null,
  mount(el, boot, life) {
    draw(el, life);
  },
};
