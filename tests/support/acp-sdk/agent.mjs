// A scripted ACP agent on the official SDK's agent side, put on PATH as `grok` or `kimi` by the driver tests.
//
//   node agent.mjs <scenario.json> [tool arguments...]
//
// With "--version" it prints the scenario's version; with "login" it prints a sign-in address and code and waits;
// otherwise it speaks ACP on its standard streams. Every request and notification it receives is appended to the
// scenario's "log" file (one JSON object a line: method, params), together with the arguments, the working
// folder and selected environment variables it was started with.
//
// Scenario keys: version, versionOnStderr, log, initialize (the reply), newSession ("ok", "auth" for an
// authentication failure until "authenticate", "quota", "hang"), sessionId, prompt (a list of steps run by
// "session/prompt": update, permission, read, write, call (any method), exit (with that status),
// waitForCancel; then "stopReason" and "usage" of the reply).
import { readFileSync, appendFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const [scenarioPath, ...args] = process.argv.slice(2);
const scenario = JSON.parse(readFileSync(scenarioPath, "utf8"));
const log = (entry) => {
  if (scenario.log) appendFileSync(scenario.log, JSON.stringify(entry) + "\n");
};

if (args.includes("--version")) {
  (scenario.versionOnStderr ? process.stderr : process.stdout).write(`${scenario.version ?? "0.0.0"}\n`);
  process.exit(0);
}
if (args[0] === "login") {
  log({ method: "login", params: args });
  process.stdout.write("Sign in with your browser:\n");
  if (scenario.loginUrl) process.stdout.write(`  open (${scenario.loginUrl}) and enter "${scenario.loginCode}"\n`);
  setInterval(() => {}, 1000);  // waits for the user, like the real tools
  process.stdin.on("end", () => process.exit(0));
  process.stdin.resume();
} else if (args[0] === "logout") {
  log({ method: "logout", params: args });
  process.exit(0);
} else {
  serve();
}

function serve() {
  const env = {};
  for (const name of ["GROK_HOME", "GROK_AUTO_UPDATE", "KIMI_CODE_HOME", "KIMI_MODEL_NAME", "VELMOR_LEAK_CHECK"]) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  log({ method: "(started)", params: { args, cwd: process.cwd(), env } });
  let signedIn = scenario.newSession !== "auth";
  let sessions = 0;
  const app = acp.agent({ name: "scripted" });
  app.onRequest(acp.methods.agent.initialize, ({ params }) => {
    log({ method: "initialize", params });
    return scenario.initialize ?? { protocolVersion: 1 };
  });
  app.onRequest(acp.methods.agent.authenticate, ({ params }) => {
    log({ method: "authenticate", params });
    signedIn = true;
    return {};
  });
  app.onRequest(acp.methods.agent.session.new, async ({ params }) => {
    log({ method: "session/new", params });
    if (scenario.newSession === "hang") await new Promise(() => {});
    if (scenario.newSession === "quota") throw new acp.RequestError(-32000, "quota exhausted for this plan");
    if (!signedIn) throw acp.RequestError.authRequired();
    sessions += 1;
    return { sessionId: `${scenario.sessionId ?? "sess"}-${sessions}` };
  });
  app.onRequest(acp.methods.agent.session.load, ({ params }) => {
    log({ method: "session/load", params });
    return {};
  });
  app.onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    log({ method: "session/cancel", params });
    cancelled = true;
    if (wakeCancel) wakeCancel();
  });
  let cancelled = false;
  let wakeCancel = null;
  app.onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    log({ method: "session/prompt", params });
    cancelled = false;
    const sessionId = params.sessionId;
    const answers = [];
    for (const step of scenario.prompt?.steps ?? []) {
      if (step.update) {
        await client.notify(acp.methods.client.session.update, { sessionId, update: step.update });
      } else if (step.permission) {
        answers.push(await client.request(acp.methods.client.session.requestPermission, { sessionId, ...step.permission }));
      } else if (step.read) {
        answers.push(await client.request(acp.methods.client.fs.readTextFile, { sessionId, ...step.read }).catch((e) => ({ error: { code: e.code, message: e.message } })));
      } else if (step.write) {
        answers.push(await client.request(acp.methods.client.fs.writeTextFile, { sessionId, ...step.write }).catch((e) => ({ error: { code: e.code, message: e.message } })));
      } else if (step.call) {
        answers.push(await client.request(step.call.method, { sessionId, ...step.call.params }).catch((e) => ({ error: { code: e.code, message: e.message } })));
      } else if (step.exit !== undefined) {
        process.exit(step.exit);
      } else if (step.waitForCancel) {
        if (!cancelled) await new Promise((resolve) => { wakeCancel = resolve; });
        return { stopReason: "cancelled" };
      }
    }
    log({ method: "(answers)", params: answers });
    const reply = { stopReason: scenario.prompt?.stopReason ?? "end_turn" };
    if (scenario.prompt?.usage) reply.usage = scenario.prompt.usage;
    return reply;
  });
  const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
  const connection = app.connect(stream);
  connection.closed.then(() => process.exit(0));
}
