// Websockets through the desktop's loopback server, with ws in the browser's place: it sends the boot cookie and
// an Origin of its own, as a page of the shell would.
//
//   node ws_check.js <shell origin> <boot token> <echo path> <held path> <refused path>
// Prints one JSON line per observation, in order: {"opened":"held"} as soon as the held socket is open (the
// caller then lets the platform answer its handshake), then {"done":{...}} with everything seen.
'use strict';
const WebSocket = require('ws');

// A socket and everything it has received so far: messages in order, then the close code.
function open(shell, boot, path) {
  const ws = new WebSocket(shell.replace(/^http/, 'ws') + path, {
    headers: { Cookie: 'edge=' + boot },
    origin: shell,
    perMessageDeflate: false,
  });
  const t = { ws, messages: [], code: null, wake: () => {} };
  t.opened = new Promise((resolve) => {
    ws.once('open', () => resolve(true));
    ws.once('close', () => resolve(false));
  });
  ws.on('error', () => {});
  ws.on('message', (data, isBinary) => { t.messages.push({ data: Buffer.from(data), isBinary }); t.wake(); });
  ws.on('close', (code) => { t.code = code; t.wake(); });
  return t;
}

// The next message, or the close code when the socket ended first.
async function next(t) {
  while (!t.messages.length && t.code === null) await new Promise((resolve) => { t.wake = resolve; });
  return t.messages.length ? t.messages.shift() : { closed: t.code };
}

async function closed(t) {
  while (t.code === null) await new Promise((resolve) => { t.wake = resolve; });
  return t.code;
}

function send(t, data) {
  if (t.ws.readyState === WebSocket.OPEN) t.ws.send(data);
}

async function main() {
  const [shell, boot, echoPath, heldPath, refusedPath] = process.argv.slice(2);
  const out = {};

  // Echo of a text with non-ASCII characters and of a binary message.
  const echo = open(shell, boot, echoPath);
  out.echoOpened = await echo.opened;
  send(echo, 'h\u00e9llo');
  const text = await next(echo);
  out.text = text.data ? [text.data.toString('utf8'), text.isBinary] : text;
  send(echo, Buffer.from([0, 1, 255]));
  const binary = await next(echo);
  out.binary = binary.data ? [[...binary.data], binary.isBinary] : binary;
  echo.ws.close();
  await closed(echo);

  // The browser's socket is open while the platform has not answered yet; what it sends meanwhile goes on.
  const held = open(shell, boot, heldPath);
  out.heldOpened = await held.opened;
  send(held, 'early');
  console.log(JSON.stringify({ opened: 'held' }));
  const early = await next(held);
  out.early = early.data ? early.data.toString('utf8') : early;
  held.ws.close();
  await closed(held);

  // The platform refuses: the socket that was already open ends without a close frame.
  const refused = open(shell, boot, refusedPath);
  out.refusedOpened = await refused.opened;
  out.refusedCode = await closed(refused);

  console.log(JSON.stringify({ done: out }));
}

main().catch((e) => {
  console.log(JSON.stringify({ done: { error: String(e && e.stack || e) } }));
  process.exitCode = 1;
});
