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

async function call(path, init) {
  let reply;
  try {
    reply = await fetch(path, { credentials: 'same-origin', ...init });
  } catch (e) {
    return { ok: false, text: 'Velmor Desktop did not answer. Is it still running?' };
  }
  const text = await reply.text();
  return { ok: reply.ok, status: reply.status, text: reply.ok ? text : refusal(reply, text) };
}

function userName(user) {
  return (user && (user.email || user.name || user.username)) || 'your account';
}

async function draw(el) {
  el.replaceChildren(h('h2', {}, 'Account'), h('p', { class: 'muted' }, 'Checking your sign-in…'));
  const me = await call('/api/auth/me', { headers: { Accept: 'application/json' } });
  let user = null;
  if (me.ok) {
    try {
      user = JSON.parse(me.text);
    } catch (e) {
      user = {};
    }
  }
  el.replaceChildren(h('h2', {}, 'Account'), user ? signedIn(el, user) : signInForm(el));
}

function signedIn(el, user) {
  const out = h('button', { type: 'button', class: 'button' }, 'Sign out');
  out.addEventListener('click', async () => {
    out.disabled = true;
    status('');
    const r = await call('/api/auth/logout', { method: 'POST' });
    if (!r.ok) {
      status(r.text);
      out.disabled = false;
      return;
    }
    await draw(el);
  });
  return h(
    'section',
    { class: 'card', 'aria-labelledby': 'account-title' },
    h('h3', { id: 'account-title' }, 'Signed in'),
    h('p', { class: 'signed-in' }, 'Signed in as ', h('strong', {}, userName(user)), '.'),
    h('p', {}, out),
  );
}

function signInForm(el) {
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
    { class: 'card', 'aria-labelledby': 'sign-in-title' },
    h('h3', { id: 'sign-in-title' }, 'Sign in to the platform'),
    h('p', {}, h('label', { for: 'sign-in-email' }, 'Email'), email),
    h('p', {}, h('label', { for: 'sign-in-password' }, 'Password'), password),
    h('p', {}, submit),
  );
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    status('');
    const r = await call('/api/auth/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify({ email: email.value, password: password.value }),
    });
    password.value = '';
    if (!r.ok) {
      status(r.text);
      submit.disabled = false;
      password.focus();
      return;
    }
    await draw(el);
  });
  return form;
}

export default {
  id: 'account',
  title: 'Account',
  route: '#/account',
  capability: null,
  mount(el) {
    draw(el);
  },
};
