// Parses URLs with node's built-in URL class for the URL parser's cross-check.
// Each input line is "i<input hex>" or "i<input hex> b<base hex>" (UTF-8 bytes as hexadecimal, so that any
// control character survives the trip); each output line is "ok <href hex>" or "fail".
'use strict';
const lines = require('fs').readFileSync(0, 'utf8').split('\n');
const hex = (h) => Buffer.from(h.slice(1), 'hex').toString('utf8');
const out = [];
for (const line of lines) {
  if (line === '') continue;
  const [input, base] = line.split(' ');
  try {
    const url = base === undefined ? new URL(hex(input)) : new URL(hex(input), hex(base));
    out.push('ok ' + Buffer.from(url.href, 'utf8').toString('hex'));
  } catch (e) {
    out.push('fail');
  }
}
process.stdout.write(out.join('\n') + '\n');
