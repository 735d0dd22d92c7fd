/*
 * Checks the Codex driver at two levels: helpers such as the thread parameters, turn table and
 * governance answers are called directly, while sign-in, turns, install and update run against a
 * scripted program put in the tool's place. The fixture lays out temporary runtime homes. A test
 * writes a scenario file for the scripted program, drives the driver through the fixture's
 * runtime, then reads back the log of what the program received. Scenario, log and governance are
 * shared state, so a scenario has to be written before the child that needs it starts, and the log
 * covers every child of one test.
 */
#include "edge-core/runtime_drivers/codex/codex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/rt/select.hpp"
#include "edge-core/runtime_drivers/codex/runtime.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/tool_context.hpp"
#include "tests/support/virtual_time.hpp"

namespace edge::personal_runtimes::codex {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace rt = base::rt;
using namespace std::chrono_literals;

// A text that does not parse is reported with its content, yet a default value is returned, so the
// test goes on. The helper returns a value, and gtest's ASSERT macros need a void function.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The stream is a temporary that closes at the end of its statement, so the full text is in the
// file before the next line can start a child that reads it.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

// A missing file gives an empty string instead of an error, so a comparison with the expected
// content then fails with a readable difference.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const fs::path kFakeCodex = fs::path(VELMOR_SOURCE_DIR) / "edge-core/runtime_drivers/codex/testdata/fake_codex.py";

// Two tools are declared but just "search" answers. Its text carries the call id, so call "k1"
// yields "found k1" and a test can tell which call was served. Another name, the declared "fetch"
// included, comes back as a failure value, which the driver has to turn into a tool result the
// model can read.
struct Tools : bridges::CloudToolExecutor {
  std::vector<bridges::CloudToolDefinition> definitions() const override {
    return {{"search", "Searches the knowledge base", parse(R"({"type":"object"})")},
            {"fetch", "Fetches a page", parse(R"({"properties":{"url":{"type":"string"}},"type":"object"})")}};
  }
  rt::Task<std::expected<bridges::CloudToolResult, ProviderFailure>> call(bridges::CloudToolCall call) override {
    if (call.name != "search") {
      co_return std::unexpected(
          ProviderFailure(ProviderErrorCode::unsupported_capability, fmt::format("{} is not available to this model turn", call.name)));
    }
    co_return bridges::CloudToolResult{"found " + call.call_id, {{"image/png", "iVBO", std::nullopt}}, true};
  }
};

// The runtime homes in a temporary folder, the fake app-server installed as the recorded version, and a
// delegated task's governance over the workspace "ws".
struct CodexFixture : ::testing::Test {
  // Declared before the homes because members are initialised in declaration order and the homes
  // take their path from this temporary folder. It is also destroyed last, after the runtime and
  // the homes that use it.
  test_support::ToolContextFixture f;
  // Live runtime children keep a current-thread runtime busy, so the driver runs on threads of its own.
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  store::RuntimeHomes homes{f.dir / "runtimes"};
  // Held by shared pointer and handed to each spec, so a change a test makes later, such as
  // switching `writable` or cancelling, is seen by a session that is already open.
  std::shared_ptr<GovernanceContext> governance = std::make_shared<GovernanceContext>();

  // The workspace folder is created before the grant that names it is validated. Grant and
  // workspace name the same folder, so a path below "ws" passes and a sibling such as "elsewhere"
  // does not. `writable` is a separate switch that can refuse changes even inside the granted
  // folder.
  CodexFixture() {
    fs::create_directories(f.dir / "ws");
    governance->grants = f.validated({.folders = {{f.dir / "ws", true, true}}});
    governance->task_id = "task-1";
    governance->actor = f.context.actor;
    governance->denylist = f.context.denylist;
    governance->audit = f.context.audit;
    governance->activity = f.context.activity;
    governance->control_plane = std::make_shared<ControlPlaneState>();
    governance->writable = true;
    governance->workspace = f.dir / "ws";
  }

  // The scenario and the log lie directly in this folder, beside "home" and not in it. Signing out
  // removes "home", so the log survives and can still be read and counted afterwards.
  fs::path codex_dir() const { return homes.root() / "codex"; }

  // Program and record must name the same version, since a record whose folder holds no program is
  // treated as no record. The argument sets just the folder and the record; the version the
  // program announces comes from the scenario. Installing 0.147.0 with a scenario of "codex-cli
  // 0.139.9" therefore probes as 0.139.9.
  void install_fake(std::string_view version = "0.147.0") {
    const auto program = codex_runtime::version_folder(homes, version) / "node_modules/@openai" /
                         codex_runtime::kPlatformPackage / "vendor" / codex_runtime::kTargetTriple / "bin/codex";
    fs::create_directories(program.parent_path());
    fs::copy_file(kFakeCodex, program, fs::copy_options::overwrite_existing);
    // Sets the execute bit whatever mode the source file has, because the driver's discovery
    // passes over a program that is not executable.
    fs::permissions(program, fs::perms::owner_all);
    write_file(codex_runtime::cli_folder(homes) / "current-version.txt", version);
  }
  // Replaces the whole file, so replies or a version set by an earlier call are gone unless they
  // are written again.
  void scenario(std::string_view text) { write_file(codex_dir() / "fake-scenario.json", text); }

  // The messages the fake received, in order.
  std::vector<json::Value> received() const {
    std::vector<json::Value> out;
    std::ifstream in(codex_dir() / "fake-received.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto entry = parse(line);
      // The logged message is itself JSON text inside a JSON string, hence the second parse.
      // Entries without "line", such as the start marks, are skipped.
      if (const auto* l = entry.find("line")) out.push_back(parse(l->as_string()));
    }
    return out;
  }
  // Counts the children started, as opposed to requests sent. The search includes both quotes:
  // inside a logged message quotes are escaped, so the word there is followed by a backslash and
  // does not match. Each matching line adds 1.
  int starts() const {
    int n = 0;
    std::ifstream in(codex_dir() / "fake-received.jsonl");
    for (std::string line; std::getline(in, line);) n += line.find("\"started\"") != std::string::npos;
    return n;
  }
  // The received message with this method, or with this id when it is an answer.
  std::optional<json::Value> message(std::string_view method) const {
    // Returns the first match in the log. After three sign-ins, asking for "account/login/start"
    // gives the parameters of the first one.
    for (const auto& m : received()) {
      const auto* name = m.find("method");
      if (name && name->is_string() && name->as_string() == method) return m;
    }
    return std::nullopt;
  }
  // The scripted program numbers its requests with strings such as "srv-1". The type check keeps
  // numeric ids away from `as_string`, and the check for a missing "method" keeps a request sent
  // by the driver from being taken for an answer.
  std::optional<json::Value> answer(std::string_view id) const {
    for (const auto& m : received()) {
      const auto* i = m.find("id");
      if (i && i->is_string() && i->as_string() == id && !m.find("method")) return m;
    }
    return std::nullopt;
  }

  // The default registry is a loopback address, so a test that passes none does not ask the public
  // registry. Opening a thread or listing models must then work without a release answer, because
  // the automatic update check does not fail its caller.
  std::shared_ptr<CodexDriver> driver(std::string registry = "http://127.0.0.1:9") {
    CodexDriver::Options options;
    options.homes = homes;
    options.client_version = "0.3.0";
    options.registry_url = std::move(registry);
    options.account_web_url = "https://account.example";
    return std::make_shared<CodexDriver>(std::move(options));
  }

  // The session key equals the task id in the governance, and both refer to the same workspace. A
  // model is named so that opening a thread needs no model list; the test of the default model
  // clears it.
  SessionSpec spec() const {
    SessionSpec s;
    s.session_key = "task-1";
    s.workspace = f.dir / "ws";
    s.workspace_writable = true;
    s.governance = governance;
    s.model = "gpt-test";
    return s;
  }
};

// The events sent so far (each as its JSON), waiting a moment for stragglers.
rt::Task<std::vector<std::string>> drain(rt::BroadcastReceiver<NormalizedProviderEvent>& events) {
  std::vector<std::string> out;
  for (;;) {
    // The 300 ms apply to each event and start again after one arrives, so a steady stream is read
    // to its end. A quiet gap or a failed receive ends the loop, which means each call costs up to
    // 300 ms after the last event.
    auto next = co_await rt::timeout(300ms, events.recv());
    if (!next || !*next) break;
    out.push_back(json::to_string((*next)->to_value()));
  }
  co_return out;
}

// Whole JSON texts are compared, with members in alphabetical order, so an added, missing or
// renamed parameter fails here. The first case shows the defaults: without write permission the
// sandbox is "read-only", and absent tools are sent as an explicit null.
TEST(CodexThreads, ThreadParametersAndTurnInput) {
  SessionSpec s;
  s.workspace = "/home/u/ws";
  EXPECT_EQ(json::to_string(thread_params(std::nullopt, s)),
            R"({"approvalPolicy":"never","cwd":"/home/u/ws","dynamicTools":null,"sandbox":"read-only"})");
  // Write permission changes the sandbox to "workspace-write", and the model name is trimmed, so "
  // gpt-5  " is sent as "gpt-5". Each tool definition gains a "type" of "function".
  s.workspace_writable = true;
  s.instructions = "Be brief.";
  s.model = "  gpt-5  ";
  s.cloud_tools = std::make_shared<Tools>();
  EXPECT_EQ(json::to_string(thread_params(std::nullopt, s)),
            R"({"approvalPolicy":"never","cwd":"/home/u/ws","developerInstructions":"Be brief.",)"
            R"("dynamicTools":[{"description":"Searches the knowledge base","inputSchema":{"type":"object"},"name":"search","type":"function"},)"
            R"({"description":"Fetches a page","inputSchema":{"properties":{"url":{"type":"string"}},"type":"object"},"name":"fetch","type":"function"}],)"
            R"("model":"gpt-5","sandbox":"workspace-write"})");
  // A model of blanks is empty after trimming and is left out, not sent as an empty name. The
  // instructions are still set in the spec, yet they are absent here: they go out when a thread
  // starts, not when one is resumed by its id.
  s.cloud_tools = nullptr;
  s.model = "   ";
  EXPECT_EQ(json::to_string(thread_params(std::string("thr-9"), s)),
            R"({"approvalPolicy":"never","cwd":"/home/u/ws","dynamicTools":null,"sandbox":"workspace-write","threadId":"thr-9"})");

  // The text item comes first even when the text is empty. An image becomes a data URL made of its
  // type and its base64 data, and the file name "a.png" is not sent.
  TurnInput input{"", {{"image/png", "iVBO", "a.png"}, {"image/jpeg", "/9j/", std::nullopt}}};
  EXPECT_EQ(json::to_string(turn_input_items(input)),
            R"([{"text":"","text_elements":[],"type":"text"},{"type":"image","url":"data:image/png;base64,iVBO"},)"
            R"({"type":"image","url":"data:image/jpeg;base64,/9j/"}])");
}

// A completion can arrive before the caller has registered the turn, because it may follow the
// start reply at once. Registering "t1" after its outcome was delivered returns that outcome
// directly, while "t2", with none stored, gets a receiver to wait on.
TEST(CodexThreads, TurnTableKeepsEarlyOutcomesAndTheExit) {
  TurnTable table;
  deliver_outcome(table, "t1", TurnOutcome{std::nullopt, true});
  auto early = register_turn(table, "t1");
  ASSERT_TRUE(std::holds_alternative<TurnOutcome>(early));
  EXPECT_TRUE(std::get<TurnOutcome>(early).interrupted);
  EXPECT_TRUE(std::holds_alternative<rt::OneshotReceiver<TurnOutcome>>(register_turn(table, "t2")));
  EXPECT_EQ(table.waiting.size(), 1u);
  // Outcomes without a waiting turn are kept up to a limit, and the oldest go first. Of x0 to x19
  // the front is x4 afterwards, so four were dropped and sixteen remain. The limit keeps
  // completions that nobody claims from piling up.
  for (int i = 0; i < 20; ++i) deliver_outcome(table, fmt::format("x{}", i), TurnOutcome{});
  EXPECT_EQ(table.early.size(), kEarlyOutcomes);
  EXPECT_EQ(table.early.front().first, "x4");
  // Once the exit is recorded, a newly registered turn receives it immediately. Without this a
  // turn started after the child's end would wait for a completion that cannot come.
  table.exited = TurnOutcome{ProviderFailure(ProviderErrorCode::runtime_crashed, "gone"), true};
  auto late = register_turn(table, "t3");
  ASSERT_TRUE(std::holds_alternative<TurnOutcome>(late));
  EXPECT_EQ(std::get<TurnOutcome>(late).failure->code, ProviderErrorCode::runtime_crashed);
}

// Applies a run of notifications to one state and compares the whole state after each, so a step
// depends on those before it and the order of the rows matters.
TEST(CodexThreads, ControlConnectionAccountState) {
  struct Step {
    const char* method;
    const char* params;
    const char* expected;  // "account plan pending signed_in login_succeeded windows"
  };
  // With no sign-in pending, a completion without an id counts. While L1 is pending, one for L2 or
  // one without an id changes nothing; the one for L1 does, and its "yes" is no boolean, so it
  // reads as false. A rate limit update merges: the second names just the primary window, yet two
  // windows remain.
  const Step steps[] = {
      {"account/updated", R"({"account": {"type": "chatgpt", "email": "a@b.c", "planType": "plus"}})",
       "a@b.c plus - true - 0"},
      {"account/updated", R"({"account": null})", "- - - false - 0"},
      {"account/login/completed", R"({"success": true})", "- - - true true 0"},
      {"set-pending", "", "- - L1 true - 0"},
      {"account/login/completed", R"({"loginId": "L2", "success": false})", "- - L1 true - 0"},
      {"account/login/completed", R"({"success": false})", "- - L1 true - 0"},
      {"account/login/completed", R"({"loginId": "L1", "success": "yes"})", "- - L1 false false 0"},
      {"account/rateLimits/updated", R"({"rateLimits": {"primary": {"usedPercent": 5}, "secondary": {"usedPercent": 6}}})",
       "- - L1 false false 2"},
      {"account/rateLimits/updated", R"({"rateLimits": {"primary": {"usedPercent": 9}}})", "- - L1 false false 2"},
      {"thread/started", R"({})", "- - L1 false false 2"},
  };
  CodexAccountState state;
  for (const auto& step : steps) {
    // Not a notification: it writes the state directly to the condition of a started sign-in, with
    // L1 pending and no result yet. The signed-in flag stays as the row before left it.
    if (std::string_view(step.method) == "set-pending") {
      state.pending_login_id = "L1";
      state.login_succeeded.reset();
    } else {
      apply_account_notification(state, step.method, parse(step.params));
    }
    const auto opt = [](const std::optional<std::string>& s) { return s.value_or("-"); };
    // Three cases are kept apart: "-" while no result is known, otherwise "true" or "false".
    // Merging the first and last would hide a failed sign-in.
    const std::string login = state.login_succeeded ? (*state.login_succeeded ? "true" : "false") : "-";
    EXPECT_EQ(fmt::format("{} {} {} {} {} {}", opt(state.account_label), opt(state.plan_label),
                          opt(state.pending_login_id), state.signed_in, login, state.usage_windows.size()),
              step.expected)
        << step.method << " " << step.params;
  }
  // The count of two windows alone would not show that the later update took effect; the value 9
  // in place of 5 does.
  EXPECT_EQ(state.usage_windows.at("codex_primary").used_percent, 9.0);
}

// Calls the answering function directly, with no child, so each row tests one decision of the
// governance.
TEST_F(CodexFixture, RuntimeRequestsAreAnsweredAfterGovernance) {
  // The folder exists but lies outside the grant, so the refusals below come from the missing
  // grant and not from a missing folder.
  fs::create_directories(f.dir / "elsewhere");
  struct Case {
    const char* method;
    std::string params;
    bool writable;
    const char* expected;
  };
  const std::string ws = (f.dir / "ws").string();
  const std::string elsewhere = (f.dir / "elsewhere").string();
  // The older approval methods answer "approved" or "denied", the "item/" ones "accept" or
  // "decline", and mixing them up breaks the protocol. One path outside the grant refuses the
  // whole patch, even beside an allowed "a.txt". With no path named, `writable` alone decides. A
  // request to widen permissions gets an empty grant instead of an error, and an unknown method
  // gets an error, not silence.
  const Case cases[] = {
      {"applyPatchApproval", R"({"fileChanges": {"b.txt": {}, "a.txt": {}}})", true, R"({"decision":"approved"})"},
      {"applyPatchApproval", fmt::format(R"({{"fileChanges": {{"a.txt": {{}}, "{}/x.txt": {{}}}}}})", elsewhere), true,
       R"({"decision":"denied"})"},
      {"applyPatchApproval", R"({"fileChanges": {}})", true, R"({"decision":"approved"})"},
      {"applyPatchApproval", R"({})", false, R"({"decision":"denied"})"},
      {"execCommandApproval", R"({"command": ["git", 5, "status"]})", true, R"({"decision":"approved"})"},
      {"execCommandApproval", R"({"command": ["git", "status"]})", false, R"({"decision":"denied"})"},
      {"item/fileChange/requestApproval", fmt::format(R"({{"grantRoot": "{}"}})", ws), true, R"({"decision":"accept"})"},
      {"item/fileChange/requestApproval", fmt::format(R"({{"grantRoot": "{}"}})", elsewhere), true,
       R"({"decision":"decline"})"},
      {"item/fileChange/requestApproval", R"({"grantRoot": 5})", false, R"({"decision":"decline"})"},
      {"item/commandExecution/requestApproval", R"({"command": "ls"})", true, R"({"decision":"accept"})"},
      {"item/commandExecution/requestApproval", R"({"command": "ls"})", false, R"({"decision":"decline"})"},
      {"item/permissions/requestApproval", R"({"permissions": {"network": true}})", true,
       R"({"permissions":{},"scope":"turn"})"},
      {"item/tool/requestUserInput", R"({"questions": []})", true, R"({"answers":{}})"},
      {"mcpServer/elicitation/request", R"({})", true, R"({"action":"decline","content":null})"},
      {"item/somethingNew", R"({})", true, "error: item/somethingNew is not available in Velmor"},
  };
  for (const auto& c : cases) {
    // Changes the shared governance before the call, so every row has to state its own value;
    // otherwise it would inherit the one from the row before.
    governance->writable = c.writable;
    const json::Value params = parse(c.params);
    auto answer = runtime.block_on(answer_request(governance.get(), c.method, params));
    ASSERT_TRUE(answer && *answer) << c.method;
    const std::string got = (*answer)->result ? json::to_string(*(*answer)->result) : "error: " + *(*answer)->error_message;
    EXPECT_EQ(got, c.expected) << c.method << " " << c.params;
  }
  // The refusal to widen permissions is recorded and told, whatever the grants.
  const auto records = f.records();
  ASSERT_FALSE(records.empty());
  bool refused = false;
  for (const auto& r : records) {
    // The log also holds entries from the other rows, so it is searched for one record that
    // matches in action, outcome and target together. The target is the requested permissions as
    // JSON text.
    refused |= r.event.action == "provider_permission_widening" && r.event.outcome == "denied" &&
               r.event.target == R"({"network":true})";
  }
  EXPECT_TRUE(refused);
  bool told = false;
  for (const auto& e : f.context.activity->recent(100)) {
    told |= e.text == "OpenAI Codex asked to widen its permissions; Velmor refused";
  }
  EXPECT_TRUE(told);
}

TEST_F(CodexFixture, ProbeVersionsAndVerdicts) {
  struct Verdict {
    RuntimeVersion version;
    const char* expected;
  };
  // One overload for each verdict and no catch-all, so a new alternative in the variant stops the
  // test from compiling until it is given a text.
  const auto text = [](const auto& verdict) {
    struct V {
      std::string operator()(const RuntimeProbe::Supported&) const { return "supported"; }
      std::string operator()(const RuntimeProbe::TooOld& t) const { return "too_old " + to_string(t.required); }
      std::string operator()(const RuntimeProbe::NewerThanTested& n) const { return "newer_than_tested " + to_string(n.tested); }
    };
    return std::visit(V{}, verdict);
  };
  // The samples sit on both sides of each bound: 0.139.9 is too old while 0.140.0 passes, and
  // 0.147.0 passes while 0.148.0 is newer than tested. A comparison that excluded an end would
  // fail on 0.140.0 or 0.147.0.
  for (const auto& c : {Verdict{{0, 139, 9}, "too_old 0.140.0"}, Verdict{{0, 140, 0}, "supported"},
                        Verdict{{0, 147, 0}, "supported"}, Verdict{{0, 148, 0}, "newer_than_tested 0.147.0"}}) {
    EXPECT_EQ(text(version_verdict(c.version)), c.expected) << to_string(c.version);
  }

  auto codex = driver();
  // Nothing recorded and no "codex" on the search path.
  EXPECT_EQ(codex->installed_runtime_path(), "codex");
  // A missing runtime is an ordinary probe result, not a failure. The result has two layers: the
  // outer one tells whether the task finished, the inner one is the driver's answer, and both are
  // checked before the value is read. The suggested command says "latest" because no release has
  // been looked up.
  auto missing = runtime.block_on(codex->probe());
  ASSERT_TRUE(missing && *missing);
  EXPECT_FALSE((*missing)->installed);
  EXPECT_FALSE((*missing)->verdict);
  EXPECT_EQ((*missing)->install_command,
            fmt::format("npm install --prefix {}/codex/cli/latest --no-save --ignore-scripts @openai/codex@latest",
                        homes.root().string()));
  // The launch is a plain function, so a coroutine wraps it to run on the runtime. The lambda's
  // captures live in the temporary lambda object, which lasts to the end of this full expression;
  // the task must finish within it, as `block_on` ensures.
  auto not_installed = runtime.block_on([&]() -> rt::Task<std::expected<bridges::RuntimeChild, ProviderFailure>> {
    co_return codex->prepare_launch(f.dir.path());
  }());
  ASSERT_TRUE(not_installed);
  ASSERT_FALSE(*not_installed);
  EXPECT_EQ(not_installed->error().code, ProviderErrorCode::runtime_not_installed);
  // Verification without a runtime succeeds with default facts and starts no child, so a status
  // page can ask before anything is installed.
  auto facts = runtime.block_on(codex->verify());
  ASSERT_TRUE(facts && *facts);
  EXPECT_EQ(**facts, ConnectionVerification{});
  EXPECT_EQ(starts(), 0);

  install_fake();
  // The version is accepted from standard error too, and the answer counts, not the folder name:
  // the folder says 0.147.0, but the verdict follows 0.139.9.
  scenario(R"({"version": "codex-cli 0.139.9", "version_on_stderr": true})");
  auto old = runtime.block_on(codex->probe());
  ASSERT_TRUE(old && *old);
  EXPECT_TRUE((*old)->installed);
  EXPECT_EQ((*old)->version, (RuntimeVersion{0, 139, 9}));
  EXPECT_EQ(text(*(*old)->verdict), "too_old 0.140.0");
}

TEST_F(CodexFixture, HandshakeChecksTheIsolatedHome) {
  // The home is created first so that the link and the real path can both be resolved to it. The
  // link and extra trailing slashes still name the same home, while "HOME" differs from "home"
  // because bytes are compared.
  fs::create_directories(homes.root() / "codex/home");
  fs::create_symlink(homes.root() / "codex", f.dir / "link");
  EXPECT_TRUE(same_home(f.dir / "link/home/", homes.root() / "codex/home"));
  EXPECT_TRUE(same_home((homes.root() / "codex/home").string() + "///", homes.root() / "codex/home"));
  EXPECT_FALSE(same_home((homes.root() / "codex/HOME").string(), homes.root() / "codex/home"));

  install_fake();
  auto codex = driver();
  // A child that reports another home is refused with a start failure, since it would read and
  // write sign-in data outside the isolated folder.
  scenario(R"({"replies": {"initialize": [{"result": {"codexHome": "/somewhere/else"}}]}})");
  auto foreign = runtime.block_on(codex->verify());
  ASSERT_TRUE(foreign);
  ASSERT_FALSE(*foreign);
  EXPECT_EQ(foreign->error().code, ProviderErrorCode::runtime_start_failed);
  EXPECT_EQ(foreign->error().message, kForeignHome);

  // A home that is not a string, here 17, is no mismatch, and the handshake goes on. The same
  // driver is used again, so the refused child before must not have been kept as the control
  // connection. An API key account has a label but no plan.
  scenario(R"({"replies": {"initialize": [{"result": {"codexHome": 17}}],
               "account/read": [{"result": {"account": {"type": "apiKey"}}}]}})");
  auto facts = runtime.block_on(codex->verify());
  ASSERT_TRUE(facts && *facts) << (facts && !*facts ? facts->error().message : "");
  EXPECT_EQ((*facts)->status, ConnectionStatus::connected);
  EXPECT_EQ((*facts)->account_label, "API key");
  EXPECT_EQ((*facts)->plan_label, std::nullopt);
  EXPECT_EQ((*facts)->runtime_version, (RuntimeVersion{0, 147, 0}));
  EXPECT_EQ((*facts)->capabilities.size(), 6u);
  auto init = message("initialize");
  ASSERT_TRUE(init);
  EXPECT_EQ(json::to_string(*init->find("params")),
            R"({"capabilities":{"experimentalApi":true},"clientInfo":{"name":"velmor_desktop","title":"Velmor Desktop","version":"0.3.0"}})");
  auto initialized = message("initialized");
  ASSERT_TRUE(initialized);
  // A notification has no id, so no reply may be awaited for it.
  EXPECT_EQ(json::to_string(*initialized), R"({"jsonrpc":"2.0","method":"initialized","params":null})");
  (void)runtime.block_on(codex->shutdown());
}

// The scenario's third reply is followed by the child's exit, which lets the test see both sharing
// and replacement by counting starts.
TEST_F(CodexFixture, OneControlChildServesConcurrentCallersAndIsReplacedWhenItDies) {
  install_fake();
  scenario(R"({"replies": {"account/read": [{"result": {"account": null}}, {"result": {"account": null}},
                                            {"result": {"account": null}, "exit": {"stderr": "bye"}},
                                            {"result": {"account": null}}]}})");
  auto codex = driver();
  // Both calls are spawned so that the second can come in while the first is still starting the
  // child. The sum counts callers that got a good answer, and 2 answers with 1 start show that
  // they shared one connection.
  auto both = runtime.block_on([&]() -> rt::Task<int> {
    auto a = rt::spawn(codex->verify());
    auto b = rt::spawn(codex->verify());
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return (ra && *ra && (*ra)->status == ConnectionStatus::disconnected) +
              (rb && *rb && (*rb)->status == ConnectionStatus::disconnected);
  }());
  EXPECT_EQ(both.value_or(0), 2);
  EXPECT_EQ(starts(), 1);
  auto third = runtime.block_on(codex->verify());
  ASSERT_TRUE(third && *third);
  // The control child has exited after its third answer; the next request starts another.
  (void)runtime.block_on(rt::sleep(500ms));
  auto fourth = runtime.block_on(codex->verify());
  ASSERT_TRUE(fourth && *fourth) << (fourth && !*fourth ? fourth->error().message : "");
  EXPECT_EQ(starts(), 2);
  (void)runtime.block_on(codex->shutdown());
}

// The messages under "after" follow the start reply directly. Those with an id are requests the
// driver must answer while the turn is running; the others are notifications that become events.
TEST_F(CodexFixture, ATurnStreamsItsEventsAndAnswersTheRuntimeOnTheWay) {
  install_fake();
  scenario(R"({"replies": {"turn/start": [{"result": {"turn": {"id": "turn-1"}}, "after": [
      {"method": "item/agentMessage/delta", "params": {"delta": "Hel"}},
      {"method": "item/agentMessage/delta", "params": {"delta": "lo"}},
      {"method": "item/started", "params": {"item": {"type": "commandExecution", "id": "c1", "command": "ls"}}},
      {"id": "srv-1", "method": "item/commandExecution/requestApproval", "params": {"command": "ls"}},
      {"id": "srv-2", "method": "item/unknownThing", "params": {}},
      {"id": "srv-3", "method": "item/tool/call", "params": {"callId": "k1", "tool": "search", "arguments": {}}},
      {"id": "srv-4", "method": "item/tool/call", "params": {"callId": "k2", "tool": "nope"}},
      {"id": "srv-5", "method": "currentTime/read", "params": {}},
      {"method": "turn/completed", "params": {"turn": {"id": "turn-1", "status": "completed"}}}]}]}})");
  auto codex = driver();
  auto s = spec();
  s.cloud_tools = std::make_shared<Tools>();
  s.instructions = "Be brief.";
  auto done = runtime.block_on([&]() -> rt::Task<std::vector<std::string>> {
    auto session = co_await codex->start_session(std::move(s));
    // ASSERT macros contain a plain `return`, which a coroutine does not allow, so the failure is
    // added by hand and the coroutine left with `co_return`.
    if (!session) {
      ADD_FAILURE() << session.error().message;
      co_return std::vector<std::string>{};
    }
    EXPECT_EQ((*session)->provider_session_id(), "thr-1");
    // Subscribed before the turn starts, so that the first event, "turn_started", is among those
    // collected.
    auto events = (*session)->subscribe();
    TurnInput input{"hi", {{"image/png", "iVBO", "a.png"}, {"image/jpeg", "/9j/", std::nullopt}}};
    auto outcome = co_await (*session)->run_turn(std::move(input));
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message);
    if (outcome) {
      EXPECT_EQ(outcome->status, TurnStatus::completed);
    }
    auto seen = co_await drain(events);
    co_await (*session)->close();
    co_return seen;
  }());
  ASSERT_TRUE(done);
  // One started command gives two events, requested and then started. The approval and the tool
  // and time requests add none; their effect is checked in the log of answers below.
  const std::vector<std::string> expected = {
      R"({"event":"turn_started"})",
      R"({"event":"assistant_text_delta","text":"Hel"})",
      R"({"event":"assistant_text_delta","text":"lo"})",
      R"({"args_summary":"ls","event":"tool_call_requested","id":"c1","risk":"execute","tool":"run command"})",
      R"({"event":"tool_call_started","id":"c1"})",
      R"({"event":"turn_completed","status":"completed"})",
  };
  EXPECT_EQ(*done, expected);

  auto start = message("thread/start");
  ASSERT_TRUE(start);
  EXPECT_EQ(json::to_string(*start->find("params")),
            fmt::format(R"({{"approvalPolicy":"never","cwd":"{}","developerInstructions":"Be brief.","dynamicTools":[)"
                        R"({{"description":"Searches the knowledge base","inputSchema":{{"type":"object"}},"name":"search","type":"function"}},)"
                        R"({{"description":"Fetches a page","inputSchema":{{"properties":{{"url":{{"type":"string"}}}},"type":"object"}},"name":"fetch","type":"function"}}],)"
                        R"("model":"gpt-test","sandbox":"workspace-write"}})",
                        (f.dir / "ws").string()));
  auto turn = message("turn/start");
  ASSERT_TRUE(turn);
  EXPECT_EQ(json::to_string(*turn->find("params")),
            R"({"input":[{"text":"hi","text_elements":[],"type":"text"},{"type":"image","url":"data:image/png;base64,iVBO"},)"
            R"({"type":"image","url":"data:image/jpeg;base64,/9j/"}],"threadId":"thr-1"})");
  // Takes the result if there is one and else the error, so both kinds compare as text. "none"
  // marks a request that was left unanswered, which would leave the runtime waiting.
  const auto result = [&](std::string_view id) {
    auto a = answer(id);
    return a ? json::to_string(a->find("result") ? *a->find("result") : *a->find("error")) : std::string("none");
  };
  EXPECT_EQ(result("srv-1"), R"({"decision":"accept"})");
  // -32601 is the JSON-RPC code for an unknown method. The tool that does not exist, srv-4, is
  // treated differently: it gets a normal result with "success" false, so the model can read why
  // and carry on.
  EXPECT_EQ(result("srv-2"), R"({"code":-32601,"message":"item/unknownThing is not available in Velmor"})");
  EXPECT_EQ(result("srv-3"),
            R"({"contentItems":[{"text":"found k1","type":"inputText"},{"imageUrl":"data:image/png;base64,iVBO","type":"inputImage"}],"success":true})");
  EXPECT_EQ(result("srv-4"),
            R"({"contentItems":[{"text":"nope is not available to this model turn","type":"inputText"}],"success":false})");
  // The time changes from run to run, so a lower bound is checked instead of a text.
  auto now = answer("srv-5");
  ASSERT_TRUE(now);
  EXPECT_GT(now->find("result")->find("currentTimeAt")->as_u64(), 1700000000u);
}

// "completed", "cancelled", or "{code} {retryable} {message}" of one turn with the prompt "go".
rt::Task<std::string> turn_text(std::shared_ptr<RuntimeSession> session) {
  // The session is a by-value parameter, so the coroutine's frame holds a share of it and keeps it
  // alive while the turn runs as a spawned task.
  TurnInput input{"go", {}};
  auto r = co_await session->run_turn(std::move(input));
  if (r) co_return std::string(name(r->status));
  co_return fmt::format("{} {} {}", name(r.error().code), r.error().retryable, r.error().message);
}

TEST_F(CodexFixture, TurnEndingsFailuresAndRuntimeExit) {
  install_fake();
  // Turn 1 is interrupted and reads as cancelled. For turn 2 the error with "willRetry" is passed
  // over, and the next one, with status 429 nested under an arbitrary key, becomes a retryable
  // rate limit. The third reply has no turn id and fails at once. Turn 4 gets no completion and is
  // still waiting when the reply for turn 5 is followed by the exit.
  scenario(R"({"replies": {"turn/start": [
      {"result": {"turn": {"id": "turn-1"}}, "after": [
          {"method": "turn/completed", "params": {"turn": {"id": "turn-1", "status": "interrupted"}}}]},
      {"result": {"turn": {"id": "turn-2"}}, "after": [
          {"method": "error", "params": {"turnId": "turn-2", "willRetry": true, "error": {"message": "retrying"}}},
          {"method": "error", "params": {"turnId": "turn-2", "error": {"message": "slow down", "codexErrorInfo": {"x": {"httpStatusCode": 429}}}}}]},
      {"result": {}},
      {"result": {"turn": {"id": "turn-4"}}},
      {"result": {"turn": {"id": "turn-5"}}, "exit": {"stderr": "fatal: out of memory", "code": 3}}]}})");
  auto codex = driver();
  auto seen = runtime.block_on([&]() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto session = co_await codex->start_session(spec());
    if (!session) {
      ADD_FAILURE() << session.error().message;
      co_return out;
    }
    auto events = (*session)->subscribe();
    std::shared_ptr<RuntimeSession> live = *session;
    // Completions that arrive right behind the turn/start reply reach the turn at once.
    auto first = co_await rt::timeout(20s, turn_text(live));
    out.push_back(first ? *first : "timed out");
    auto second = co_await rt::timeout(20s, turn_text(live));
    out.push_back(second ? *second : "timed out");
    auto third = co_await turn_text(live);
    out.push_back(third);
    // Two turns waiting when the runtime exits.
    auto a = rt::spawn(turn_text(live));
    // Both turns are expected to fail with the same text, taken from the child's standard error,
    // so it does not matter which of them starts first.
    auto b = rt::spawn(turn_text(live));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    out.push_back(ra.value_or("lost"));
    out.push_back(rb.value_or("lost"));
    // Keeps just the exit event; the start and failure events of the five turns would otherwise
    // have to be listed. Its "expected" is false because nobody asked the child to stop.
    for (auto& e : co_await drain(events)) {
      if (e.find("runtime_exited") != std::string::npos) out.push_back(e);
    }
    co_return out;
  }());
  ASSERT_TRUE(seen);
  const std::vector<std::string> expected = {
      "cancelled",
      "rate_limited true slow down",
      "protocol_mismatch false turn/start returned no turn id",
      "runtime_crashed true fatal: out of memory",
      "runtime_crashed true fatal: out of memory",
      R"({"event":"runtime_exited","exit_code":null,"expected":false})",
  };
  EXPECT_EQ(*seen, expected);
}

// No scenario is written, so the scripted program gives its default replies and sends no
// completion. The turn therefore stays open until the cancellation ends it.
TEST_F(CodexFixture, CancellingTheRunEndsAWaitingTurn) {
  install_fake();
  auto codex = driver();
  auto ended = runtime.block_on([&]() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto session = co_await codex->resume_session("thr-stored", spec());
    if (!session) {
      ADD_FAILURE() << session.error().message;
      co_return out;
    }
    // The id comes from the reply, "thr-1", and not from the "thr-stored" that was asked for.
    // Later requests must use the id the runtime reported, as the interrupt below shows.
    out.push_back((*session)->provider_session_id());
    auto events = (*session)->subscribe();
    // With no turn running an interrupt succeeds and sends nothing. The count at the end relies on
    // this: two calls, one message.
    EXPECT_TRUE(co_await (*session)->interrupt());
    TurnInput input{"go", {}};
    auto waiting = rt::spawn((*session)->run_turn(std::move(input)));
    // Gives the start reply time to arrive, because the interrupt message has to name the turn's
    // id.
    co_await rt::sleep(300ms);
    EXPECT_TRUE(co_await (*session)->interrupt());
    // The interrupt was sent but no completion followed, so this cancellation is what releases the
    // waiting turn. It also ends the child, which is why the exit event says it was expected.
    governance->cancel.cancel();
    auto r = co_await waiting.join();
    if (r && !*r) out.push_back(fmt::format("{} {}", name(r->error().code), r->error().message));
    // The failed turn and the runtime's end are told from two tasks, in either order.
    auto seen = co_await drain(events);
    // Sorting the JSON texts gives one fixed order: those starting with "code" come before
    // "event", and "runtime_exited" before "turn_started".
    std::sort(seen.begin(), seen.end());
    for (auto& e : seen) out.push_back(e);
    co_return out;
  }());
  ASSERT_TRUE(ended);
  const std::vector<std::string> expected = {
      "thr-1",
      "turn_cancelled the turn ended without a completion notification",
      R"({"code":"turn_cancelled","event":"turn_failed","retryable":false,"sanitized_message":"the turn ended without a completion notification"})",
      R"({"event":"runtime_exited","exit_code":null,"expected":true})",
      R"({"event":"turn_started"})",
  };
  EXPECT_EQ(*ended, expected);
  auto resume = message("thread/resume");
  ASSERT_TRUE(resume);
  EXPECT_EQ(json::to_string(*resume->find("params")),
            fmt::format(R"({{"approvalPolicy":"never","cwd":"{}","dynamicTools":null,"model":"gpt-test","sandbox":"workspace-write","threadId":"thr-stored"}})",
                        (f.dir / "ws").string()));
  auto interrupt = message("turn/interrupt");
  ASSERT_TRUE(interrupt);
  EXPECT_EQ(json::to_string(*interrupt->find("params")), R"({"threadId":"thr-1","turnId":"turn-1"})");
  int interrupts = 0;
  for (const auto& m : received()) interrupts += m.find("method") && m.find("method")->as_string() == "turn/interrupt";
  EXPECT_EQ(interrupts, 1);
}

// A stand-in npm: records its arguments, then runs `body` (sh) with $prefix set to the install prefix.
fs::path write_npm(const fs::path& dir, std::string_view body) {
  const fs::path npm = dir / "fake-npm";
  // The driver calls "install --prefix <folder> ...", so the third argument is the folder. The
  // argument file is overwritten by each run, and deleting it lets a test see whether npm ran
  // again. The body is passed as a format argument, so braces in it are left as they are.
  write_file(npm, fmt::format(R"(#!/bin/sh
printf '%s\n' "$@" > "{}/npm-args"
prefix="$3"
{}
)",
                              dir.string(), body));
  fs::permissions(npm, fs::perms::owner_all);
  return npm;
}

// Installs the fake app-server as the package's program under $prefix, announcing version $1.
std::string npm_installs_fake(std::string_view version, const fs::path& codex_dir) {
  // Uses the main package's folder, while the fixture's own install uses the platform package, so
  // both layouts get exercised. It also replaces the scenario, and an empty version leaves
  // "codex-cli " with no number to read. Doubled braces give the literal ones of the JSON.
  return fmt::format(R"(bin="$prefix/node_modules/@openai/codex/vendor/x86_64-unknown-linux-musl/bin"
mkdir -p "$bin" && cp "{}" "$bin/codex" && chmod 755 "$bin/codex"
printf '{{"version": "codex-cli {}"}}' > "{}/fake-scenario.json")",
                     kFakeCodex.string(), version, codex_dir.string());
}

TEST_F(CodexFixture, InstallAndUpdateFromTheRegistry) {
  test_support::FakeHttpServer registry;
  registry.set_handler([](const test_support::RecordedRequest&) {
    return test_support::ScriptedReply::json(200, R"({"name": "@openai/codex", "version": "0.147.0"})");
  });
  auto codex = driver(registry.url());
  // Captures the driver variable by reference, so after `codex` is replaced the same helper
  // installs through the new driver.
  const auto install = [&](bool confirmed) {
    auto r = runtime.block_on(codex->install(confirmed));
    EXPECT_TRUE(r);
    if (!r) return std::string("lost");
    if (!*r) return "failed: " + r->error().message;
    return json::write(r->value()).value();
  };

  // Unconfirmed: the command line, nothing fetched.
  EXPECT_EQ(install(false),
            fmt::format(R"({{"outcome":"confirmation_required","command":"npm install --prefix {}/codex/cli/latest --no-save --ignore-scripts @openai/codex@latest"}})",
                        homes.root().string()));
  // No version record: the automatic check installs nothing and asks nobody.
  (void)runtime.block_on(codex->keep_installed_runtime());
  EXPECT_EQ(registry.request_count(), 0u);

  // Confirmed first install with npm.
  CodexDriver::Options options = codex->options();
  // A driver's options are constant, so another npm program needs a new driver built from a
  // changed copy.
  options.npm = write_npm(f.dir.path(), npm_installs_fake("0.147.0", codex_dir())).string();
  codex = std::make_shared<CodexDriver>(options);
  EXPECT_EQ(install(true), R"({"outcome":"already_installed","version":{"major":0,"minor":147,"patch":0}})");
  EXPECT_EQ(registry.request_count(), 1u);
  EXPECT_EQ(registry.requests()[0].target, "/@openai/codex/latest");
  // Folder and package both carry the version the registry named, not "latest", so the files, the
  // record and the release cannot drift apart if a newer release appears meanwhile.
  EXPECT_EQ(read_text(f.dir / "npm-args"),
            fmt::format("install\n--prefix\n{}/codex/cli/0.147.0\n--no-save\n--ignore-scripts\n@openai/codex@0.147.0\n",
                        homes.root().string()));
  EXPECT_EQ(read_text(codex_runtime::cli_folder(homes) / "current-version.txt"), "0.147.0");
  EXPECT_EQ(codex->installed_runtime_path(),
            (codex_runtime::version_folder(homes, "0.147.0") /
             "node_modules/@openai/codex/vendor/x86_64-unknown-linux-musl/bin/codex")
                .string());

  // The installed runtime is as new as the release: two automatic checks within the hour ask once, and
  // nothing is installed.
  fs::remove(f.dir / "npm-args");
  // The time of the last check is a member of the driver, so this new one has not asked yet. Its
  // first check raises the count from 1 to 2, and the second falls within the hour and leaves it
  // there.
  codex = std::make_shared<CodexDriver>(options);
  (void)runtime.block_on(codex->keep_installed_runtime());
  (void)runtime.block_on(codex->keep_installed_runtime());
  EXPECT_EQ(registry.request_count(), 2u);
  EXPECT_FALSE(fs::exists(f.dir / "npm-args"));

  // An older runtime is updated into the release's folder, once a forced check asks again.
  scenario(R"({"version": "codex-cli 0.146.2"})");
  // Removes the release's folder and records 0.146.2 instead, so the forced update really has to
  // run npm.
  fs::remove_all(codex_runtime::version_folder(homes, "0.147.0"));
  install_fake("0.146.2");
  scenario(R"({"version": "codex-cli 0.146.2"})");
  // Without force the call succeeds and leaves the old runtime in place, because the hour since
  // the last check has not passed.
  auto updated = runtime.block_on(codex->install_or_update_runtime(false));
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ(registry.request_count(), 2u);  // still within the hour
  updated = runtime.block_on(codex->install_or_update_runtime(true));
  ASSERT_TRUE(updated && *updated) << updated->error().message;
  EXPECT_EQ(registry.request_count(), 3u);
  EXPECT_EQ(read_text(codex_runtime::cli_folder(homes) / "current-version.txt"), "0.147.0");
  // The argument file was deleted earlier, so its return shows that npm ran for the update.
  EXPECT_TRUE(fs::exists(f.dir / "npm-args"));
}

TEST_F(CodexFixture, InstallFailures) {
  test_support::FakeHttpServer registry;
  std::string release = R"({"version": "0.147.0"})";
  std::uint16_t status = 200;
  // Reply and status are captured by reference, so assigning to them below changes what the
  // registry answers next.
  registry.set_handler([&](const test_support::RecordedRequest&) { return test_support::ScriptedReply::json(status, release); });
  CodexDriver::Options options;
  options.homes = homes;
  options.registry_url = registry.url();
  // Each call builds a new driver, so no earlier check time carries over. The word "missing"
  // selects a path with no program behind it; any other text becomes the script's body.
  const auto failure = [&](std::string npm_body) {
    options.npm = npm_body == "missing" ? (f.dir / "no-npm").string() : write_npm(f.dir.path(), npm_body).string();
    auto codex = std::make_shared<CodexDriver>(options);
    auto r = runtime.block_on(codex->install(true));
    EXPECT_TRUE(r);
    if (!r || *r) return std::string("no failure");
    return fmt::format("{} {}", name(r->error().code), r->error().message);
  };
  // The cause is made from the first three lines of npm's error output, joined with " | ".
  // Carriage returns are removed and the fourth line, "d", is dropped, which keeps the message
  // short.
  EXPECT_EQ(failure(R"(printf 'a\r\nb\nc\r\nd\n' >&2; exit 1)"),
            "runtime_not_installed installer failed (exit code: 1): a | b | c");
  EXPECT_EQ(failure("missing"),
            "runtime_not_installed installer failed (exit code: 1): Node.js/npm was not found. Install Node.js and "
            "restart Velmor Desktop, then update Codex.");
  // npm reporting success is not enough: the program must be found in the new folder. As the next
  // check shows, no version is recorded after these failures, so a broken install is not picked up
  // as the current runtime.
  EXPECT_EQ(failure("exit 0"),
            "runtime_not_installed could not update the official Codex runtime: the package contains no runtime for "
            "this platform");
  EXPECT_FALSE(fs::exists(codex_runtime::cli_folder(homes) / "current-version.txt"));
  // A release has to be three plain numbers; the suffix "-alpha.1" makes it invalid, and the
  // install stops there.
  release = R"({"version": "0.147.0-alpha.1"})";
  EXPECT_EQ(failure("exit 0"),
            "runtime_not_installed could not update the official Codex runtime: invalid Codex release version");
  status = 503;
  EXPECT_EQ(failure("exit 0"),
            "runtime_not_installed could not update the official Codex runtime: the registry answered 503 Service "
            "Unavailable");
  // A package that installs a program which answers no version.
  status = 200;
  release = R"({"version": "0.150.1"})";
  // The program is present and executable but announces no number, so the install fails at the
  // version probe after npm has succeeded.
  EXPECT_EQ(failure(npm_installs_fake("", codex_dir())),
            "runtime_not_installed the installed Codex runtime does not answer its version probe");
}

TEST(CodexRuntimeLayout, ExecutableDiscoveryAndVersionRecord) {
  test_support::TempDir dir;
  store::RuntimeHomes homes(dir.path());
  const auto folder = codex_runtime::version_folder(homes, "0.147.0");
  const auto main_program = folder / "node_modules/@openai/codex/vendor/x86_64-unknown-linux-musl/bin/codex";
  const auto platform_program =
      folder / "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";
  EXPECT_EQ(codex_runtime::official_executable_path(folder), std::nullopt);
  fs::create_directories(platform_program);  // a folder of that name does not count
  write_file(main_program, "#!/bin/sh\n");
  EXPECT_EQ(codex_runtime::official_executable_path(folder), std::nullopt);  // no execute bit
  fs::permissions(main_program, fs::perms::owner_all);
  EXPECT_EQ(codex_runtime::official_executable_path(folder), main_program);
  // The folder has to go before a file can take its name. With both programs in place, the one in
  // the platform package is chosen over the one in the main package.
  fs::remove(platform_program);
  write_file(platform_program, "#!/bin/sh\n");
  fs::permissions(platform_program, fs::perms::owner_all);
  EXPECT_EQ(codex_runtime::official_executable_path(folder), platform_program);

  const auto record = codex_runtime::cli_folder(homes) / "current-version.txt";
  EXPECT_EQ(codex_runtime::read_current_version(homes), std::nullopt);
  // A trailing newline is accepted. "latest" and "0.147" are not three numbers, and "0.146.0" is
  // well formed but has no program in its folder, so each of them reads as no record.
  for (const auto& [text, found] : {std::pair{"0.147.0\n", true}, std::pair{"latest", false},
                                    std::pair{"0.147", false}, std::pair{"0.146.0", false}}) {
    write_file(record, text);
    EXPECT_EQ(codex_runtime::read_current_version(homes).has_value(), found) << text;
  }
  ASSERT_TRUE(codex_runtime::write_current_version(homes, RuntimeVersion{0, 147, 0}));
  EXPECT_EQ(read_text(record), "0.147.0");

  // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
  // added and the text opened again. A plain package name stays unquoted, and an empty text
  // becomes '' so that the argument does not vanish from the command line.
  EXPECT_EQ(codex_runtime::shell_quoted("/home/o'neil/x y"), R"('/home/o'\''neil/x y')");
  EXPECT_EQ(codex_runtime::shell_quoted("@openai/codex@latest"), "@openai/codex@latest");
  EXPECT_EQ(codex_runtime::shell_quoted(""), "''");
}

// The steps build on each other: the third sign-in brings the quota window, the quota check uses
// it, and signing out discards it.
TEST_F(CodexFixture, SignInSignOutQuotaAndModels) {
  install_fake();
  scenario(R"({"replies": {
      "account/login/start": [
          {"result": {"loginId": "L1", "authUrl": "https://auth.example/a", "verificationUrl": "https://auth.example/v"}},
          {"result": {"verificationUrl": "https://auth.example/v", "userCode": "ABCD-1234"}},
          {"result": {"authUrl": 5, "verificationUrl": "https://auth.example/v"}, "after": [
              {"method": "account/rateLimits/updated", "params": {"rateLimits": {"primary": {"usedPercent": 30}}}}]}],
      "account/rateLimits/read": [{"result": {"rateLimits": null}}, {"result": {"rateLimits": null}}],
      "model/list": [
          {"result": {"data": [{"id": "m1", "isDefault": false}, {"id": "hidden", "hidden": true, "isDefault": true}],
                      "nextCursor": "c2"}},
          {"result": {"data": [{"model": "m2", "displayName": "Two", "isDefault": true}, {"id": "m3", "isDefault": true}],
                      "nextCursor": ""}},
          {"result": {"data": [], "nextCursor": "c2"}},
          {"result": {"data": [], "nextCursor": "c2"}}]}})");
  auto codex = driver();
  const auto text = [](const std::expected<LoginHandle, ProviderFailure>& h) {
    if (!h) return std::string(name(h.error().code)) + " " + h.error().message;
    return fmt::format("{} {} {}", h->login_id.value_or("-"), h->url.value_or("-"), h->user_code.value_or("-"));
  };
  const auto login = [&](LoginFlow flow) {
    auto r = runtime.block_on(codex->login(std::move(flow)));
    return r ? text(*r) : std::string("lost");
  };
  // This flow is refused before a child is started, as the count of 0 confirms, so the key is not
  // passed on.
  EXPECT_EQ(login(LoginFlow{LoginFlow::SubscriptionKey{"sk-secret"}}),
            "unsupported_capability subscription-key login for Codex is not supported by this provider runtime");
  EXPECT_EQ(starts(), 0);
  // The browser flow takes "authUrl" and the device flow "verificationUrl" with its code. The
  // third reply has a number as "authUrl"; the result is then no address at all, and the
  // verification address beside it is not used instead.
  EXPECT_EQ(login(LoginFlow{LoginFlow::Browser{}}), "L1 https://auth.example/a -");
  EXPECT_EQ(login(LoginFlow{LoginFlow::DeviceCode{}}), "- https://auth.example/v ABCD-1234");
  EXPECT_EQ(login(LoginFlow{LoginFlow::Browser{}}), "- - -");
  EXPECT_EQ(json::to_string(*message("account/login/start")->find("params")), R"({"type":"chatgpt"})");

  // The reply holds no window, the notification before it did.
  auto quota = runtime.block_on(codex->quota());
  ASSERT_TRUE(quota && *quota);
  ASSERT_TRUE(std::holds_alternative<std::vector<UsageWindow>>((*quota)->value));
  EXPECT_EQ(std::get<std::vector<UsageWindow>>((*quota)->value).at(0).id, "codex_primary");

  auto models = runtime.block_on(codex->list_codex_models());
  ASSERT_TRUE(models && *models);
  // Pages are joined until the next cursor is empty. The hidden entry is dropped although it
  // claims to be the default, "model" can supply the id, and a missing display name falls back to
  // the id, as in "m1". Two defaults are passed on as they came.
  const std::vector<CodexModel> expected = {{"m1", "m1", false}, {"m2", "Two", true}, {"m3", "m3", true}};
  EXPECT_EQ(**models, expected);
  // The replies left are two empty pages that both name "c2". Following the cursor again would
  // loop without end, so the repeat is reported as a failure.
  auto repeated = runtime.block_on(codex->list_codex_models());
  ASSERT_TRUE(repeated && !*repeated);
  EXPECT_EQ(repeated->error().message, kRepeatedCursor);
  std::vector<std::string> pages;
  for (const auto& m : received()) {
    if (m.find("method") && m.find("method")->as_string() == "model/list") pages.push_back(json::to_string(*m.find("params")));
  }
  // Stops the test before the two index reads below if fewer pages were requested.
  ASSERT_GE(pages.size(), 2u);
  EXPECT_EQ(pages[0], R"({"cursor":null,"includeHidden":false,"limit":100})");
  EXPECT_EQ(pages[1], R"({"cursor":"c2","includeHidden":false,"limit":100})");

  // Signing out sends account/logout on the live control child and removes the home.
  write_file(homes.root() / "codex/home/auth.json", "{}");
  auto out = runtime.block_on(codex->logout());
  ASSERT_TRUE(out && *out);
  EXPECT_TRUE(message("account/logout"));
  EXPECT_FALSE(fs::exists(homes.root() / "codex/home"));
  // Without a control child nothing is sent, and the home still goes.
  write_file(homes.root() / "codex/home/auth.json", "{}");
  // The first sign-out ended the control child. An unchanged count shows that a second one does
  // not start a child just to send the request.
  const int before = starts();
  out = runtime.block_on(codex->logout());
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(starts(), before);
  EXPECT_FALSE(fs::exists(homes.root() / "codex/home"));
  // With neither a child nor a home left, signing out still succeeds, so it can be repeated.
  out = runtime.block_on(codex->logout());
  EXPECT_TRUE(out && *out);

  // Neither the reply nor a notification: the usage page.
  quota = runtime.block_on(codex->quota());
  ASSERT_TRUE(quota && *quota);
  // The window from the earlier notification belonged to the connection that ended with the
  // sign-out. With no window known, the answer is the configured web address followed by the path
  // of the usage page.
  EXPECT_EQ(std::get<std::string>((*quota)->value), "https://account.example/codex/settings/usage");
}

// Two models claim to be the default, and the first in the list, "m2", is taken.
TEST_F(CodexFixture, TheDefaultModelIsResolvedForAThread) {
  install_fake();
  scenario(R"({"replies": {"model/list": [{"result": {"data": [{"id": "m1"}, {"id": "m2", "isDefault": true},
                                                                {"id": "m3", "isDefault": true}]}}]}})");
  auto codex = driver();
  SessionSpec s = spec();
  s.model.reset();
  auto resolved = runtime.block_on(codex->resolve_model(s));
  ASSERT_TRUE(resolved && *resolved);
  EXPECT_EQ((*resolved)->model, "m2");
  // Blanks count as a named model here and come back unchanged, without a second list request,
  // which is what the count of 1 confirms. The blank name is left out later, when the thread
  // parameters are built.
  s.model = "  ";
  resolved = runtime.block_on(codex->resolve_model(s));
  ASSERT_TRUE(resolved && *resolved);
  EXPECT_EQ((*resolved)->model, "  ");
  int lists = 0;
  for (const auto& m : received()) lists += m.find("method") && m.find("method")->as_string() == "model/list";
  EXPECT_EQ(lists, 1);
  (void)runtime.block_on(codex->shutdown());
}

}  // namespace
}  // namespace edge::personal_runtimes::codex
