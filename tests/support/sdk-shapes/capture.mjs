// Sends one conversation through each official provider SDK to a loopback capture server and prints what
// arrived: {"<case>": {"method", "path", "headers": {lower-case name: value}, "body": parsed JSON}}.
// The provider tests build the same conversation with our clients and compare the request shapes.
import http from 'node:http';
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';

const captured = [];
const server = http.createServer((req, res) => {
  let data = '';
  req.on('data', (chunk) => (data += chunk));
  req.on('end', () => {
    captured.push({ method: req.method, path: req.url, headers: req.headers, body: JSON.parse(data) });
    res.setHeader('content-type', 'application/json');
    if (req.url.endsWith('/chat/completions')) {
      res.end(JSON.stringify({
        id: 'c1', object: 'chat.completion', created: 0, model: 'm',
        choices: [{ index: 0, message: { role: 'assistant', content: 'ok' }, finish_reason: 'stop' }],
      }));
    } else {
      res.end(JSON.stringify({
        id: 'm1', type: 'message', role: 'assistant', model: 'm', content: [{ type: 'text', text: 'ok' }],
        stop_reason: 'end_turn', stop_sequence: null, usage: { input_tokens: 1, output_tokens: 1 },
      }));
    }
  });
});

await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

const IMAGE = 'iVBORw0KGgo=';
const fsList = {
  name: 'fs_list',
  description: 'List a granted folder.',
  schema: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
};

const openai = new OpenAI({ apiKey: 'sk-test', baseURL: `${origin}/v1`, maxRetries: 0 });
await openai.chat.completions.create({
  model: 'gpt-test',
  max_tokens: 16000,
  messages: [
    { role: 'system', content: 'You are a test agent.' },
    { role: 'user', content: 'List the files.' },
    {
      role: 'assistant',
      content: 'Looking.',
      tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'fs_list', arguments: '{"path":"/tmp"}' } }],
    },
    { role: 'tool', tool_call_id: 'call_1', content: '["a.txt"]' },
    { role: 'tool', tool_call_id: 'call_2', content: '{"media_type":"image/png"}' },
    {
      role: 'user',
      content: [
        { type: 'text', text: 'What is on screen?' },
        { type: 'text', text: 'Visual observation returned by tool call call_2:' },
        { type: 'image_url', image_url: { url: `data:image/png;base64,${IMAGE}`, detail: 'auto' } },
      ],
    },
    { role: 'assistant', content: null, tool_calls: [{ id: 'call_3', type: 'function', function: { name: 'fs_list', arguments: '{}' } }] },
  ],
  tools: [{ type: 'function', function: { name: fsList.name, description: fsList.description, parameters: fsList.schema } }],
});

const anthropic = new Anthropic({ apiKey: 'sk-ant-test', baseURL: origin, maxRetries: 0 });
const conversation = [
  { role: 'user', content: [{ type: 'text', text: 'List the files.' }] },
  {
    role: 'assistant',
    content: [
      { type: 'text', text: 'Looking.' },
      { type: 'tool_use', id: 'call_1', name: 'fs_list', input: { path: '/tmp' } },
    ],
  },
  {
    role: 'user',
    content: [
      { type: 'tool_result', tool_use_id: 'call_1', content: '["a.txt"]', is_error: false },
      {
        type: 'tool_result',
        tool_use_id: 'call_2',
        content: [
          { type: 'text', text: '{"media_type":"image/png"}' },
          { type: 'image', source: { type: 'base64', media_type: 'image/png', data: IMAGE } },
        ],
        is_error: false,
      },
      { type: 'text', text: 'What is on screen?' },
    ],
  },
];
await anthropic.beta.messages.create({
  model: 'claude-test',
  max_tokens: 16000,
  system: 'You are a test agent.',
  messages: conversation,
  tools: [
    { name: fsList.name, description: fsList.description, input_schema: fsList.schema },
    { type: 'computer_20251124', name: 'computer', display_width_px: 1280, display_height_px: 720, enable_zoom: true },
  ],
  betas: ['computer-use-2025-11-24'],
});
await anthropic.messages.create({
  model: 'claude-test',
  max_tokens: 1200,
  messages: [{ role: 'user', content: [{ type: 'text', text: 'Summarize.' }] }],
});

server.close();
const names = ['openai', 'anthropic', 'anthropic_plain'];
const out = {};
captured.forEach((c, i) => (out[names[i]] = c));
process.stdout.write(JSON.stringify(out));
