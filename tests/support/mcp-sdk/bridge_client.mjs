// Drives the node's MCP bridge with the official MCP client SDK, the way a personal runtime does: the SDK's
// stdio transport starts `velmor-desktop mcp-bridge` with the bridge token in its environment.
//
//   node bridge_client.mjs <velmor-desktop> < plan.json
//
// The plan is a list of bridges: [{"token", "calls": [{"name", "arguments"}]}]. For each bridge it first tries
// a wrong token, then connects with the right one, lists the tools, makes the calls in order, and while still
// connected tries a second client with the same token. It prints, per bridge:
//   {"wrong": {"error", "stderr"}, "tools": [names], "calls": [{"text", "isError"}], "second": {"error", "stderr"}}
// where a call whose result holds images also has "images": [{"mimeType", "data"}], and a refused client is
// reported by the SDK's error and what the bridge client wrote to standard error.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const exe = process.argv[2];
const plan = JSON.parse(await new Promise((resolve) => {
  let data = '';
  process.stdin.on('data', (chunk) => (data += chunk));
  process.stdin.on('end', () => resolve(data));
}));

// The node's folders stay inside the test's own.
const passed = {};
for (const name of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_RUNTIME_DIR']) {
  if (process.env[name]) passed[name] = process.env[name];
}

async function open(token) {
  const transport = new StdioClientTransport({
    command: exe,
    args: ['mcp-bridge'],
    env: { ...passed, VELMOR_MCP_BRIDGE_TOKEN: token },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => (stderr += chunk));
  const client = new Client({ name: 'velmor-bridge-test', version: '1.0.0' });
  try {
    await client.connect(transport);
    return { client };
  } catch (error) {
    await transport.close().catch(() => {});
    // The child's last words may still be on their way.
    await new Promise((resolve) => setTimeout(resolve, 100));
    return { refused: { error: String(error?.message ?? error), stderr: stderr.trim() } };
  }
}

const report = [];
const open_clients = [];
for (const bridge of plan) {
  const entry = {};
  const wrong = await open(bridge.token.split('').reverse().join(''));
  entry.wrong = wrong.refused ?? 'connected';
  if (wrong.client) open_clients.push(wrong.client);

  const { client, refused } = await open(bridge.token);
  if (!client) {
    entry.refused = refused;
    report.push(entry);
    continue;
  }
  open_clients.push(client);
  entry.server = client.getServerVersion();
  entry.tools = (await client.listTools()).tools.map((t) => t.name);
  entry.calls = [];
  for (const call of bridge.calls) {
    const result = await client.callTool({ name: call.name, arguments: call.arguments });
    const reported = { text: result.content.map((c) => c.text ?? '').join(''), isError: result.isError === true };
    const images = result.content.filter((c) => c.type === 'image').map((c) => ({ mimeType: c.mimeType, data: c.data }));
    if (images.length > 0) reported.images = images;
    entry.calls.push(reported);
  }
  const second = await open(bridge.token);
  entry.second = second.refused ?? 'connected';
  if (second.client) open_clients.push(second.client);
  report.push(entry);
}
await Promise.all(open_clients.map((c) => c.close()));
process.stdout.write(JSON.stringify(report));
