// The ACP driver against real peers: a scripted agent built on the official ACP SDK's agent side
// (tests/support/acp-sdk/agent.mjs, put on PATH as `grok` or `kimi`) and an independent agent, codex-acp,
// started as its native binary. Both are installed by the test command's sdk step; without npm they are skipped.
#include "edge-core/runtime_drivers/acp/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/rt/select.hpp"
#include "edge-core/runtime_drivers/acp/session.hpp"
#include "edge-core/bridges/cloud_tool_executor.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/tool_context.hpp"
#include "tests/support/virtual_time.hpp"

namespace edge::personal_runtimes::acp {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace rt = base::rt;
using namespace std::chrono_literals;

const fs::path kSdk = fs::path(VELMOR_SOURCE_DIR) / "tests/support/acp-sdk";
const fs::path kCodexAcp = kSdk / "node_modules/@zed-industries/codex-acp-linux-x64/bin/codex-acp";

// Looks for the SDK's own manifest instead of the node_modules folder, which may exist without
// this package.
bool sdk_installed() { return fs::exists(kSdk / "node_modules/@agentclientprotocol/sdk/package.json"); }
// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave just the helper and the test would run on.
#define REQUIRE_SDK()                                                                                     \
  if (!sdk_installed()) GTEST_SKIP() << "the ACP SDK is not installed: tests/steps/15-sdk-shapes.sh could " \
                                        "not reach npm"

// A file that does not exist reads as an empty string. Tests rely on this: if no agent ever
// started there is no log, and received() then returns an empty list instead of failing.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An absolute path is preferred because one test cuts PATH down to the fixture's bin folder, where
// a bare "node" would not be found by the script.
std::string node_path() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    if (fs::exists(fs::path(dir) / "node")) return (fs::path(dir) / "node").string();
  }
  return "node";
}

// A fixture with a governed delegated task in "ws", runtime homes, and a bin folder that leads PATH.
struct Peer {
  // Must stay the first member: the paths below are initialised from f.dir in declaration order,
  // and destruction in reverse order keeps the folder until the others are gone.
  test_support::ToolContextFixture f;
  fs::path bin = f.dir / "bin";
  fs::path homes = f.dir / "homes";
  fs::path ws = f.dir / "ws";
  fs::path log = f.dir / "agent.log";
  // Taken by the member initialiser, before the constructor body changes PATH; an unset PATH is
  // stored as an empty string because a std::string cannot be built from null.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::shared_ptr<GovernanceContext> governance = std::make_shared<GovernanceContext>();

  // Changes PATH for the whole process, so tests with a Peer must not run in parallel threads. The
  // old folders stay behind the fixture's bin folder, which lets real tools such as git be found
  // unless a test removes them.
  Peer() {
    fs::create_directories(bin);
    fs::create_directories(ws);
    std::ofstream(ws / "readme.txt") << "hello from the workspace";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    auto& g = *governance;
    g.grants = f.validated({.folders = {{ws, true, true}}});
    g.task_id = "task-acp";
    g.actor = audit::Actor::agent(*base::text::Uuid::parse("0a000000-0000-4000-8000-000000000002"));
    g.denylist = f.context.denylist;
    g.audit = f.context.audit;
    g.activity = f.context.activity;
    // Each Peer has its own control plane state, so a test can switch it offline without touching
    // another case.
    g.control_plane = std::make_shared<ControlPlaneState>();
    g.connection_id = *base::text::Uuid::parse("0c000000-0000-4000-8000-000000000003");
    g.writable = true;
    g.workspace = ws;
  }
  // Restores what this Peer saw at its start. Two Peers in one scope are destroyed in reverse
  // order, so the outer one puts back the original PATH last.
  ~Peer() { ::setenv("PATH", old_path.c_str(), 1); }

  // Puts the scripted agent on PATH under `tool`'s name, playing `scenario` (a JSON object; "log" is added).
  void agent(std::string_view tool, std::string scenario) {
    auto value = json::parse(scenario);
    // A failed assertion here leaves agent() but not the calling test, which then goes on without
    // a script for the tool.
    ASSERT_TRUE(value && value->is_object()) << scenario;
    value->as_object().insert_or_assign("log", log.string());
    std::ofstream(f.dir / "scenario.json") << json::to_string(*value);
    // The script passes "$@" on, so the agent sees the very arguments the driver chose, and exec
    // puts node in the shell's place, leaving no shell between the driver and the agent.
    script(tool, "exec " + node_path() + " " + (kSdk / "agent.mjs").string() + " " + (f.dir / "scenario.json").string() +
                     " \"$@\"\n");
  }
  void script(std::string_view tool, std::string body) {
    // Truncates an existing script, so a test can replace the tool's behaviour halfway. The owner
    // permissions include execute, without which the tool would not count as a program on PATH.
    const fs::path path = bin / tool;
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }

  // Copies the writable flag at the time of the call but shares the governance object, so a test
  // must set governance->writable before it asks for a spec.
  SessionSpec spec(std::optional<std::string> instructions = std::nullopt) const {
    SessionSpec s;
    s.session_key = "task-acp";
    s.agent_id = "coder";
    s.workspace = ws;
    s.workspace_writable = governance->writable;
    s.governance = governance;
    s.instructions = std::move(instructions);
    return s;
  }

  // What the agent received, as "method params" lines.
  std::vector<json::Value> received(std::string_view method) const {
    std::vector<json::Value> out;
    // Reads the whole log anew on each call, so it can be used while the agent is still running.
    // Lines that do not parse are passed over; a line that parses is expected to have a method,
    // and a matching one its params.
    std::istringstream in(read(log));
    for (std::string line; std::getline(in, line);) {
      auto entry = json::parse(line);
      if (entry && entry->find("method")->as_string() == method) out.push_back(*entry->find("params"));
    }
    return out;
  }
  // One line for each record as "action outcome target", with the rule appended when the record
  // has one, for example "provider_fs_read denied /etc/hostname no_grant:read".
  std::vector<std::string> audit() const {
    std::vector<std::string> out;
    for (const auto& r : f.records()) {
      const auto* rule = r.event.detail.find("rule");
      out.push_back(r.event.action + " " + r.event.outcome + " " + r.event.target +
                    (rule && rule->is_string() ? " " + rule->as_string() : ""));
    }
    return out;
  }
};

// Collects the session's events until `until` arrives (or 10 s pass).
rt::Task<std::vector<std::string>> events_until(rt::BroadcastReceiver<NormalizedProviderEvent>& rx,
                                                std::string_view until) {
  // The receiver keeps its position, so a second call goes on after the event that ended the
  // first. The limit of 10 s applies to each event, not to the whole wait, and on a timeout the
  // events so far are returned, so that the caller's comparison fails instead of hanging.
  std::vector<std::string> out;
  for (;;) {
    auto next = co_await rt::timeout(10s, rx.recv());
    // Two layers: the outer result is empty on a timeout, the inner one when the receiver has
    // nothing more to give.
    if (!next || !*next) break;
    out.push_back(json::to_string((*next)->to_value()));
    if ((*next)->name() == until) break;
  }
  co_return out;
}

// Walks one grok session through a refused session/new, a sign-in, a turn with nine scripted steps
// and the close, then compares the three records of it: the events the subscriber saw, the answers
// the agent got and the audit trail.
TEST(AcpDriverSdk, GrokTurnEndToEnd) {
  REQUIRE_SDK();
  Peer p;
  p.agent("grok", R"({"initialize":{"protocolVersion":1,"authMethods":[{"id":"first","name":"First"}],
      "_meta":{"defaultAuthMethodId":"device"}},
    "newSession":"auth","sessionId":"g",
    "prompt":{"steps":[
      {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Reading."}}},
      {"update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read readme","kind":"read",
                 "locations":[{"path":")" + (p.ws / "readme.txt").string() + R"("}]}},
      {"permission":{"toolCall":{"toolCallId":"t1","title":"Read readme","kind":"read",
                                  "locations":[{"path":")" + (p.ws / "readme.txt").string() + R"("}]},
                     "options":[{"optionId":"yes","name":"Yes","kind":"allow_once"},
                                {"optionId":"no","name":"No","kind":"reject_once"}]}},
      {"read":{"path":")" + (p.ws / "readme.txt").string() + R"(","line":2,"limit":1}},
      {"read":{"path":"/etc/hostname"}},
      {"write":{"path":")" + (p.ws / "out.txt").string() + R"(","content":"written"}},
      {"permission":{"toolCall":{"title":"mcp__velmor__web_search"},"options":[{"optionId":"ok","kind":"allow_once"}]}},
      {"call":{"method":"terminal/create","params":{"command":"ls"}}},
      {"permission":{"toolCall":{"title":"delete_all_web_search","locations":[{"path":"/etc/passwd"}]},
                     "options":[{"optionId":"ok","kind":"allow_once"},{"optionId":"deny","kind":"reject_once"}]}}
    ],"stopReason":"end_turn","usage":{"inputTokens":12}}})");
  // Only the definitions matter here: they make "web_search" a known cloud tool, so that the
  // permission request titled mcp__velmor__web_search is granted. The turn never needs a result
  // from call().
  class Tools final : public bridges::CloudToolExecutor {
   public:
    std::vector<bridges::CloudToolDefinition> definitions() const override {
      return {{"web_search", "", json::Object{}}};
    }
    rt::Task<std::expected<bridges::CloudToolResult, ProviderFailure>> call(bridges::CloudToolCall) override {
      co_return bridges::CloudToolResult{};
    }
  };
  AcpDriver driver(store::RuntimeHomes(p.homes), PersonalProvider::grok, "9.9.9");
  auto spec = p.spec("You are terse.");
  spec.cloud_tools = std::make_shared<Tools>();

  // The body is a coroutine, where a plain return is not allowed, so gtest's ASSERT macros cannot
  // stand in it and the CO_ASSERT ones are used.
  ASSERT_TRUE(p.f.runtime.block_on([&]() -> rt::Task<void> {
    auto started = co_await driver.start_session(std::move(spec));
    CO_ASSERT_TRUE(started);
    auto session = *started;
    EXPECT_EQ(session->provider_session_id(), "g-1");
    // Subscribed before the turn starts, so that turn_started is not missed; the events are read
    // after the turn has ended.
    auto rx = session->subscribe();
    TurnInput input{"Summarise the readme", {}};
    auto turn = co_await session->run_turn(std::move(input));
    CO_ASSERT_TRUE(turn);
    // The scenario reports just inputTokens, so the missing output count is taken as 0.
    EXPECT_EQ(*turn, (TurnOutcome{TurnStatus::completed, TokenUsage{12, 0}}));
    auto events = co_await events_until(rx, "turn_completed");
    // Reads and permission answers add no events of their own: the five entries are the start, the
    // text, the announced tool call, the write and the end. The 7 bytes are the length of
    // "written".
    const std::vector<std::string> want = {
        R"({"event":"turn_started"})",
        R"({"event":"assistant_text_delta","text":"Reading."})",
        R"({"args_summary":")" + (p.ws / "readme.txt").string() +
            R"(","event":"tool_call_requested","id":"t1","risk":"read","tool":"Read readme"})",
        R"({"event":"file_diff_updated","files":[")" + (p.ws / "out.txt").string() +
            R"("],"patch_or_reference":"7 bytes written"})",
        R"({"event":"turn_completed","status":"completed","usage":{"input_tokens":12,"output_tokens":0}})",
    };
    EXPECT_EQ(events, want);
    co_await session->close();
    auto exited = co_await events_until(rx, "runtime_exited");
    EXPECT_EQ(exited, std::vector<std::string>{R"({"event":"runtime_exited","exit_code":null,"expected":true})"});
  }));

  auto started = p.received("(started)");
  ASSERT_EQ(started.size(), 1u);
  // The sandbox flag and its writable value come before the descriptor's launch arguments, since
  // the spec's workspace is writable.
  EXPECT_EQ(json::to_string(*started[0].find("args")),
            R"(["--sandbox","workspace","--no-auto-update","agent","--no-leader","stdio"])");
  // Compared with the canonical path because a temporary folder may lie behind a symbolic link,
  // and the runtime is started in the resolved folder.
  EXPECT_EQ(started[0].find("cwd")->as_string(), fs::canonical(p.ws).string());
  EXPECT_EQ(json::to_string(*started[0].find("env")),
            R"({"GROK_AUTO_UPDATE":"0","GROK_HOME":")" + (p.homes / "grok/home").string() + R"("})");
  auto init = p.received("initialize");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(json::to_string(*init[0].find("clientInfo")),
            R"({"name":"velmor_desktop","title":"Velmor Desktop","version":"9.9.9"})");
  // One sign-in retry with the default auth method; the instructions travel as a "_meta" key.
  EXPECT_EQ(json::to_string(p.received("authenticate").at(0)), R"({"methodId":"device"})");
  // The first session/new is refused for lack of a sign-in and the second follows the authenticate
  // call, so the one that opened the session is news[1]. The method "device" comes from the
  // default in "_meta", although the listed method is "first".
  auto news = p.received("session/new");
  ASSERT_EQ(news.size(), 2u);
  EXPECT_EQ(json::to_string(*news[1].find("_meta")), R"({"systemPromptOverride":"You are terse."})");
  EXPECT_EQ(json::to_string(*news[1].find("mcpServers")), "[]");
  EXPECT_FALSE(fs::exists(p.ws / ".kimi-code"));

  auto answers = p.received("(answers)");
  ASSERT_EQ(answers.size(), 1u);
  // Nine steps give seven answers, because the two updates are notifications. The order is that of
  // the scenario: permission, read, read, write, permission, terminal, permission.
  const auto& a = answers[0].as_array();
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(json::to_string(a[0]), R"({"outcome":{"optionId":"yes","outcome":"selected"}})");
  EXPECT_EQ(json::to_string(a[1]), R"({"content":"hello from the workspace"})");  // line and limit ignored
  EXPECT_EQ(json::to_string(a[2]),
            R"({"error":{"code":-32000,"message":"denied by Velmor policy (no_grant:read): /etc/hostname"}})");
  EXPECT_EQ(json::to_string(a[3]), "{}");
  EXPECT_EQ(json::to_string(a[4]), R"({"outcome":{"optionId":"ok","outcome":"selected"}})");
  // No terminal was announced, so none is offered.
  EXPECT_EQ(json::to_string(a[5]),
            R"({"error":{"code":-32601,"message":"terminal/create is not available in Velmor"}})");
  // A title that merely ends in a cloud tool's name goes to governance, which refuses the path.
  EXPECT_EQ(json::to_string(a[6]), R"({"outcome":{"optionId":"deny","outcome":"selected"}})");
  EXPECT_EQ(read(p.ws / "out.txt"), "written");
  const std::string ws = fs::canonical(p.ws).string();
  // A permission request is recorded with the path as the agent wrote it, while file access is
  // recorded with the canonical path. The refused terminal call leaves no record, so seven answers
  // stand against six records.
  EXPECT_EQ(p.audit(), (std::vector<std::string>{
                           "provider_action allowed " + (p.ws / "readme.txt").string(),
                           "provider_fs_read allowed " + ws + "/readme.txt",
                           "provider_fs_read denied /etc/hostname no_grant:read",
                           "provider_fs_write allowed " + ws + "/out.txt",
                           "provider_action allowed mcp__velmor__web_search",
                           "provider_action denied /etc/passwd no_grant:write",
                       }));
}

// Runs one read and one write in a single turn for each case and compares both answers and the
// audit lines. A denial is an error answer to that request, not the end of the turn, so the write
// is still attempted after a refused read.
TEST(AcpDriverSdk, FileRequestsUnderGovernance) {
  REQUIRE_SDK();
  struct Case {
    const char* name;
    bool writable = true;
    bool offline = false;
    std::string read_path;   // "{ws}" and "{home}" filled in
    std::string write_path;
    std::string read_answer;
    std::string write_answer;
    std::vector<std::string> audit;
  };
  // Reads and writes get the same answer while the control plane is offline, and the empty audit
  // list of that case shows that such a refusal is not recorded as a policy decision.
  const std::string offline =
      R"({"error":{"code":-32000,"message":"the Velmor control plane is offline; new tool actions are paused"}})";
  // In the read-only case the missing file shows the order of work: the read is allowed and
  // audited first, and the system's error comes afterwards. Only the write is refused there, by
  // read_only_sandbox and not by a missing grant.
  const Case cases[] = {
      {.name = "allowed",
       .read_path = "{ws}/readme.txt",
       .write_path = "{ws}/new.txt",
       .read_answer = R"({"content":"hello from the workspace"})",
       .write_answer = "{}",
       .audit = {"provider_fs_read allowed {ws}/readme.txt", "provider_fs_write allowed {ws}/new.txt"}},
      {.name = "denylisted",
       .read_path = "{home}/.ssh/id_ed25519",
       .write_path = "{home}/.ssh/authorized_keys",
       .read_answer = R"({"error":{"code":-32000,"message":"denied by Velmor policy (denylist:{home}/.ssh): {home}/.ssh/id_ed25519"}})",
       .write_answer = R"({"error":{"code":-32000,"message":"denied by Velmor policy (denylist:{home}/.ssh): {home}/.ssh/authorized_keys"}})",
       .audit = {"provider_fs_read denied {home}/.ssh/id_ed25519 denylist:{home}/.ssh",
                 "provider_fs_write denied {home}/.ssh/authorized_keys denylist:{home}/.ssh"}},
      {.name = "read-only workspace",
       .writable = false,
       .read_path = "{ws}/missing.txt",
       .write_path = "{ws}/new.txt",
       .read_answer = R"({"error":{"code":-32000,"message":"{ws}/missing.txt: No such file or directory"}})",
       .write_answer = R"({"error":{"code":-32000,"message":"denied by Velmor policy (read_only_sandbox): {ws}/new.txt"}})",
       .audit = {"provider_fs_read allowed {ws}/missing.txt", "provider_fs_write denied {ws}/new.txt read_only_sandbox"}},
      {.name = "offline",
       .offline = true,
       .read_path = "{ws}/readme.txt",
       .write_path = "{ws}/new.txt",
       .read_answer = offline,
       .write_answer = offline,
       .audit = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p;
    const std::string ws = fs::canonical(p.ws).string(), home = p.f.home().string();
    // Replaces every occurrence and searches from the start each time, which ends because neither
    // path contains its own placeholder. A text such as the denylist message holds {home} twice
    // and gets both filled in.
    auto fill = [&](std::string text) {
      for (const auto& [key, value] : {std::pair{std::string("{ws}"), ws}, std::pair{std::string("{home}"), home}}) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
      }
      return text;
    };
    // Set before p.spec() is called below, because the spec takes its own copy of this flag.
    p.governance->writable = c.writable;
    p.governance->control_plane->online = !c.offline;
    p.agent("kimi", R"({"prompt":{"steps":[{"read":{"path":")" + fill(c.read_path) + R"("}},
                        {"write":{"path":")" + fill(c.write_path) + R"(","content":"x"}}]}})");
    AcpDriver driver(store::RuntimeHomes(p.homes), PersonalProvider::kimi, "1");
    ASSERT_TRUE(p.f.runtime.block_on([&]() -> rt::Task<void> {
      auto session = co_await driver.start_session(p.spec());
      CO_ASSERT_TRUE(session);
      TurnInput input{"go", {}};
      auto turn = co_await (*session)->run_turn(std::move(input));
      CO_ASSERT_TRUE(turn);
      co_await (*session)->close();
    }));
    auto answers = p.received("(answers)");
    ASSERT_EQ(answers.size(), 1u);
    // Answer 0 belongs to the read and answer 1 to the write, in the order of the scripted steps.
    EXPECT_EQ(json::to_string(answers[0].as_array().at(0)), fill(c.read_answer));
    EXPECT_EQ(json::to_string(answers[0].as_array().at(1)), fill(c.write_answer));
    std::vector<std::string> want;
    for (const auto& line : c.audit) want.push_back(fill(line));
    EXPECT_EQ(p.audit(), want);
  }
}

// Follows the generated instructions file through four stages in one workspace: written for the
// first session, held while that is open, rewritten for the second, and removed for a session
// without instructions. In between it checks the image refusal and an interrupted turn on the
// first session.
TEST(AcpDriverSdk, KimiSessionsAndTheirInstructionsFile) {
  REQUIRE_SDK();
  Peer p;
  // The image capability is announced as false for the refusal below, and waitForCancel keeps the
  // prompt open until the interrupt arrives.
  p.agent("kimi", R"({"initialize":{"protocolVersion":1,"agentCapabilities":{"promptCapabilities":{"image":false}}},
                      "prompt":{"steps":[{"waitForCancel":true}]}})");
  AcpDriver driver(store::RuntimeHomes(p.homes), PersonalProvider::kimi, "1");
  const fs::path file = fs::canonical(p.ws) / ".kimi-code/AGENTS.md";
  ASSERT_TRUE(p.f.runtime.block_on([&]() -> rt::Task<void> {
    auto first = co_await driver.start_session(p.spec("Plan first."));
    CO_ASSERT_TRUE(first);
    // Only the end of the file is compared, so text that the driver puts before the instructions
    // does not matter; a blank line must separate the two.
    EXPECT_TRUE(read(file).ends_with("\n\nPlan first.\n"));
    // No "_meta" for a runtime that reads its instructions from the workspace.
    EXPECT_EQ(p.received("session/new").at(0).find("_meta"), nullptr);

    // Images go nowhere on a runtime without image prompts.
    auto rx = (*first)->subscribe();
    RuntimeToolImage image;
    image.mime_type = "image/png";
    image.data = "iVBORw0KGgo=";
    TurnInput with_image{"look", {image}};
    auto refused = co_await (*first)->run_turn(std::move(with_image));
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().message,
              "This connected provider does not accept image inputs. Choose an image-capable subscription.");

    // An interrupted turn ends when the runtime answers "cancelled".
    TurnInput waiting_input{"wait", {}};
    // Spawned as a task of its own, because the turn cannot finish until interrupt() is called
    // from this coroutine.
    auto turn = rt::spawn((*first)->run_turn(std::move(waiting_input)));
    // Gives the prompt time to reach the agent, so that the interrupt meets a turn that is really
    // under way.
    co_await rt::sleep(200ms);
    auto interrupted = co_await (*first)->interrupt();
    EXPECT_TRUE(interrupted);
    auto ended = co_await turn.join();
    // The outer result tells whether the task was joined, the inner one whether the turn itself
    // succeeded. A cancelled turn is a success with the status cancelled, not a failure.
    CO_ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->status, TurnStatus::cancelled);
    auto events = co_await events_until(rx, "turn_completed");
    CO_ASSERT_TRUE(!events.empty());
    EXPECT_EQ(events.front(), R"({"event":"turn_started"})");  // the refused turn sent nothing
    EXPECT_EQ(events.back(), R"({"event":"turn_completed","status":"cancelled"})");

    // Other instructions wait for the folder until the first session closes.
    auto second = rt::spawn(driver.start_session(p.spec("Act now.")));
    co_await rt::sleep(200ms);
    // Both sessions want the same file with different text, so the second start has to stay
    // pending here; finishing now would mean that it had replaced the instructions of a running
    // session.
    EXPECT_FALSE(second.is_finished());
    co_await (*first)->close();
    co_await (*first)->close();  // twice: the claim goes once
    auto opened = co_await second.join();
    CO_ASSERT_TRUE(opened && *opened);
    EXPECT_TRUE(read(file).ends_with("\n\nAct now.\n"));
    co_await (**opened)->close();

    // A session without instructions removes the generated file.
    auto plain = co_await driver.start_session(p.spec());
    CO_ASSERT_TRUE(plain);
    EXPECT_FALSE(fs::exists(file));
    co_await (*plain)->close();
  }));
  // Collects only the records of the instructions file. Two are expected for three sessions,
  // because the session without instructions removes the file and adds no record of this action.
  std::vector<std::string> writes;
  for (const auto& r : p.f.records()) {
    if (r.event.action == "personal_system_prompt_write") {
      writes.push_back(r.event.outcome + " " + r.event.target + " " + json::to_string(r.event.detail));
    }
  }
  const std::string detail =
      R"({"connection_id":"0c000000-0000-4000-8000-000000000003","provider":"kimi","sandbox":"workspace","task_id":"task-acp"})";
  EXPECT_EQ(writes, (std::vector<std::string>{"allowed " + file.string() + " " + detail,
                                              "allowed " + file.string() + " " + detail}));
}

// Breaks the audit log before the session starts, then checks three things: the session opens, the
// file is written and still there after the close, and the failure shows up exactly once in the
// activity list.
TEST(AcpDriverSdk, AFailedAuditOfTheInstructionsFileDoesNotStopTheSession) {
  REQUIRE_SDK();
  Peer p;
  p.agent("kimi", R"({})");
  p.f.break_audit();
  AcpDriver driver(store::RuntimeHomes(p.homes), PersonalProvider::kimi, "1");
  ASSERT_TRUE(p.f.runtime.block_on([&]() -> rt::Task<void> {
    auto session = co_await driver.start_session(p.spec("Plan first."));
    CO_ASSERT_TRUE(session);
    co_await (*session)->close();
  }));
  EXPECT_TRUE(fs::exists(fs::canonical(p.ws) / ".kimi-code/AGENTS.md"));
  std::vector<std::string> errors;
  // Other kinds of activity may be in the list as well, so the errors are picked out before they
  // are counted.
  for (const auto& e : p.f.context.activity->recent(10)) {
    if (e.kind.type == activity::ActivityKind::Type::error) errors.push_back(e.text);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("audit write failed: ")) << errors[0];
}

// Covers two starts that must fail: a resume on an agent that does not announce session/load, and
// a start cancelled while it waits for the instructions file of another session.
TEST(AcpDriverSdk, ResumeNeedsLoadSessionAndCancelledWaitsFail) {
  REQUIRE_SDK();
  Peer p;
  p.agent("kimi", R"({})");
  AcpDriver driver(store::RuntimeHomes(p.homes), PersonalProvider::kimi, "1");
  ASSERT_TRUE(p.f.runtime.block_on([&]() -> rt::Task<void> {
    auto resumed = co_await driver.resume_session("old", p.spec());
    CO_ASSERT_TRUE(!resumed);
    EXPECT_EQ(resumed.error().code, ProviderErrorCode::unsupported_capability);
    EXPECT_EQ(resumed.error().message, "session/load is not supported by this provider runtime");

    auto holder = co_await driver.start_session(p.spec("one"));
    CO_ASSERT_TRUE(holder);
    auto cancelled_spec = p.spec("two");
    // A copy of the governance context with a token of its own, so that the cancel below ends the
    // waiting start and leaves the holder's session alone.
    auto own = std::make_shared<GovernanceContext>(*p.governance);
    own->cancel = rt::CancellationToken();
    cancelled_spec.governance = own;
    auto waiting = rt::spawn(driver.start_session(std::move(cancelled_spec)));
    // Lets the second start reach its wait for the folder, so the cancel hits it there and not
    // before it has begun.
    co_await rt::sleep(100ms);
    own->cancel.cancel();
    auto failed = co_await waiting.join();
    CO_ASSERT_TRUE(failed && !*failed);
    EXPECT_EQ(failed->error().code, ProviderErrorCode::turn_cancelled);
    co_await (*holder)->close();
  }));
  // The resume has to start the runtime to learn its capabilities, which makes one, and the holder
  // makes two.
  EXPECT_EQ(p.received("(started)").size(), 2u);  // the waiting session never started its runtime
}

// The runtime writes a turn's updates before its answer to the prompt; the answer comes back to the turn at
// once while the updates go through the session's incoming loop, so the turn's end must wait for that loop.
TEST(AcpDriverSdk, EveryUpdateOfATurnComesBeforeItsEnd) {
  REQUIRE_SDK();
  Peer p;
  // Enough updates that the answer to the prompt can overtake them if the turn's end does not wait
  // for the incoming loop.
  constexpr int kChunks = 300;
  std::string steps;
  for (int i = 0; i < kChunks; ++i) {
    if (i > 0) steps += ",";
    steps += R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"x"}}})";
  }
  p.agent("grok", R"({"prompt":{"steps":[)" + steps + "]}}");
  AcpDriver driver(store::RuntimeHomes(p.homes), PersonalProvider::grok, "1");
  ASSERT_TRUE(p.f.runtime.block_on([&]() -> rt::Task<void> {
    auto session = co_await driver.start_session(p.spec());
    CO_ASSERT_TRUE(session);
    auto rx = (*session)->subscribe();
    // Several turns on one receiver make a late update visible twice: the turn it belongs to would
    // count fewer than 300 and the next one more.
    for (int turn = 0; turn < 3; ++turn) {
      TurnInput input{"go", {}};
      auto done = co_await (*session)->run_turn(std::move(input));
      CO_ASSERT_TRUE(done);
      auto events = co_await events_until(rx, "turn_completed");
      std::size_t text = 0;
      for (const auto& e : events) {
        if (json::parse(e)->find("event")->as_string() == "assistant_text_delta") ++text;
      }
      EXPECT_EQ(text, std::size_t(kChunks)) << "turn " << turn;
    }
    co_await (*session)->close();
  }));
}

// The agent sends one piece of text and exits with code 3 in the middle of the prompt. The turn
// must fail with runtime_crashed, and the subscriber must still get the text and both end events.
TEST(AcpDriverSdk, ARuntimeThatExitsDuringATurn) {
  REQUIRE_SDK();
  Peer p;
  p.agent("grok", R"({"prompt":{"steps":[{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"Wor"}}},
                                         {"exit":3}]}})");
  AcpDriver driver(store::RuntimeHomes(p.homes), PersonalProvider::grok, "1");
  ASSERT_TRUE(p.f.runtime.block_on([&]() -> rt::Task<void> {
    auto session = co_await driver.start_session(p.spec());
    CO_ASSERT_TRUE(session);
    auto rx = (*session)->subscribe();
    TurnInput input{"go", {}};
    auto turn = co_await (*session)->run_turn(std::move(input));
    CO_ASSERT_TRUE(!turn);
    EXPECT_EQ(turn.error().code, ProviderErrorCode::runtime_crashed);
    // The failed turn and the end of the runtime's output are told by two tasks, in either order.
    auto events = co_await events_until(rx, "runtime_exited");
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(json::parse(e)->find("event")->as_string());
    // If turn_failed came before runtime_exited it is already in the first batch; otherwise it is
    // still to come, and the receiver is read on. Sorting the names afterwards makes both orders
    // compare equal.
    if (std::find(names.begin(), names.end(), "turn_failed") == names.end()) {
      auto more = co_await events_until(rx, "turn_failed");
      for (const auto& e : more) names.push_back(json::parse(e)->find("event")->as_string());
    }
    EXPECT_EQ(names.size(), 4u);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"assistant_text_delta", "runtime_exited", "turn_failed", "turn_started"}));
    // The run goes on, so the runtime's end was not expected.
    EXPECT_NE(std::find(events.begin(), events.end(), R"({"event":"runtime_exited","exit_code":null,"expected":false})"),
              events.end());
  }));
}

// Needs no SDK, because neither call may start a program: kimi is asked without confirmation, and
// grok has no installer command at all, even when confirmed.
TEST(AcpDriver, InstallAsksFirstAndNeverRunsTheMakersScript) {
  test_support::TempDir dir;
  // PATH points to a folder that was never created, so neither an installed tool nor npm can be
  // found by accident. It is restored before the first ASSERT, which could leave the test early.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir / "empty").c_str(), 1);
  auto runtime = rt::Runtime::current_thread();
  AcpDriver kimi(store::RuntimeHomes(dir.path()), PersonalProvider::kimi, "1");
  auto asked = runtime.block_on(kimi.install(false));
  AcpDriver grok(store::RuntimeHomes(dir.path()), PersonalProvider::grok, "1");
  auto manual = runtime.block_on(grok.install(true));
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(asked && *asked);
  // The command is shown in full for the user to confirm, with the prefix in single quotes as the
  // shell will get it.
  EXPECT_EQ(json::write(**asked).value(),
            R"({"outcome":"confirmation_required","command":"npm install --global --prefix ')" +
                (dir / "kimi-code/npm").string() + R"(' @moonshot-ai/kimi-code"})");
  ASSERT_TRUE(manual && *manual);
  EXPECT_EQ(json::write(**manual).value(),
            R"({"outcome":"manual_install_required","docs_url":"https://docs.x.ai/docs/grok-cli"})");
}

TEST(AcpDriverSdk, ProbeVerdictsWithInclusiveBounds) {
  REQUIRE_SDK();
  struct Case {
    PersonalProvider provider;
    const char* version;
    std::string verdict;
  };
  // The bounds are 0.2.0 to 1.0.0 for grok and 0.9.0 to 0.99.0 for kimi. Versions equal to a bound
  // count as supported, and one patch step outside, 0.1.9 or 1.0.1, already changes the verdict.
  // The words around the number must be ignored by the reader.
  const Case cases[] = {
      {PersonalProvider::grok, "grok 0.2.0", "supported"},
      {PersonalProvider::grok, "grok 1.0.0", "supported"},
      {PersonalProvider::grok, "grok 1.0.1", "newer_than_tested 1.0.1 > 1.0.0"},
      {PersonalProvider::grok, "grok 0.1.9", "too_old 0.1.9 < 0.2.0"},
      {PersonalProvider::kimi, "kimi, version 0.8.9", "too_old 0.8.9 < 0.9.0"},
      {PersonalProvider::kimi, "kimi, version 0.99.0", "supported"},
  };
  // Flattens the verdict into text with both versions, so that a failing case shows which bound
  // was compared.
  auto describe = [](const RuntimeProbe& probe) -> std::string {
    if (!probe.verdict) return "not installed";
    if (std::holds_alternative<RuntimeProbe::Supported>(*probe.verdict)) return "supported";
    if (auto* n = std::get_if<RuntimeProbe::NewerThanTested>(&*probe.verdict)) {
      return "newer_than_tested " + to_string(n->found) + " > " + to_string(n->tested);
    }
    auto& t = std::get<RuntimeProbe::TooOld>(*probe.verdict);
    return "too_old " + to_string(t.found) + " < " + to_string(t.required);
  };
  for (const auto& c : cases) {
    Peer p;
    // The version is printed on the error stream, so these cases also show that the probe reads
    // more than the standard output.
    p.agent(c.provider == PersonalProvider::grok ? "grok" : "kimi",
            std::string(R"({"version":")") + c.version + R"(","versionOnStderr":true})");
    // An empty git script meets kimi's prerequisite whether or not the machine has git. Grok lists
    // no prerequisites, so there it changes nothing.
    p.script("git", "exit 0\n");
    AcpDriver driver(store::RuntimeHomes(p.homes), c.provider, "1");
    auto probe = p.f.runtime.block_on(driver.probe());
    ASSERT_TRUE(probe && *probe);
    EXPECT_TRUE((*probe)->installed);
    EXPECT_EQ(describe(**probe), c.verdict) << c.version;
    EXPECT_TRUE((*probe)->missing_prerequisites.empty());
  }

  // kimi without git: listed, and the check starts nothing.
  Peer p;
  p.agent("kimi", R"({"version":"0.12.1"})");
  ::setenv("PATH", p.bin.string().c_str(), 1);
  AcpDriver driver(store::RuntimeHomes(p.homes), PersonalProvider::kimi, "1");
  auto probe = p.f.runtime.block_on(driver.probe());
  ASSERT_TRUE(probe && *probe);
  EXPECT_EQ((*probe)->missing_prerequisites, std::vector<std::string>{"Git"});
  EXPECT_NE((*probe)->install_command.find("--prefix"), std::string::npos);
  // The verification stops at the missing prerequisite. The version has been read by then and is
  // reported, yet no "(started)" entry shows up in the log, so no agent was launched.
  auto facts = p.f.runtime.block_on(driver.verify());
  ASSERT_TRUE(facts && *facts);
  EXPECT_EQ((*facts)->status, ConnectionStatus::not_installed);
  EXPECT_EQ((*facts)->runtime_version, (RuntimeVersion{0, 12, 1}));
  EXPECT_TRUE(p.received("(started)").empty());

  // Nothing on the PATH: not installed.
  Peer empty;
  // PATH now holds the bin folders of both fixtures and nothing else, because this Peer was made
  // while PATH was cut down. They contain just a kimi script, so grok is not found.
  auto none = empty.f.runtime.block_on(AcpDriver(store::RuntimeHomes(empty.homes), PersonalProvider::grok, "1").probe());
  ASSERT_TRUE(none && *none);
  EXPECT_FALSE((*none)->installed);
}

// Checks how the outcome of a throw-away session becomes a status, and that version and
// capabilities are reported even when the session is refused.
TEST(AcpDriverSdk, ConnectionCheckStatuses) {
  REQUIRE_SDK();
  struct Case {
    PersonalProvider provider;
    std::string scenario;
    ConnectionStatus status;
    std::optional<std::string> plan;
    std::optional<RuntimeVersion> version;
  };
  // The first agent prints 0.5.0 but announces 0.6.1 in its handshake, and the announced version
  // wins. It also names a sign-in method, so the refused session is retried and opens; the second
  // names none and stays disconnected.
  const Case cases[] = {
      {PersonalProvider::grok,
       R"({"version":"0.5.0","newSession":"auth","initialize":{"authMethods":[{"id":"a"}],"_meta":{"agentVersion":"0.6.1"}}})",
       ConnectionStatus::connected, std::nullopt, RuntimeVersion{0, 6, 1}},
      {PersonalProvider::grok, R"({"version":"0.5.0","newSession":"auth"})", ConnectionStatus::disconnected,
       std::nullopt, RuntimeVersion{0, 5, 0}},
      {PersonalProvider::grok, R"({"version":"0.5.0","newSession":"quota"})", ConnectionStatus::quota_exhausted,
       std::nullopt, RuntimeVersion{0, 5, 0}},
      {PersonalProvider::kimi, R"({"version":"0.12.1"})", ConnectionStatus::connected,
       "Kimi Code membership is intended for development tasks.", RuntimeVersion{0, 12, 1}},
  };
  for (const auto& c : cases) {
    Peer p;
    p.agent(c.provider == PersonalProvider::grok ? "grok" : "kimi", c.scenario);
    p.script("git", "exit 0\n");
    AcpDriver driver(store::RuntimeHomes(p.homes), c.provider, "1");
    auto facts = p.f.runtime.block_on(driver.verify());
    ASSERT_TRUE(facts && *facts) << c.scenario;
    EXPECT_EQ((*facts)->status, c.status) << c.scenario;
    EXPECT_EQ((*facts)->plan_label, c.plan);
    EXPECT_EQ((*facts)->runtime_version, c.version);
    // Holds for the refused sessions too, because the capabilities come from the handshake, which
    // precedes the attempt to open a session.
    EXPECT_TRUE((*facts)->capabilities.contains("prompt.text"));
    // A throw-away folder, read-only, removed afterwards.
    auto started = p.received("(started)");
    // Exactly one agent start for each check; the separate call that asks for the version is not
    // logged under "(started)".
    ASSERT_EQ(started.size(), 1u);
    const std::string cwd = started[0].find("cwd")->as_string();
    EXPECT_NE(cwd.find("velmor-acp-probe-"), std::string::npos);
    // The folder must be gone as soon as verify() has returned, whatever the status was.
    EXPECT_FALSE(fs::exists(cwd));
    if (c.provider == PersonalProvider::grok) {
      EXPECT_EQ(started[0].find("args")->as_array().at(1).as_string(), "read-only");
    }
  }
}

// Runs a device sign-in to its address and signs out, then signs out while a browser sign-in is
// still waiting, and finally tries the flows that the driver refuses without starting a tool.
TEST(AcpDriverSdk, SignInAndSignOut) {
  REQUIRE_SDK();
  Peer p;
  p.agent("grok", R"({"loginUrl":"https://accounts.example/device","loginCode":"WXYZ-2345"})");
  AcpDriver driver(store::RuntimeHomes(p.homes), PersonalProvider::grok, "1");
  // Gives the sign-out a home with a folder inside, so that the removal of a non-empty tree is
  // tested.
  fs::create_directories(p.homes / "grok/home/sessions");
  ASSERT_TRUE(p.f.runtime.block_on([&]() -> rt::Task<void> {
    LoginFlow device{LoginFlow::DeviceCode{}};
    auto handle = co_await driver.login(std::move(device));
    CO_ASSERT_TRUE(handle);
    EXPECT_EQ(handle->url, "https://accounts.example/device");
    EXPECT_EQ(handle->user_code, "WXYZ-2345");
    EXPECT_EQ(handle->login_id, std::nullopt);
    // The login has returned its handle, but the tool's process must go on, since the user still
    // has to confirm in the browser.
    EXPECT_TRUE(co_await driver.signing_in());
    const auto start = std::chrono::steady_clock::now();
    auto out = co_await driver.logout();
    EXPECT_TRUE(out);
    // The bound covers ending the login process, the tool's own logout and the removal of the
    // home. It is far below the 30 s which the logout command alone may take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    EXPECT_FALSE(co_await driver.signing_in());
  }));
  EXPECT_EQ(json::to_string(p.received("login").at(0)), R"(["login","--device-auth"])");
  EXPECT_EQ(p.received("logout").size(), 1u);
  EXPECT_FALSE(fs::exists(p.homes / "grok/home"));

  // A sign-out while the sign-in still waits for its address leaves nothing running.
  p.script("grok", "case \"$1\" in logout) exit 0;; esac\nexec sleep 600\n");
  ASSERT_TRUE(p.f.runtime.block_on([&]() -> rt::Task<void> {
    LoginFlow browser{LoginFlow::Browser{}};
    auto login = rt::spawn(driver.login(std::move(browser)));
    // Long enough for the login to store its process and start polling, and far shorter than its
    // 30 s wait, so the sign-out falls in the middle.
    co_await rt::sleep(300ms);
    EXPECT_TRUE(co_await driver.signing_in());
    auto out = co_await driver.logout();
    EXPECT_TRUE(out);
    auto handle = co_await login.join();
    CO_ASSERT_TRUE(handle && *handle);
    // The interrupted login ends with a handle without an address and not with an error, so a
    // caller has to look at the url itself.
    EXPECT_EQ((*handle)->url, std::nullopt);
    EXPECT_FALSE(co_await driver.signing_in());
  }));

  // What the flows refuse.
  AcpDriver minimax(store::RuntimeHomes(p.homes), PersonalProvider::minimax, "1");
  // The refusal comes from the empty argument lists in the descriptor, before the environment is
  // prepared or a process started.
  for (auto flow : {LoginFlow{LoginFlow::Browser{}}, LoginFlow{LoginFlow::DeviceCode{}}}) {
    auto refused = p.f.runtime.block_on(minimax.login(flow));
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().message, "interactive login for this provider is not supported by this provider runtime");
  }
  auto key = p.f.runtime.block_on(driver.login(LoginFlow{LoginFlow::SubscriptionKey{"k"}}));
  ASSERT_TRUE(key && !*key);
  EXPECT_EQ(key->error().message, "subscription-key login for this provider is not supported by this provider runtime");
  // Although minimax runs on the kimi tool, its home has a folder of its own, so signing out of
  // one leaves the other's sign-in in place.
  fs::create_directories(p.homes / "minimax/home");
  EXPECT_TRUE(p.f.runtime.block_on(minimax.logout()).value());
  EXPECT_FALSE(fs::exists(p.homes / "minimax/home"));
  auto quota = p.f.runtime.block_on(minimax.quota());
  ASSERT_TRUE(quota && *quota);
  EXPECT_TRUE(std::holds_alternative<std::string>((*quota)->value));
}

// Checks the handshake against an agent that shares no code with the scripted one. It stops after
// connect(), because opening a session could need an account.
TEST(AcpDriverSdk, CodexAcpAnswersTheHandshake) {
  REQUIRE_SDK();
  if (!fs::exists(kCodexAcp)) GTEST_SKIP() << "codex-acp has no native binary for this platform";
  Peer p;
  // The independent agent as `kimi`: its native binary, in the process group that the driver kills.
  fs::create_directories(p.f.dir / "codex-home");
  // The driver's "acp" argument is not passed on, since codex-acp speaks the protocol without it.
  // CODEX_HOME points into the fixture, so the user's own settings are neither read nor changed.
  p.script("kimi", "CODEX_HOME=" + (p.f.dir / "codex-home").string() + " exec " + kCodexAcp.string() + "\n");
  AcpSettings settings{store::RuntimeHomes(p.homes), &descriptor(PersonalProvider::kimi), "1", nullptr};
  ASSERT_TRUE(p.f.runtime.block_on([&]() -> rt::Task<void> {
    auto connection = co_await connect(settings, p.ws, false, rt::CancellationToken());
    CO_ASSERT_TRUE(connection);
    const auto& info = connection->info;
    EXPECT_EQ(info.protocol_version, 1u);
    // The whole set is compared, so a capability that is missing and one that is added both fail
    // the test.
    EXPECT_EQ(info.capabilities, (std::set<std::string>{"prompt.embedded_context", "prompt.image", "prompt.text",
                                                        "session.list", "session.load"}));
    CO_ASSERT_TRUE(!info.auth_method_ids.empty());
    EXPECT_EQ(info.auth_method_ids.front(), "chatgpt");
  }));
}

// The Responses API stream of one assistant message.
std::string responses_stream(std::string_view text) {
  // Serialised as a JSON string with its quotes, so the text can be pasted into the event bodies
  // even if it contains quotes or line breaks.
  const std::string quoted = json::to_string(json::Value(text));
  const std::vector<std::string> events = {
      R"({"type":"response.created","response":{"id":"resp_1"}})",
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","role":"assistant","id":"msg_1","content":[]}})",
      R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":)" + quoted + "}",
      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","role":"assistant","id":"msg_1","content":[{"type":"output_text","text":)" +
          quoted + "}]}}",
      R"({"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":5,"input_tokens_details":null,"output_tokens":3,"output_tokens_details":null,"total_tokens":8}}})",
  };
  std::string out;
  for (const auto& e : events) {
    // Frames each body as a server-sent event: the event line repeats the body's type, the data
    // line holds the body, and the blank line ends the event. A body must therefore stay on one
    // line.
    out += "event: " + json::parse(e)->find("type")->as_string() + "\ndata: " + e + "\n\n";
  }
  return out;
}

// Runs a whole turn through codex-acp with a model on the loopback interface, so it needs neither
// an account nor the network.
TEST(AcpDriverSdk, CodexAcpRunsATurnAgainstALoopbackModel) {
  REQUIRE_SDK();
  if (!fs::exists(kCodexAcp)) GTEST_SKIP() << "codex-acp has no native binary for this platform";
  test_support::FakeHttpServer model;
  model.set_handler([](const test_support::RecordedRequest& request) {
    // Only the model call is answered with a stream; other requests that the agent may make get a
    // 404, which must not stop the turn.
    if (request.method != "POST") return test_support::ScriptedReply::text(404, "");
    test_support::ScriptedReply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}};
    reply.body = responses_stream("Hello from the loopback model");
    return reply;
  });
  Peer p;
  fs::create_directories(p.f.dir / "codex-home");
  // The single quotes keep the shell from removing the double quotes that the inline provider
  // table needs. The table sends the Responses API calls to the loopback server.
  p.script("kimi", "CODEX_HOME=" + (p.f.dir / "codex-home").string() + " exec " + kCodexAcp.string() +
                       " -c model_provider=fake -c 'model_providers.fake={name=\"fake\",base_url=\"" + model.url("/v1") +
                       "\",wire_api=\"responses\"}' -c model=gpt-test\n");
  AcpDriver driver(store::RuntimeHomes(p.homes), PersonalProvider::kimi, "1");
  ASSERT_TRUE(p.f.runtime.block_on([&]() -> rt::Task<void> {
    auto session = co_await driver.start_session(p.spec());
    CO_ASSERT_TRUE(session);
    auto rx = (*session)->subscribe();
    TurnInput input{"Say hello", {}};
    auto turn = co_await (*session)->run_turn(std::move(input));
    CO_ASSERT_TRUE(turn);
    EXPECT_EQ(turn->status, TurnStatus::completed);
    auto events = co_await events_until(rx, "turn_completed");
    // The text may arrive in several pieces, so the deltas are joined before the comparison.
    std::string text;
    for (const auto& e : events) {
      auto v = json::parse(e);
      if (v->find("event")->as_string() == "assistant_text_delta") text += v->find("text")->as_string();
    }
    // codex-acp may put a notice of its own before the model's text.
    EXPECT_TRUE(text.ends_with("Hello from the loopback model")) << text;
    CO_ASSERT_TRUE(!events.empty());
    EXPECT_EQ(events.front(), R"({"event":"turn_started"})");
    EXPECT_TRUE(events.back().starts_with(R"({"event":"turn_completed","status":"completed")")) << events.back();
    co_await (*session)->close();
  }));
  bool asked = false;
  // Looks through all requests for the prompt, because the agent may send others too. This shows
  // that the text really travelled to the model and that the answer was not produced elsewhere.
  for (const auto& r : model.requests()) asked = asked || (r.method == "POST" && r.body.find("Say hello") != std::string::npos);
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace edge::personal_runtimes::acp
