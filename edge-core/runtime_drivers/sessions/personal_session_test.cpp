/*
 * Drives start_personal_session against a scripted driver that records the calls and specs
 * reaching it, so a test can check both the outcome and what the provider was asked to do. The
 * start helper fills in a matching user, device and connection, and a test changes one of these to
 * provoke a refusal or another path. Sessions stay registered under "run-1" between starts in a
 * test, so tables of cases that need a new session remove it first. The two tests that launch a
 * bridge run on a thread pool instead of the fixture's block and cancel the shared token at the
 * end.
 */
#include "edge-core/runtime_drivers/sessions/personal_session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "edge-core/bridges/cloud_tool_executor.hpp"
#include "edge-core/runtime_drivers/sessions/delegation_test_fixture.hpp"
#include "edge-core/bridges/mcp_bridge.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/peer_process.hpp"

namespace edge::personal_runtimes {
namespace {

namespace rt = base::rt;
namespace json = base::json;
namespace fs = std::filesystem;
using Code = ProviderErrorCode;

// The client script and its SDK come from the source tree, the executable from the build tree.
// Only the last test touches them on disk.
const fs::path kSdk = fs::path(VELMOR_SOURCE_DIR) / "tests/support/mcp-sdk";
const fs::path kExe = fs::path(VELMOR_BINARY_DIR) / "velmor-desktop";

// One cloud tool, "lookup", that answers with its query. Asking for the definitions can cancel a token, to
// stand for a run cancelled while its session is being prepared.
class LookupTool final : public bridges::CloudToolExecutor {
 public:
  std::vector<bridges::CloudToolDefinition> definitions() const override {
    // Once set, the token is cancelled at every request for the definitions, so a case that sets
    // it has to be the last user of that token in its test.
    if (cancel_on_definitions) cancel_on_definitions->cancel();
    return {{"lookup", "Looks a word up", *json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})")}};
  }
  rt::Task<std::expected<bridges::CloudToolResult, ProviderFailure>> call(bridges::CloudToolCall call) override {
    // A missing or non-text "q" still gives a successful result, "found ?", so a wrong argument
    // shows up in the compared text and not as an error.
    const json::Value* q = call.arguments.find("q");
    co_return bridges::CloudToolResult{"found " + (q && q->is_string() ? q->as_string() : std::string("?")), {}, true};
  }
  std::optional<rt::CancellationToken> cancel_on_definitions;
};

class PersonalSessionTest : public DelegationFixture {
 protected:
  PersonalSessionTest() { scripted->script = script({R"({"end":"completed"})"}); }

  SessionSpec spec(std::string agent = "a1") {
    SessionSpec s;
    s.session_key = "run-1";
    s.agent_id = std::move(agent);
    s.workspace = ws;
    // This entry is there to be dropped: the session's spec must reach the driver with the run's
    // own bridge or with nothing, never with what the caller put in.
    s.mcp_servers.push_back(McpServerEntry("caller", "/bin/true", {}, {}));
    return s;
  }

  std::expected<PersonalSession, ProviderFailure> start(SessionSpec s, std::optional<std::string> resume = std::nullopt,
                                                        bool fallback = true,
                                                        std::optional<base::text::Uuid> id = std::nullopt,
                                                        std::string device = "d1") {
    // The governance is taken by reference. The temporary lives until the whole expression ends,
    // which is after block has returned the result, so the task must not be kept and run later.
    return block(manager::start_personal_session(manager, std::move(s), "u1", std::move(device), governance(), tools_,
                                                 id.value_or(connection.id), std::move(resume), fallback));
  }

  std::shared_ptr<LookupTool> tools_ = std::make_shared<LookupTool>();
};

TEST_F(PersonalSessionTest, RefusedBeforeAnythingStarts) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::optional<base::text::Uuid> id;
    std::string device;
    Code code;
    std::string message;
  };
  // The cases share one store and one token and run in order: the third leaves the connection
  // expired, and the fourth has to undo that.
  const Case cases[] = {
      {"unknown connection", {}, base::text::Uuid::new_v4(), "d1", Code::session_not_found,
       "this personal connection no longer exists on the selected device"},
      {"connection of another device", {}, std::nullopt, "d2", Code::session_not_found,
       "this personal connection does not belong to the signed-in user and device"},
      {"expired", [this] {
         ASSERT_TRUE(store->set_status(connection.id, ConnectionStatus::expired, std::nullopt));
       }, std::nullopt, "d1", Code::authentication_required, "OpenAI Codex is not connected on this device"},
      {"cancelled while preparing",
       [this] {
         // Without this the expired status of the case before would end the start with
         // authentication_required, and the cancellation would never be reached.
         ASSERT_TRUE(store->set_status(connection.id, ConnectionStatus::connected, std::nullopt));
         tools_->cancel_on_definitions = cancel;
       },
       std::nullopt, "d1", Code::turn_cancelled, "the personal model run was cancelled before provider startup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT inside the change leaves only that function, so the case goes on and its own
    // checks run as well.
    if (c.change) c.change();
    auto started = start(spec(), std::nullopt, true, c.id, c.device);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, c.code);
    EXPECT_EQ(started.error().message, c.message);
  }
  // Checked once after the loop: a single driver call by any of the refused starts would show
  // here.
  EXPECT_TRUE(scripted->calls.empty());
  EXPECT_FALSE(block(manager->active_session("run-1")));
}

TEST_F(PersonalSessionTest, LiveSessionIsReusedOnlyByItsOwnIdentity) {
  auto first = start(spec());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->resumed);

  // A live session wins over the resume request: the driver sees no "resume thread-1", yet the
  // result counts as resumed because the earlier context is still there.
  auto again = start(spec(), "thread-1");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->session, first->session);
  EXPECT_TRUE(again->resumed);
  EXPECT_FALSE(again->resume_replaced);
  EXPECT_EQ(scripted->calls, (std::vector<std::string>{"start run-1"}));

  // Same run id, another agent, while the first session is live: it must be refused, not handed
  // the other agent's session.
  auto other = start(spec("a2"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, Code::session_not_found);
  EXPECT_EQ(other.error().message, "this run id is already bound to another personal session");
}

TEST_F(PersonalSessionTest, ResumeFallsBackOnlyWhenTheConversationIsGone) {
  struct Case {
    // Empty lets the driver's resume succeed.
    std::optional<Code> resume_fails;
    bool fallback;
    std::optional<Code> fails;  // none: started
    bool resumed;
    bool replaced;
    std::vector<std::string> calls;
  };
  // A rate limit is returned as it is even with the fallback allowed, since starting afresh would
  // throw away a conversation that may still exist. A lost conversation is returned too when the
  // fallback is not allowed.
  const Case cases[] = {
      {std::nullopt, true, std::nullopt, true, false, {"resume thread-1"}},
      {Code::session_not_found, true, std::nullopt, false, true, {"resume thread-1", "start run-1"}},
      {Code::unsupported_capability, true, std::nullopt, false, true, {"resume thread-1", "start run-1"}},
      {Code::rate_limited, true, Code::rate_limited, false, false, {"resume thread-1"}},
      {Code::session_not_found, false, Code::session_not_found, false, false, {"resume thread-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.resume_fails ? name(*c.resume_fails) : "resumes") << " fallback "
                                    << c.fallback);
    // A session left by the case before would be reused, and the driver would see neither a resume
    // nor a start.
    block(manager->remove_active_session("run-1"));
    scripted->calls.clear();
    scripted->resume_failure.reset();
    if (c.resume_fails) scripted->resume_failure = ProviderFailure(*c.resume_fails, "no");
    auto started = start(spec(), "thread-1", c.fallback);
    EXPECT_EQ(scripted->calls, c.calls);
    if (c.fails) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().code, *c.fails);
      // A failed resume must leave the run id free, so that a later start is not answered with a
      // dead session.
      EXPECT_FALSE(block(manager->active_session("run-1")));
      continue;
    }
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->resumed, c.resumed);
    EXPECT_EQ(started->resume_replaced, c.replaced);
    EXPECT_TRUE(block(manager->active_session("run-1")));
  }
}

TEST_F(PersonalSessionTest, McpServersAreTheRunsOwnBridgeOrNone) {
  struct Case {
    const char* name;
    bool launch;
    bool cloud_tools;
    bool bridged;
  };
  const Case cases[] = {
      {"no bridge launch", false, true, false},
      {"no cloud tools", true, false, false},
      {"both", true, true, true},
  };
  // A bridge waits for its client in the background, which only a pool lets block_on return from.
  auto pool = rt::Runtime::multi_thread(1);
  // Kept in a variable because every start in the loop borrows it by reference.
  const auto g = governance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A reused session would send no spec to the driver, and the count of one below would fail.
    ASSERT_TRUE(pool.block_on(manager->remove_active_session("run-1")));
    scripted->specs.clear();
    manager->with_bridge_launch(c.launch ? std::optional<BridgeLaunch>(BridgeLaunch{"/opt/velmor/velmor-desktop", {}})
                                         : std::nullopt);
    tools_ = c.cloud_tools ? std::make_shared<LookupTool>() : nullptr;
    auto started = pool.block_on(manager::start_personal_session(manager, spec(), "u1", "d1", g, tools_,
                                                                 connection.id, std::nullopt, true));
    ASSERT_TRUE(started && *started);
    ASSERT_EQ(scripted->specs.size(), 1u);
    const SessionSpec& got = scripted->specs[0];
    // Holds for the case without tools too, where both sides are null.
    EXPECT_EQ(got.cloud_tools, tools_);
    if (!c.bridged) {
      EXPECT_TRUE(got.mcp_servers.empty());
      continue;
    }
    // One entry, not two: the bridge replaces the caller's server and is not added beside it.
    ASSERT_EQ(got.mcp_servers.size(), 1u);
    const McpServerEntry& entry = got.mcp_servers[0];
    EXPECT_EQ(entry.name, "velmor");
    EXPECT_EQ(entry.command, "/opt/velmor/velmor-desktop");
    EXPECT_EQ(entry.args, (std::vector<std::string>{"mcp-bridge"}));
    ASSERT_EQ(entry.env.size(), 1u);
    EXPECT_EQ(entry.env[0].first, "VELMOR_MCP_BRIDGE_TOKEN");
    // Only the length is compared, because the token is made afresh for each launch.
    EXPECT_EQ(entry.env[0].second.size(), 64u);
  }
  cancel.cancel();  // ends the bridge that still waits for its client
}

TEST_F(PersonalSessionTest, CloudToolThroughTheOfficialClient) {
  if (!fs::exists(kSdk / "node_modules/@modelcontextprotocol/sdk/package.json")) {
    GTEST_SKIP() << "the MCP SDK is not installed: tests/steps/15-sdk-shapes.sh could not reach npm";
  }
  // A missing SDK skips the test, but a missing executable fails it, since the build itself should
  // have made it.
  ASSERT_TRUE(fs::exists(kExe)) << kExe << " is not built";
  manager->with_bridge_launch(BridgeLaunch{kExe, {}});

  // The bridge must be served while the client runs, so this session lives on a pool.
  auto pool = rt::Runtime::multi_thread(2);
  auto g = governance();
  auto started = pool.block_on(manager::start_personal_session(manager, spec(), "u1", "d1", g, tools_, connection.id,
                                                               std::nullopt, true));
  // The outer check is for block_on having a result at all, the inner one for the start having
  // succeeded.
  ASSERT_TRUE(started && *started) << (started && !*started ? started->error().message : "no result");
  ASSERT_EQ(scripted->specs.at(0).mcp_servers.size(), 1u);
  // The client has to present the same token that the launched bridge expects, so it is read from
  // the entry the driver received.
  const std::string token = scripted->specs[0].mcp_servers[0].env.at(0).second;

  // A list with one bridge to visit and one call to make there. The report comes back as a list of
  // the same length.
  const std::string plan = json::to_string(json::Value(json::Array{json::Value(json::Object{
      {"token", json::Value(token)},
      {"calls", *json::parse(R"([{"name":"lookup","arguments":{"q":"velmor"}}])")},
  })}));
  // The XDG folders are set for node and the processes it starts, so the executable works in the
  // fixture's folder and not in the user's own configuration.
  auto run = test_support::run_peer({"env", "XDG_CONFIG_HOME=" + (tools.dir / "xdg-config").string(),
                                     "XDG_DATA_HOME=" + (tools.dir / "xdg-data").string(), "node",
                                     (kSdk / "bridge_client.mjs").string(), kExe.string()},
                                    plan);
  // Done before the checks, which can leave the test early, so the bridge is told to end in every
  // outcome.
  cancel.cancel();
  ASSERT_TRUE(run) << "node could not be started";
  ASSERT_EQ(run->exit_code, 0) << run->err;
  auto report = json::parse(run->out);
  ASSERT_TRUE(report && report->is_array() && report->as_array().size() == 1) << run->out;
  const json::Value& bridge = report->as_array()[0];
  EXPECT_EQ(json::to_string(*bridge.find("tools")), R"(["lookup"])") << run->out;
  // The query "velmor" went through the client, the executable and the bridge to LookupTool, which
  // put "found " before it.
  EXPECT_EQ(json::to_string(*bridge.find("calls")), R"([{"isError":false,"text":"found velmor"}])") << run->out;
}

}  // namespace
}  // namespace edge::personal_runtimes
