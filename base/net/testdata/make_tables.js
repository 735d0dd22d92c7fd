// Writes the URL tables that url_test.cpp reads: the ASCII serialisation of each URL's origin and the
// application/x-www-form-urlencoded form of each list of pairs, as node's URL and URLSearchParams give them.
// Run it again (node make_tables.js) only when a case is added; the output is committed.
'use strict';
const fs = require('fs');
const path = require('path');

const urls = [
  // The local origin and its neighbours.
  'http://127.0.0.1:4100/', 'http://127.0.0.1:4100/desktop/open?agent=a#f', 'http://127.0.0.1:4101/',
  'http://127.0.0.1/', 'http://127.0.0.1:80/x', 'HTTP://127.0.0.1:04100/', 'http://localhost:4100/',
  'http://user:pw@127.0.0.1:4100/', 'http://[::1]:4100/', 'http://0x7f.1:4100/',
  // Default ports are left out, other ports kept.
  'https://example.org/', 'https://example.org:443/', 'https://example.org:8443/a?b#c', 'http://Example.ORG:8080',
  'ws://h:80/', 'ws://h:81/', 'wss://h:443/', 'wss://h:444/', 'ftp://h:21/', 'ftp://h:2121/',
  'https://bücher.example/', 'https://xn--bcher-kva.example/',
  // Opaque origins.
  'file:///etc/passwd', 'file://host/share', 'data:text/html,<p>x</p>', 'about:blank', 'javascript:alert(1)',
  'velmor://agent/3f2504e0-4f89-41d3-9a0c-0305e82c3301', 'velmor://run?task=x', 'mailto:a@b.c', 'sc://h:1/',
  // blob: takes the origin of its http(s) inner URL only.
  'blob:https://example.org:8443/uuid', 'blob:http://127.0.0.1:4100/x', 'blob:file:///x', 'blob:ws://h/x',
  'blob:not a url',
];

const forms = [
  [],
  [['agent', '3f2504e0-4f89-41d3-9a0c-0305e82c3301']],
  [['task', 'Fix it']],
  [['task', 'a+b&c=d']],
  [['q', '*-._~!\'()']],
  [['', ''], ['', 'v'], ['k', '']],
  [['task', 'line\nbreak\ttab\r']],
  [['task', 'percent % slash / question ? hash #']],
  [['task', 'ünïcødé € 😀']],
  [['ABC xyz 019', '@[]{}|\\^`"<>;:,']],
  [['agent', 'a'], ['request', 'b'], ['task', 'c d']],
];

const origins = urls.map((input) => [input, new URL(input).origin]);
const encoded = forms.map((pairs) => [pairs, new URLSearchParams(pairs).toString()]);
const write = (name, rows) =>
  fs.writeFileSync(path.join(__dirname, name), '[\n' + rows.map((r) => '  ' + JSON.stringify(r)).join(',\n') + '\n]\n');
write('url_origins.json', origins);
write('form_urlencoded.json', encoded);
