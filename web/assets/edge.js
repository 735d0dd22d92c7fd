// Calls of the local edge API. Every section goes through edge(): same origin under the boot object's edgeBase,
// JSON bodies, the busy state while a call is out, and refusals shown as the server sent them. A call made with
// the section's lifetime (`life`) is dropped when the user leaves the section: its answer, however late, is
// never drawn, and it shows nothing.
import { notice, status } from './ui.js';

export class EdgeError extends Error {
  constructor(statusCode, text, api = null, left = false) {
    super(text);
    this.name = 'EdgeError';
    // The section that made the call was left: nothing is to be shown.
    this.left = left;
    this.status = statusCode;
    // A runtime's failure body ({code, message, retryable, recovery}), when the reply was one.
    this.api = api;
  }
}

// The JSON failure body of a runtime operation, recognised by its text `code`; null for any other reply.
function apiError(type, text) {
  if (!type.startsWith('application/json')) return null;
  try {
    const body = JSON.parse(text);
    return body && typeof body.code === 'string' && typeof body.message === 'string' ? body : null;
  } catch (e) {
    return null;
  }
}

let pending = 0;
function busy(delta) {
  pending += delta;
  const root = document.getElementById('root');
  if (root) root.setAttribute('aria-busy', pending > 0 ? 'true' : 'false');
  document.documentElement.classList.toggle('is-busy', pending > 0);
}

const leftError = () => new EdgeError(0, 'the section was left', null, true);

// path is below edgeBase ("/capabilities" reaches "/edge/capabilities"). A body other than undefined is sent as
// JSON. Resolves to the parsed JSON reply, or to its text when the reply is not JSON. A poll (background: true)
// neither shows the busy state nor clears the status line, so that a refusal stays readable while pages poll. A
// caller that shows a refusal itself (shown: false) keeps it out of the status line.
export async function edge(path, { method, body, background, life, shown = true } = {}) {
  const boot = window.__VELMOR_DESKTOP__;
  if (life && life.aborted) throw leftError();
  const init = { method: method || (body === undefined ? 'GET' : 'POST'), credentials: 'same-origin', headers: {} };
  if (life) init.signal = life;
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  if (!background) {
    busy(+1);
    status('');
  }
  try {
    let reply;
    let text;
    try {
      reply = await fetch(boot.edgeBase + path, init);
      text = await reply.text();
    } catch (e) {
      if (life && life.aborted) throw leftError();
      const said = 'Velmor Desktop did not answer. Is it still running?';
      status(said);
      throw new EdgeError(0, said);
    }
    if (life && life.aborted) throw leftError();
    const type = reply.headers.get('Content-Type') || '';
    const api = reply.ok ? null : apiError(type, text);
    if (api) {
      if (shown) status(api.message);
      throw new EdgeError(reply.status, api.message, api);
    }
    if (reply.status === 403) {
      notice(
        'This window is no longer trusted by Velmor Desktop',
        'Close this window and open it again from Velmor Desktop.',
      );
      throw new EdgeError(403, text);
    }
    if (!reply.ok) {
      // The local API's refusals are complete sentences meant for the user: shown exactly as sent.
      if (shown) status(text || reply.status + ' ' + reply.statusText);
      throw new EdgeError(reply.status, text);
    }
    return type.startsWith('application/json') ? JSON.parse(text) : text;
  } finally {
    if (!background) busy(-1);
  }
}
