// Updates: the banner from the status record (state, versions, notes, error, the version this run came from),
// the actions each state allows, the download's progress every 500 ms while it runs, the automatic-check switch
// and the feed.
import { edge } from '../edge.js';
import { h } from '../ui.js';

const stateText = {
  idle: 'Velmor Desktop is up to date.',
  no_feed: 'The platform server publishes no desktop updates.',
  available: 'An update is available.',
  downloading: 'Downloading the update…',
  downloaded: 'The update is ready. Restart to update.',
  failed: 'The last update step failed.',
};

export default {
  id: 'updates',
  title: 'Updates',
  route: '#/updates',
  capability: 'updates',
  mount(el) {
    const banner = h('section', { class: 'card update-banner', 'aria-live': 'polite' });
    const progress = h('progress', { class: 'update-progress', hidden: true });
    const autoCheck = h('input', { type: 'checkbox', class: 'auto-check' });
    const feed = h('input', { type: 'text', class: 'update-feed', placeholder: 'Platform releases' });
    let timer = null;

    async function act(path, body) {
      try {
        await edge(path, { method: 'POST', body });
      } catch (_) {
        // Shown in the status line.
      }
      load();
    }
    function button(label, path, body) {
      return h('button', { type: 'button', onclick: () => act(path, body) }, label);
    }
    async function poll() {
      try {
        const reply = await edge('/update/progress');
        const p = reply.progress;
        if (p && !p.done) {
          progress.hidden = false;
          if (p.total) {
            progress.max = p.total;
            progress.value = p.downloaded;
          } else {
            progress.removeAttribute('value');
          }
          timer = setTimeout(poll, 500);
          return;
        }
      } catch (_) {
        // Shown in the status line.
      }
      progress.hidden = true;
      timer = null;
      load();
    }
    function draw(status) {
      const u = status.available;
      banner.dataset.state = status.state;
      // replaceChildren() writes a null as the text "null": the parts a state lacks are filtered out.
      const parts = [
        h('h3', {}, stateText[status.state] || status.state),
        h('p', { class: 'versions' }, 'This version: ', h('code', {}, status.current_version),
          u ? [' · offered: ', h('code', { class: 'offered' }, u.version)] : null),
        u && u.body ? h('p', { class: 'notes' }, u.body) : null,
        status.error ? h('p', { class: 'error' }, status.error) : null,
        status.updated_from
          ? h('p', { class: 'updated-from' }, 'Updated from ' + status.updated_from + '. ',
            button('OK', '/update/updated-ack'))
          : null,
        h('p', { class: 'actions' },
          button('Check for updates', '/update/check'),
          status.state === 'available' || (status.state === 'failed' && u)
            ? button(status.state === 'failed' ? 'Retry download' : 'Download', '/update/download') : null,
          status.state === 'downloaded' ? button('Restart to update', '/update/restart') : null,
          status.state === 'available' ? button('Dismiss', '/update/dismiss', { version: u.version }) : null),
        progress,
      ];
      banner.replaceChildren(...parts.filter((part) => part !== null));
      autoCheck.checked = status.auto_check;
      if (status.state === 'downloading' && timer === null) timer = setTimeout(poll, 500);
    }
    async function load() {
      try {
        draw(await edge('/update/status'));
        feed.value = (await edge('/update/feed')).feed;
      } catch (_) {
        // Shown in the status line.
      }
    }
    autoCheck.addEventListener('change', () => act('/update/auto-check', { enabled: autoCheck.checked }));
    const saveFeed = async () => {
      try {
        feed.value = (await edge('/update/feed', { method: 'PUT', body: { feed: feed.value } })).feed;
      } catch (_) {
        load();
      }
    };
    el.append(
      h('h2', {}, 'Updates'),
      banner,
      h('section', { class: 'card' },
        h('label', {}, autoCheck, ' Check for updates automatically'),
        h('p', {}, h('label', {}, 'Update feed ', feed), ' ',
          h('button', { type: 'button', class: 'save-feed', onclick: saveFeed }, 'Save'))),
    );
    load();
  },
};
