// The command table through the dispatcher, as the window calls it: names, argument decoding, and the bodies
// that need no peer (the denylist, the local kill switch, agents and settings, provider keys, audit, runs).
#include "desktop/commands/command_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "base/fs/files.hpp"
#include "base/json/writer.hpp"
#include "desktop/app_config/desktop_context.hpp"
#include "desktop/app_config/permissions.hpp"
#include "desktop/commands/command_test_fixture.hpp"
#include "desktop/commands/account_commands.hpp"
#include "desktop/commands/daemon.hpp"
#include "desktop/commands/key_commands.hpp"
#include "edge-core/audit/audit.hpp"
#include "edge-core/services/supervisor.hpp"
#include "platform/credentials.hpp"
#include "platform/sockets.hpp"
#include "tests/support/daemon_peer.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/scripted_runner.hpp"

namespace desktop::commands {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using base::text::Uuid;
using platform::ui::InvokeResult;

// The id of the one agent that `config()` writes into "node.json". Tests that delete, rename or
// run an agent name it by this id, so it has to stay a well-formed UUID.
constexpr std::string_view kAgentId = "4a0c2c0e-6f5b-4c53-9a43-2d3c9a0f1b7e";

// Builds an agent record as JSON text. The doubled braces are fmt's way of writing literal ones,
// and `id` and `name` go in unescaped, so a caller must not pass quotes or backslashes.
std::string agent_json(std::string_view id, std::string_view name) {
  return fmt::format(R"({{"id":"{}","name":"{}","system_prompt":"be brief","model":{{"provider":"anthropic","model":"m"}}}})",
                     id, name);
}

// Adds one agent, "Helper", to the fixture's configuration. The base's `config()` is called first
// so that its node key stays: the kill switch test derives the socket name from that key and the
// settings test compares against it.
struct CommandTableTest : CommandFixture {
  edge::config::NodeConfig config() override {
    auto config = CommandFixture::config();
    config.agents.push_back(json::read<edge::records::AgentSpec>(agent_json(kAgentId, "Helper")).value());
    return config;
  }
  // Copies a JSON array of strings in its own order, so that a test can index it and compare
  // entries by position.
  std::vector<std::string> texts(const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& v : list.as_array()) out.push_back(v.as_string());
    return out;
  }
};

// Checks the table against the permission list in both directions. A command without a body would
// pass the permission check and then not be found, and a body without a permission entry could not
// be reached from the window.
TEST(CommandTable, EveryPermittedCommandOfTheDesktopHasABody) {
  const auto table = shell::desktop_commands();
  // Without handlers.
  const std::set<std::string_view> elsewhere = {"approval_decide", "approvals_pending"};
  // Filled by the first loop and read by the second, so the two loops cannot change places.
  std::set<std::string_view> permitted;
  for (const auto command : app_config::app_commands()) {
    permitted.insert(command);
    // Comparing two booleans catches both mistakes: a permitted command that lacks a body, and a
    // body appearing for one of the two names listed in `elsewhere`.
    EXPECT_EQ(table.contains(command), !elsewhere.contains(command)) << command;
  }
  for (const auto& [name, body] : table) EXPECT_TRUE(permitted.contains(name)) << name << " has no permission entry";
  // The loops would still pass if a command vanished from the table and from the permission list
  // together. The fixed count catches that, and has to change with each command added or removed.
  EXPECT_EQ(table.size(), 33u);
}

// Each row sends one bad call and compares the error text, which names the argument at fault and
// the command. The last two rows use names the table does not hold, which the fixture answers with
// "not found".
TEST_F(CommandTableTest, ArgumentsAreReadInOrderAndTheFirstMisfitEndsTheCall) {
  struct Case {
    const char* command;
    std::string args;
    std::string want;  // the whole text, or its beginning when it ends with "…"
  };
  // The outer braces are left out so that a row can add further keys before it closes the object,
  // as the `grants` row does.
  const std::string run_args = fmt::format(R"("agentId":"{}","task":"t")", kAgentId);
  const Case cases[] = {
      {"killswitch_set", "{}",
       "invalid args `paused` for command `killswitch_set`: command killswitch_set missing required key paused"},
      {"killswitch_set", R"({"paused":"true"})",
       "invalid args `paused` for command `killswitch_set`: invalid type: string \"true\", expected a boolean"},
      {"agents_delete", R"({"id":5})",
       "invalid args `id` for command `agents_delete`: invalid type: integer `5`, expected a formatted UUID string"},
      {"agents_delete", R"({"id":"abc"})", "invalid args `id` for command `agents_delete`: UUID parsing failed: …"},
      {"audit_tail", R"({"n":-1})", "invalid args `n` for command `audit_tail`: invalid value: integer `-1`, expected u64"},
      {"audit_tail", R"({"n":1.5})",
       "invalid args `n` for command `audit_tail`: invalid type: floating point `1.5`, expected u64"},
      {"chat_run", fmt::format(R"({{"agentId":"{}","turns":{{}}}})", kAgentId),
       "invalid args `turns` for command `chat_run`: invalid type: map, expected a sequence"},
      {"task_run", ("{" + run_args + R"(,"grants":null,"computerConsent":true})"),
       "invalid args `grants` for command `task_run`: invalid type: null, expected …"},
      // The order of the table: `agentId` is read before `task`.
      {"task_run", R"({"agentId":"x"})", "invalid args `agentId` for command `task_run`: UUID parsing failed: …"},
      {"secret_exists", R"({"provider":"openai"})",
       "invalid args `provider` for command `secret_exists`: unknown variant `openai`, expected one of `anthropic`, "
       "`open_ai_compat`, `velmor`"},
      {"Denylist", "{}", "Command Denylist not found"},
      {"approvals_pending", "{}", "Command approvals_pending not found"},
  };
  // A row ending in "…" pins the beginning of the message, because the rest is the UUID parser's
  // or the decoder's own wording. The other rows must match to the last character.
  for (const auto& c : cases) {
    auto got = call(c.command, c.args);
    ASSERT_FALSE(got) << c.command << " " << c.args;
    const std::string want = c.want;
    // The mark takes three bytes in UTF-8, so the prefix is cut by the mark's own size. Cutting
    // one byte would leave two stray bytes in the expected text, and the comparison would fail.
    if (want.ends_with("…"))
      EXPECT_TRUE(got.error().starts_with(want.substr(0, want.size() - std::string("…").size()))) << got.error();
    else
      EXPECT_EQ(got.error(), want) << c.args;
  }
  // Nothing ran: no run started, no agent removed.
  EXPECT_TRUE(state->run_results->get().empty());
  // Read back from the file: "Helper" is still there after the `agents_delete` rows, whose ids did
  // not decode.
  EXPECT_EQ(account.saved_config().agents.size(), 1u);
}

// The fixture's `call` sends JSON, so this test takes the body out of the table and hands it a
// call whose last field marks a bytes payload. The error differs from the one for a missing key,
// although no `paused` arrives in either case.
TEST_F(CommandTableTest, ABytesPayloadFailsAtTheFirstArgument) {
  const auto table = command_table();
  commands::CommandCall bytes{"killswitch_set", json::Value(), state, account.app, true};
  // `block_on` wraps what the task returns in a result of its own. The `value()` here opens that
  // outer one, and the command's own error stays inside `got`.
  auto got = runtime.block_on(table.at("killswitch_set")(bytes)).value();
  EXPECT_EQ(got, InvokeResult(std::unexpected(std::string(
                     "invalid args `paused` for command `killswitch_set`: command killswitch_set expected a value for "
                     "key paused but the IPC call used a bytes payload"))));
}

// The dispatcher installed here does hold `get_settings`, so the error has to be the permission
// layer's "not allowed by ACL" and not the "not found" of an unknown name.
TEST_F(CommandTableTest, ThePageItselfIsRefusedByThePermissionTable) {
  platform::ui::AppSetup setup;
  setup.context = app_config::build_context(nullptr);
  setup.dispatch = *dispatcher;
  auto app = platform::ui::headless::HeadlessApp::create(std::move(setup));
  ASSERT_TRUE(app->start(nullptr, [](platform::ui::Application&, const platform::ui::RunEvent&) {
    return platform::ui::EventVerdict::proceed;
  }));
  ASSERT_TRUE(app->create_window({.label = "main",
                                  .content = platform::ui::WindowContent::from_url("http://127.0.0.1:9/"),
                                  .local_origin = "http://127.0.0.1:9"}));
  // The invocation returns a handle at once. Its result is looked at after `run_pending` has let
  // the application work through what is queued.
  auto reply = app->invoke("main", "http://127.0.0.1:9/", "get_settings", json::Object{});
  app->run_pending();
  ASSERT_TRUE(reply->result());
  EXPECT_EQ(*reply->result(), InvokeResult(std::unexpected(std::string("Command get_settings not allowed by ACL"))));
  app->run_pending();
}

// The order is part of what is checked. Of the 18 entries, indexes 0 to 15 are protected paths
// under the home folder, and 16 and 17 are the node's configuration and data folders.
TEST_F(CommandTableTest, DenylistIsTheProtectedPathsThenTheNodeFolders) {
  auto list = texts(ok(call("denylist")));
  ASSERT_EQ(list.size(), 18u);
  // The expected paths start from the home folder with its symbolic links resolved. Where the
  // temporary folder is reached through a link, the unresolved path would be a different string.
  const std::string home = fs::canonical(account.home.path()).string();
  EXPECT_EQ(list[0], home + "/.ssh");
  EXPECT_EQ(list[12], home + "/AppData/Local/Google/Chrome");
  EXPECT_EQ(list[15], home + "/.local/share/keyrings");
  EXPECT_EQ(list[16], state->paths.config_dir.string());
  EXPECT_EQ(list[17], state->paths.data_dir.string());
}

TEST_F(CommandTableTest, KillSwitchWithoutTheRuntimeServiceIsTheDesktopsOwn) {
  // No runtime service in use: nothing listens, and nothing is asked.
  EXPECT_EQ(ok(call("killswitch_get")), json::Value(false));
  // A successful change replies with JSON null, which is what a default `json::Value` is. The new
  // state is read back with a separate `killswitch_get`.
  EXPECT_EQ(ok(call("killswitch_set", R"({"paused":true})")), json::Value());
  EXPECT_EQ(ok(call("killswitch_get")), json::Value(true));
  // The pause must be in "node.json" as well as in memory, since a change held in memory alone
  // would not outlast the process.
  EXPECT_TRUE(account.saved_config().runtime_paused);
  EXPECT_EQ(ok(call("killswitch_set", R"({"paused":false})")), json::Value());
  EXPECT_EQ(ok(call("killswitch_get")), json::Value(false));
}

// Follows one switch through a service that is unreachable, then unclear, then running. Doubt
// counts as paused: the desktop engages its own switch on an error or a status without `paused`,
// and a later `paused: false` does not release it. A resume that went through does.
TEST_F(CommandTableTest, KillSwitchAskingTheRuntimeService) {
  runtime.block_on([&]() -> base::rt::Task<void> {
    // Setting the owner id is what makes the commands ask the service; the test above leaves it
    // unset. The change is made in memory under the lock, which is released when this coroutine
    // ends.
    auto config = co_await state->config.lock();
    config->current.runtime_ipc_owner_sid = platform::sockets::current_user_sid();
  }).value();
  constexpr std::string_view kEngaged = "Kill switch engaged: all service runs suppressed";
  // Counts how often the switch has been engaged by counting its line in the activity feed. The
  // feed is read afresh on each call, and the newest 100 events are far more than this test
  // produces.
  auto engaged = [&] {
    auto events = state->activity->recent(100);
    return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.text == kEngaged; });
  };
  // A registered run, which the switch must cancel.
  base::rt::CancellationToken run;
  // The map holds a copy of the token. Copies share one cancellation state, so cancelling through
  // the map shows in the test's own `run`.
  runtime.block_on([&]() -> base::rt::Task<void> {
    auto runs = co_await state->interactive_runs.lock();
    runs->emplace(Uuid::new_v4(), run);
  }).value();

  // Nothing listens: the client's text, and everything of the desktop stopped.
  auto unreachable = call("killswitch_get");
  ASSERT_FALSE(unreachable);
  EXPECT_NE(unreachable.error().find("connect"), std::string::npos) << unreachable.error();
  // The failed question has effects beyond its error text: the desktop's supervisor is stopped,
  // the registered run is cancelled and one "engaged" line is in the feed.
  EXPECT_TRUE(edge::services::supervisor::is_kill_switch_engaged(*state->supervisor));
  EXPECT_TRUE(run.is_cancelled());
  EXPECT_EQ(engaged(), 1);

  const auto socket = platform::sockets::socket_path(edge::ipc::pipe_name("command-test-node-key")).value();
  // A status without `paused`, twice; then one that is plainly not paused, while the desktop still is.
  test_support::DaemonPeer peer(socket, "command-test-node-key",
                                {R"({"body":{"ok":true,"result":{"services":[]}}})",
                                 R"({"body":{"ok":true,"result":{"services":[]}}})",
                                 R"({"body":{"ok":true,"result":{"paused":false,"services":[]}}})",
                                 R"({"expect":"resume","body":{"ok":true,"result":{"paused":false}}})",
                                 R"({"body":{"ok":true,"result":{"paused":false,"services":[]}}})"});
  // The five scripted replies are used up in order, one for each call below: three
  // `killswitch_get`, the resume, and a last `killswitch_get`. Adding or removing a call shifts
  // the rest of the script.
  ASSERT_TRUE(peer.ready());
  EXPECT_EQ(ok(call("killswitch_get")), json::Value(true));
  EXPECT_EQ(ok(call("killswitch_get")), json::Value(true));
  // One line came from the unreachable service and one from each of the two replies without
  // `paused`, so 1 + 2 = 3. The switch is engaged again even though it already was.
  EXPECT_EQ(engaged(), 3);
  EXPECT_EQ(ok(call("killswitch_get")), json::Value(true));
  // A clear `paused: false` adds no further line, so the count stays at 3. The answer above was
  // still true because the desktop's own switch remained engaged.
  EXPECT_EQ(engaged(), 3);
  // Until a resume has gone through.
  EXPECT_EQ(ok(call("killswitch_set", R"({"paused":false})")), json::Value());
  EXPECT_EQ(ok(call("killswitch_get")), json::Value(false));
}

// Covers the successful edits first and then the same commands with a file that cannot be written.
// After a failed save, the agents and settings must read exactly as before it.
TEST_F(CommandTableTest, AgentsAndSettingsChangeOnlyWhatReachedTheFile) {
  // A new id makes the first save append. The second save uses the id of "Helper", so it replaces
  // that entry where it stands, which is why "Renamed" comes before "Second" below.
  const std::string other = Uuid::new_v4().to_string();
  EXPECT_EQ(ok(call("agents_save", "{\"agent\":" + agent_json(other, "Second") + "}")), json::Value());
  EXPECT_EQ(ok(call("agents_save", "{\"agent\":" + agent_json(kAgentId, "Renamed") + "}")), json::Value());
  auto names = [&] {
    std::vector<std::string> out;
    const auto list = ok(call("agents_list"));
    for (const auto& a : list.as_array()) out.push_back(a.find("name")->as_string());
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"Renamed", "Second"}));
  EXPECT_EQ(account.saved_config().agents.size(), 2u);
  // Deleting an id that no agent has is a success and not an error, so a repeated delete does no
  // harm.
  EXPECT_EQ(ok(call("agents_delete", R"({"id":"00000000-0000-4000-8000-000000000000"})")), json::Value());

  // The window may send a `node_key`, but it is not taken over. The `web_url` of the same call is,
  // which shows that the call was not refused as a whole.
  auto changed = call("set_settings", R"({"settings":{"web_url":"https://w.example","node_key":"stolen"}})");
  EXPECT_EQ(ok(changed), json::Value());
  auto settings = ok(call("get_settings"));
  EXPECT_EQ(settings.find("web_url")->as_string(), "https://w.example");
  EXPECT_EQ(settings.find("node_key")->as_string(), "command-test-node-key");

  // An empty object does not mean "change nothing". Fields left out take their defaults, so the
  // `web_url` set above is gone, and the node key alone is carried over.
  EXPECT_EQ(ok(call("set_settings", R"({"settings":{}})")), json::Value());
  edge::config::Settings defaults;
  defaults.node_key = "command-test-node-key";
  EXPECT_EQ(ok(call("get_settings")), json::to_value(defaults).value());

  // A folder where "node.json" was: no save can replace it, and memory stays as it was.
  fs::remove(account.folder() / "node.json");
  fs::create_directory(account.folder() / "node.json");
  // Both commands change memory before they save. They therefore fail only at the file, and the
  // two checks after them show that the change was undone.
  EXPECT_FALSE(call("agents_delete", fmt::format(R"({{"id":"{}"}})", kAgentId)));
  EXPECT_FALSE(call("set_settings", R"({"settings":{"web_url":"x"}})"));
  EXPECT_EQ(names(), (std::vector<std::string>{"Renamed", "Second"}));
  EXPECT_EQ(ok(call("get_settings")), json::to_value(defaults).value());
}

// Follows one provider key from absent to stored, used and deleted, with a fake provider in place
// of the real service. The base URL in `test_args` directs the model test to it.
TEST_F(CommandTableTest, ProviderKeysAndTheModelTest) {
  test_support::FakeProvider provider;
  const std::string test_args =
      fmt::format(R"({{"provider":"anthropic","model":"claude-x","baseUrl":"{}"}})", provider.anthropic_base_url());
  EXPECT_EQ(ok(call("secret_exists", R"({"provider":"anthropic"})")), json::Value(false));
  EXPECT_EQ(call("llm_test", test_args),
            InvokeResult(std::unexpected(std::string("no API key stored for this provider"))));
  // The missing key is noticed before anything goes out, so the provider has seen no request. The
  // later check for exactly one request relies on this.
  EXPECT_TRUE(provider.requests().empty());

  EXPECT_EQ(ok(call("secret_set", R"({"provider":"anthropic","value":"sk-test"})")), json::Value());
  EXPECT_EQ(ok(call("secret_exists", R"({"provider":"anthropic"})")), json::Value(true));
  // Keys are kept apart by provider, so storing the one for `anthropic` must not make another
  // provider look configured.
  EXPECT_EQ(ok(call("secret_exists", R"({"provider":"open_ai_compat"})")), json::Value(false));
  // The command also leaves the key in the file store under "llm/" and the provider's name, and
  // the deletion further down has to clear that copy too.
  EXPECT_EQ(state->file_secrets->get("llm/anthropic").value(), "sk-test");

  // Two text blocks around a tool call, joined as they came.
  provider.push(test_support::ScriptedReply::json(200, R"({"id":"m","type":"message","role":"assistant",
      "model":"claude-x","stop_reason":"end_turn","content":[{"type":"text","text":" O"},
      {"type":"tool_use","id":"t","name":"x","input":{}},{"type":"text","text":"K. "}]})"));
  // " O" and "K. " join to " OK. ": the tool call between them adds nothing, no separator is put
  // in, and the outer spaces are kept.
  EXPECT_EQ(ok(call("llm_test", test_args)), json::Value(" OK. "));
  ASSERT_EQ(provider.requests().size(), 1u);
  const auto sent = json::parse(provider.requests()[0].body).value();
  EXPECT_EQ(sent.find("max_tokens")->as_u64(), 16u);
  // The key stored by `secret_set` is the one that reaches the provider, in the header where the
  // Anthropic API expects it.
  EXPECT_EQ(provider.requests()[0].header("x-api-key"), "sk-test");

  EXPECT_EQ(ok(call("secret_delete", R"({"provider":"anthropic"})")), json::Value());
  EXPECT_EQ(ok(call("secret_exists", R"({"provider":"anthropic"})")), json::Value(false));
  // An absent secret reads as an empty optional inside a successful result. An error here would
  // mean that the store itself could not be read.
  EXPECT_EQ(state->file_secrets->get("llm/anthropic").value(), std::nullopt);

  // Written only to "secrets.json", as the node's command line does: not seen.
  ASSERT_TRUE(state->file_secrets->set("llm/velmor_session_unused", "k"));
  EXPECT_EQ(ok(call("secret_exists", R"({"provider":"velmor"})")), json::Value(false));
  EXPECT_EQ(call("llm_test", R"({"provider":"velmor","model":"m","baseUrl":null})"),
            InvokeResult(std::unexpected(std::string("no API key stored for this provider"))));
}

// Checks reading the newest records, the limit on their number, and the verification of the chain.
// The log is edited behind the node's back in between, so the steps depend on their order.
TEST_F(CommandTableTest, AuditTailAndVerify) {
  // What the start itself recorded comes first.
  const std::uint64_t before = ok(call("audit_tail", R"({"n":10000})")).as_array().size();
  // Appends the targets "t0", "t1" and "t2". Each append is waited for before the next begins,
  // which fixes their order in the chain.
  for (int i = 0; i < 3; ++i) {
    auto appended = runtime.block_on(edge::audit::append(
        *state->audit, {edge::audit::Actor::user(), "test", "t" + std::to_string(i), "ok", json::Value()}));
    ASSERT_TRUE(appended.value());
  }
  EXPECT_EQ(ok(call("audit_tail", R"({"n":0})")).as_array().size(), 0u);
  auto all = ok(call("audit_tail", R"({"n":10000})")).as_array();
  ASSERT_EQ(all.size(), before + 3);
  // Index `before` is the first record after those of the start, so it is "t0". With three
  // appended in a row, the last one carries its sequence number plus 2.
  const std::uint64_t first = all[before].find("seq")->as_u64();
  EXPECT_EQ(all.back().find("seq")->as_u64(), first + 2);
  EXPECT_EQ(all.back().find("target")->as_string(), "t2");
  EXPECT_EQ(json::to_string(ok(call("audit_verify"))),
            fmt::format(R"({{"error":null,"ok":true,"records":{}}})", before + 3));

  // The oldest line changed after it was written: the newest records still read, the chain does not check.
  const fs::path log = state->paths.audit_log();
  std::stringstream content;
  content << std::ifstream(log).rdbuf();
  std::string text = content.str();
  // The quotes are part of the search so that the whole target value is matched. The replacement
  // is also four bytes long, so one character changes and the line remains valid JSON.
  text.replace(text.find("\"t0\""), 4, "\"tX\"");
  // The temporary stream is flushed and closed at the end of this statement, so the commands that
  // follow read the complete file.
  std::ofstream(log, std::ios::trunc) << text;
  EXPECT_EQ(ok(call("audit_tail", R"({"n":1})")).as_array().size(), 1u);
  EXPECT_EQ(json::to_string(ok(call("audit_verify"))),
            fmt::format(R"({{"error":"audit chain broken at seq {}","ok":false,"records":0}})", first));

  // However long the log, at most 500 come back (the copies need not chain: the tail does not check).
  const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  // `last` still ends with its newline, so 600 copies make 600 separate lines, enough to pass the
  // limit of 500 whatever the log held before.
  std::ofstream(log, std::ios::app) << [&] {
    std::string copies;
    for (int i = 0; i < 600; ++i) copies += last;
    return copies;
  }();
  EXPECT_EQ(ok(call("audit_tail", R"({"n":10000})")).as_array().size(), 500u);
}

// Engaging and releasing the switch is a simple way to produce two events in a known order. The
// release is newer and so stands at index 1.
TEST_F(CommandTableTest, ActivityRecentIsTheNewestEventsOldestFirst) {
  // With nothing recorded the reply is an empty array and not null, so the window can go through
  // it without a special case.
  EXPECT_EQ(ok(call("activity_recent", R"({"n":5000})")), json::Value(json::Array{}));
  edge::services::supervisor::engage_kill_switch(*state->supervisor);
  edge::services::supervisor::release_kill_switch(*state->supervisor);
  auto events = ok(call("activity_recent", R"({"n":5000})")).as_array();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].find("text")->as_string(), "Services resumed");
  EXPECT_EQ(ok(call("activity_recent", R"({"n":1})")).as_array().size(), 1u);
}

// Sends the same words once as a task and once as a chat, and compares what reaches the runner.
// The scripted runner needs one output for each run.
TEST_F(CommandTableTest, TaskRunIsAChatOfOneUserTurn) {
  auto runner = std::make_shared<test_support::ScriptedAgentRunner>();
  state->agent_runner = runner;
  runner->push(test_support::ScriptedAgentRunner::output("done"));
  runner->push(test_support::ScriptedAgentRunner::output("done"));
  const std::string grants = R"("grants":{"folders":[]},"computerConsent":false)";
  // fmt does not look for placeholders inside the arguments it inserts, so the braces in `grants`
  // need no doubling, while those of the format string do.
  auto task = ok(call("task_run", fmt::format(R"({{"agentId":"{}","task":" do it ",{}}})", kAgentId, grants)));
  auto chat = ok(call("chat_run", fmt::format(R"({{"agentId":"{}","turns":[{{"role":"user","text":" do it "}}],{}}})",
                                              kAgentId, grants)));
  for (const auto& id : std::vector<json::Value>{task, chat}) {
    ASSERT_TRUE(id.is_string());
    EXPECT_EQ(id.as_string().size(), 36u);
    // Parsing and writing the id again must give the same text, so the reply is already in the
    // standard form that `task_cancel` takes as `runId`.
    EXPECT_EQ(Uuid::parse(id.as_string()).value().to_string(), id.as_string());
  }
  // The commands answer with a run id while the run goes on in the background, so the test waits
  // for the runner to be called and does not assume it has been.
  ASSERT_TRUE(test_support::eventually([&] { return runner->calls().size() == 2; }));
  const auto calls = runner->calls();
  EXPECT_EQ(calls[0].turns.size(), 1u);
  // The runs may reach the runner in either order. Comparing the two calls with each other, and
  // using the same text in both, makes the order irrelevant.
  EXPECT_EQ(calls[0].turns, calls[1].turns);
  EXPECT_EQ(calls[0].turns[0].text, " do it ");
  EXPECT_EQ(calls[0].grants, calls[1].grants);
  // Cancelling a run that is not known succeeds, so a cancel that arrives after the run has ended
  // is no error for the window.
  EXPECT_EQ(ok(call("task_cancel", R"({"runId":"00000000-0000-4000-8000-000000000000"})")), json::Value());
  ASSERT_TRUE(test_support::eventually([&] { return state->run_results->get().size() == 2; }));
}

// One row of the key and session commands on a real Secret Service (tests/steps/30-secret-service.sh starts
// one with a fresh keyring).
TEST(CommandsOnTheSecretService, KeysAndTheSessionLiveInTheKeyring) {
  // The variable must be exactly "1". Without it the test is skipped, because it would otherwise
  // write to and delete from the keyring of whoever runs it.
  const char* wanted = std::getenv("VELMOR_TEST_SECRET_SERVICE");
  if (wanted == nullptr || std::string(wanted) != "1") GTEST_SKIP() << "no Secret Service of the test's own";
  test_support::DesktopAccount account;
  account.write_config({});
  auto state = desktop::state::create_edge_state(
      {.credentials = std::make_shared<platform::credentials::SecretServiceBackend>()});
  ASSERT_TRUE(state) << state.error().display();
  base::rt::Runtime runtime = base::rt::Runtime::multi_thread(1);
  auto& s = **state;
  // The `value()` opens the runtime's result, and the check is on the command's own. The lines
  // with `EXPECT_EQ` compare the answer inside it, since a successful "false" would also pass as
  // true.
  EXPECT_TRUE(runtime.block_on(secret_set(s, edge::records::ProviderKind::open_ai_compat, "sk-ring")).value());
  EXPECT_EQ(runtime.block_on(secret_exists(s, edge::records::ProviderKind::open_ai_compat)).value(), true);
  EXPECT_TRUE(runtime.block_on(secret_delete(s, edge::records::ProviderKind::open_ai_compat)).value());
  EXPECT_EQ(runtime.block_on(secret_exists(s, edge::records::ProviderKind::open_ai_compat)).value(), false);

  // The session is put straight into the credential store, which stands in for a sign-in and needs
  // no platform.
  ASSERT_TRUE(s.credential_secrets->set("velmor/session", "ring-session"));
  // Signed in, but the platform is not there to be told: the sign-out still forgets the session.
  {
    auto config = runtime.block_on(s.config.lock()).value();
    config->current.settings.velmor_base_url = "http://127.0.0.1:1";
  }
  EXPECT_TRUE(runtime.block_on(velmor_logout(s)).value());
  // Read from the store itself, so the check does not depend on what the sign-out reported.
  EXPECT_EQ(s.credential_secrets->get("velmor/session").value(), std::nullopt);
}

}  // namespace
}  // namespace desktop::commands
