// Updates: the banner from the status record (state, versions, notes, error, when the last check ended, the
// version this run came from), a check under way while the page's own request is out, the actions each state
// allows, the download's progress every 500 ms while it runs, the automatic-check switch and the feed.
import { edge } from '../edge.js';
import { h, later } from '../ui.js';

export const PROGRESS_POLL_MS = 500;

const stateText = {
  idle: 'Velmor Desktop is up to date.',
  no_feed: 'The platform server publishes no desktop updates.',
  available: 'An update is available.',
  downloading: 'Downloading the update…',
  downloaded: 'The update is ready. Restart to update.',
  failed: 'The last update step failed.',
};

function when(rfc3339) {
  const at = new Date(rfc3339);
  return Number.isNaN(at.getTime()) ? rfc3339 : at.toLocaleString();
}

function size(bytes) {
  if (bytes < 1024 * 1024) return Math.max(1, Math.round(bytes / 1024)) + ' KB';
  return (bytes / (1024 * 1024)).toFixed(1) + ' MB';
}

export default {
  id: 'updates',
  title: 'Updates',
  route: '#/updates',
  capability: 'updates',
  mount(el, boot, life) {
    const banner = h('section', { class: 'card update-banner', 'aria-live': 'polite' });
    const progress = h('progress', { class: 'update-progress', hidden: true });
    const progressText = h('p', { class: 'progress-text', hidden: true });
    const autoCheck = h('input', { type: 'checkbox', class: 'auto-check', id: 'auto-check' });
    const feed = h('input', { type: 'text', class: 'update-feed', id: 'update-feed', placeholder: 'Platform releases' });
    let polling = false;
    let checking = false;
    let shown = null;

    async function act(path, body) {
      try {
        await edge(path, { method: 'POST', body, life });
      } catch (_) {
        // Shown in the status line.
      }
      load();
    }
    function button(label, path, body) {
      return h('button', { type: 'button', disabled: checking, onclick: () => act(path, body) }, label);
    }
    // The check is the page's own request: under way until it answers, whatever the state says meanwhile. Its
    // failure is the status record's error, shown in the banner.
    async function check() {
      checking = true;
      if (shown) draw(shown);
      try {
        await edge('/update/check', { method: 'POST', background: true, shown: false, life });
      } catch (_) {
        // The banner shows the failure from the status.
      }
      checking = false;
      load();
    }
    async function poll() {
      try {
        const reply = await edge('/update/progress', { background: true, life });
        const p = reply.progress;
        if (p && !p.done) {
          progress.hidden = false;
          progressText.hidden = false;
          if (p.total) {
            progress.max = p.total;
            progress.value = p.downloaded;
            progressText.textContent = size(p.downloaded) + ' of ' + size(p.total);
          } else {
            progress.removeAttribute('value');
            progressText.textContent = size(p.downloaded) + ' so far';
          }
          later(life, poll, PROGRESS_POLL_MS);
          return;
        }
      } catch (e) {
        if (e.left) return;
      }
      progress.hidden = true;
      progressText.hidden = true;
      polling = false;
      load();
    }
    function heading(status) {
      if (checking) return 'Checking for updates…';
      if (status.state === 'idle' && !status.last_check) return 'No update check has run yet.';
      // Only a check fails before any update is known.
      if (status.state === 'failed' && !status.available) return 'The update check failed.';
      return stateText[status.state] || status.state;
    }
    function draw(status) {
      shown = status;
      const u = status.available;
      banner.dataset.state = checking ? 'checking' : status.state === 'idle' && !status.last_check ? 'unchecked' : status.state;
      const unchecked = status.state === 'idle' && !status.last_check && !checking;
      // replaceChildren() writes a null as the text "null": the parts a state lacks are filtered out.
      const parts = [
        h('h3', {}, heading(status)),
        unchecked
          ? h('p', { class: 'muted' }, status.auto_check
            ? 'Velmor Desktop checks by itself a minute after it starts, then every six hours. Check now to know at once.'
            : 'Automatic checks are off. Check now, or turn them on below.')
          : null,
        h('p', { class: 'versions' }, 'This version: ', h('code', {}, status.current_version),
          u ? [' · offered: ', h('code', { class: 'offered' }, u.version)] : null),
        u && u.body ? h('p', { class: 'notes' }, u.body) : null,
        status.error && !checking ? h('p', { class: 'error' }, status.error) : null,
        status.last_check ? h('p', { class: 'last-check muted' }, 'Last checked ' + when(status.last_check) + '.') : null,
        status.updated_from
          ? h('p', { class: 'updated-from' }, 'Updated from ' + status.updated_from + '. ',
            button('OK', '/update/updated-ack'))
          : null,
        h('p', { class: 'actions' },
          h('button', { type: 'button', class: 'check', disabled: checking, onclick: check }, 'Check for updates'),
          status.state === 'available' || (status.state === 'failed' && u)
            ? button(status.state === 'failed' ? 'Retry download' : 'Download', '/update/download') : null,
          status.state === 'downloaded' ? button('Restart to update', '/update/restart') : null,
          status.state === 'available' ? button('Dismiss', '/update/dismiss', { version: u.version }) : null),
        progress,
        progressText,
      ];
      banner.replaceChildren(...parts.filter((part) => part !== null));
      autoCheck.checked = status.auto_check;
      if (status.state === 'downloading' && !polling) {
        polling = true;
        later(life, poll, PROGRESS_POLL_MS);
      }
    }
    // Reads the record again without touching the status line, where a refusal that led here stays readable.
    async function load() {
      try {
        draw(await edge('/update/status', { background: true, life }));
        feed.value = (await edge('/update/feed', { background: true, life })).feed;
      } catch (_) {
        // Shown in the status line.
      }
    }
    autoCheck.addEventListener('change', () => act('/update/auto-check', { enabled: autoCheck.checked }));
    const saveFeed = async () => {
      try {
        feed.value = (await edge('/update/feed', { method: 'PUT', body: { feed: feed.value }, life })).feed;
      } catch (e) {
        if (!e.left) load();
      }
    };
    el.append(
      h('h2', {}, 'Updates'),
      banner,
      h('section', { class: 'card' },
        h('p', {}, h('label', { class: 'check' }, autoCheck, ' Check for updates automatically')),
        h('div', { class: 'field' }, h('label', { for: 'update-feed' }, 'Update feed'),
          h('p', { class: 'inline' }, feed, ' ',
            h('button', { type: 'button', class: 'save-feed', onclick: saveFeed }, 'Save')))),
    );
    load();
  },
};
