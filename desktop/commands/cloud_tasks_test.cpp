/*
 * Tests cloud tasks end to end against a fake platform, a temporary account and a scripted agent
 * runner. The fixture writes the config and grants, starts the state and swaps in the runner;
 * run() then blocks until the task's result is there. The tests read effects from the saved
 * config, the runner's calls and the requests the platform received. They cover linking and
 * relinking, each early failure, the activity posts and a shutdown during the wait.
 */
#include "desktop/commands/cloud_tasks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/fs/files.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/grants/store.hpp"
#include "tests/support/desktop_account.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/scripted_runner.hpp"

namespace desktop::commands {
namespace {

namespace fs = std::filesystem;
using base::text::Uuid;
using edge::activity::ActivityKind;
using test_support::ScriptedAgentRunner;

constexpr std::string_view kSession = "session-token";

struct CloudTaskTest : ::testing::Test {
  // Members are destroyed in reverse order, so the runtime goes first among these, before the
  // state, the runner, the platform and the account that its coroutines use.
  test_support::DesktopAccount account;
  test_support::FakePlatform platform;
  std::shared_ptr<ScriptedAgentRunner> runner = std::make_shared<ScriptedAgentRunner>();
  std::shared_ptr<state::EdgeState> state;
  base::rt::Runtime runtime = base::rt::Runtime::multi_thread(2);
  Uuid agent_id = Uuid::new_v4();
  fs::path app_path;

  // The config and the grants are on disk before account.start(), and the runner is replaced after
  // it, because the state exists only from then on.
  void SetUp() override {
    platform.add_session(std::string(kSession), R"({"id":"u1","email":"a@b.c","name":"A"})");
    set_config(R"({"name":"Helper","system_prompt":"Be brief.","model":"m","tools_enabled":["computer_use"]})");
    edge::config::NodeConfig config;
    config.settings.node_key = "cloud-task-test-key";
    account.write_config(config);
    fs::create_directories(account.home / "apps");
    // A real file, because the first test compares the granted executable with its canonical path.
    app_path = account.home / "apps" / "telegram";
    std::ofstream(app_path) << "#!/bin/sh\n";
    // "teleport" is not a known capability; the first test expects it to be dropped and the other
    // two to remain.
    grant({{app_path.string(), {"observe_windows", "teleport", "type_text"}, "Telegram"}});
    state = account.start();
    ASSERT_TRUE(state);
    state->agent_runner = runner;
  }

  void set_config(const std::string& body) { platform.set_runtime_config(agent_id.to_string(), body); }
  // Replaces this agent's applications in the store on disk. Since each task reads the grants
  // anew, a change takes effect on the next run() without restarting the state.
  void grant(std::vector<grants::ApplicationGrantDto> applications) {
    ASSERT_TRUE(grants::set_agent_grants(grants::load_grants(account.paths()), agent_id.to_string(),
                                         std::move(applications)));
  }

  // Runs one task to its end on the calling thread. Without a task id no activity is posted.
  records::TaskRunResult run(std::optional<Uuid> task_id = std::nullopt) {
    return runtime
        .block_on(run_cloud_agent_task(account.app, state, agent_id, {{"user", "say hi"}}, platform.base_url(),
                                       std::string(kSession), task_id, std::nullopt))
        .value();
  }

  // Shows whether node.json was replaced: a new file put in its place has another inode, while an
  // untouched file keeps its own. If stat fails, the zeroed struct gives 0.
  ino_t config_inode() const {
    struct stat st {};
    ::stat((account.folder() / "node.json").c_str(), &st);
    return st.st_ino;
  }
  std::vector<std::string> activity_posts(const Uuid& task_id) const {
    std::vector<std::string> bodies;
    for (const auto& r : platform.requests_to("POST /api/edge/tasks/" + task_id.to_string() + "/activity"))
      bodies.push_back(r.body);
    return bodies;
  }
};

// Three runs in a row follow one agent: the first creates it, the second finds nothing to change,
// the third updates it. Each checks the saved config against the state the run before it left.
TEST_F(CloudTaskTest, AFirstTaskLinksTheAgentAndRunsWithItsApplications) {
  runner->push(ScriptedAgentRunner::output("hi", {"/tmp/note.txt"}));
  auto result = run();
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(result.final_text, "hi");
  EXPECT_EQ(result.files_created, std::vector<std::string>{"/tmp/note.txt"});
  EXPECT_NE(result.run_id, Uuid());

  auto agents = account.saved_config().agents;
  ASSERT_EQ(agents.size(), 1u);
  edge::records::AgentSpec want;
  want.id = agent_id;
  want.name = "Helper";
  want.system_prompt = "Be brief.";
  want.model = {edge::records::ProviderKind::velmor, "", std::nullopt};
  want.max_turns = 24;
  // The local agent takes the platform agent's id both as its own id and as platform_id, so later
  // tasks find the same agent again and the list stays at one entry.
  want.platform_id = agent_id.to_string();
  want.tools_enabled = {"computer_use"};
  EXPECT_EQ(agents[0], want);

  auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].grants.applications.size(), 1u);
  EXPECT_EQ(calls[0].grants.applications[0].executable, fs::canonical(app_path));
  EXPECT_EQ(calls[0].grants.applications[0].capabilities,
            (std::vector<edge::records::ComputerCapability>{edge::records::ComputerCapability::observe_windows,
                                                            edge::records::ComputerCapability::type_text}));
  // Only applications come from the grants store; a cloud run gets no folders.
  EXPECT_TRUE(calls[0].grants.folders.empty());
  // A session was open for the run; nothing was posted without a task id.
  EXPECT_EQ(account.events().front().event, kComputerSessionEvent);
  // An empty task id would give a path with two slashes; the loop after it rules out activity
  // requests under any other path.
  EXPECT_TRUE(platform.requests_to("POST /api/edge/tasks//activity").empty());
  for (const auto& r : platform.requests()) EXPECT_EQ(r.target.find("/activity"), std::string::npos) << r.target;

  // The same configuration again: nothing to save.
  const ino_t before = config_inode();
  EXPECT_TRUE(run().ok);
  EXPECT_EQ(config_inode(), before);

  // A blank name leaves the linked agent's name as it is; the new prompt is taken.
  set_config(R"({"name":"  ","system_prompt":"Be kind.","model":"m","tools_enabled":[]})");
  EXPECT_TRUE(run().ok);
  EXPECT_NE(config_inode(), before);
  agents = account.saved_config().agents;
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].name, "Helper");
  EXPECT_EQ(agents[0].system_prompt, "Be kind.");
  // The empty tools list from the platform does not take computer_use away from the linked agent.
  EXPECT_EQ(agents[0].tools_enabled, std::vector<std::string>{"computer_use"});
}

TEST_F(CloudTaskTest, ANewAgentWithABlankNameIsCalledAgent) {
  set_config(R"({"name":" ","system_prompt":"","model":"m","tools_enabled":[]})");
  EXPECT_TRUE(run().ok);
  EXPECT_EQ(account.saved_config().agents.at(0).name, "Agent");
}

// The cases share one state and run in order, each starting from what the one before left behind.
// After all of them the runner must not have been called and no window event sent, so every
// failure came before the run.
TEST_F(CloudTaskTest, TasksThatCannotRunEndWithTheirReasonAndNoRun) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want_prefix;
  };
  std::vector<Case> cases = {
      {"no config", [&] { platform.set_runtime_config(agent_id.to_string(), "not json"); },
       "Could not load the agent's config: velmor platform error: runtime config: bad json (200 OK): expected ident at line 1 column 2; body=not json"},
      {"no grants entry",
       [&] {
         // Puts back a config that parses, since the previous case left "not json" in place and
         // the task would otherwise end at the config again.
         set_config(R"({"name":"Helper","system_prompt":"","model":"m","tools_enabled":[]})");
         grant({});
       },
       std::string(text::kNoApplication)},
      {"an empty list",
       [&] {
         // Writes the file directly, to have an entry for the agent whose application list is
         // empty.
         ASSERT_TRUE(base::fs::replace_file(account.folder() / grants::kGrantsFileName,
                                            R"({")" + agent_id.to_string() + R"(":{"applications":[]}})"));
       },
       std::string(text::kNoApplication)},
      {"paused",
       [&] {
         // The agent needs an application again, or the task would end at the grants check before
         // it reaches the paused tools.
         grant({{app_path.string(), {"observe_windows"}, std::nullopt}});
         state->computer_tools->stop();
       },
       "Could not start the run: computer use is paused — click Resume before starting another task"},
      {"a failed save",
       [&] {
         // The new name gives linking something to save; with an unchanged config no write would
         // be tried. The tools are still stopped, but linking comes before the start, so this
         // error is the one reported.
         set_config(R"({"name":"Renamed","system_prompt":"","model":"m","tools_enabled":[]})");
         // A directory at the file's path makes the replacement of node.json fail.
         fs::remove(account.folder() / "node.json");
         fs::create_directory(account.folder() / "node.json");
       },
       "Could not prepare the agent on this device: "},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto result = run();
    EXPECT_FALSE(result.ok) << c.name;
    // Only the prefix is compared, because the failed save ends in a cause that this test does not
    // fix.
    EXPECT_TRUE(result.error.value_or("").starts_with(c.want_prefix)) << c.name << ": " << result.error.value_or("");
    EXPECT_EQ(result.run_id, Uuid()) << c.name;
    EXPECT_TRUE(result.final_text.empty() && result.files_created.empty()) << c.name;
  }
  EXPECT_TRUE(runner->calls().empty());
  EXPECT_TRUE(account.events().empty());
}

TEST_F(CloudTaskTest, OnlyTheRunsOwnEventsArePostedInOrder) {
  // Publishes seven events, of which four carry this run's id. The others come from a service,
  // another run of an agent with the same name, and the system, so a match by name or by source
  // type alone would let one through.
  runner->set_handler([](const ScriptedAgentRunner::Call& call, const edge::tools::ToolContext& context,
                         base::rt::CancellationToken) -> base::rt::Task<edge::agent::RunResult> {
    const Uuid run_id = std::get<edge::audit::Actor::Agent>(call.actor.value).run_id;
    edge::activity::TaskSource own{run_id, "Helper"};
    auto& hub = *context.activity;
    hub.publish(own, ActivityKind::of(ActivityKind::Type::run_started), "started");
    hub.publish(edge::activity::ServiceSource{Uuid::new_v4(), "Other"}, ActivityKind::of(ActivityKind::Type::info),
                "a service");
    hub.publish(edge::activity::TaskSource{Uuid::new_v4(), "Helper"}, ActivityKind::of(ActivityKind::Type::tool_call),
                "another run");
    hub.publish(own, ActivityKind::of(ActivityKind::Type::tool_call), "clicked");
    hub.publish(edge::activity::SystemSource{}, ActivityKind::of(ActivityKind::Type::info), "system");
    hub.publish(own, ActivityKind::of(ActivityKind::Type::message_sent), "said hi");
    hub.publish(own, ActivityKind::policy_denied("denylist"), "refused");
    // Keeps the run going while the forwarder posts, one request after the other; once the result
    // is seen, the forwarder is aborted and events not yet posted would be lost.
    co_await base::rt::sleep(std::chrono::milliseconds(300));
    co_return edge::agent::RunOutput{"hi", {}, 1};
  });
  const Uuid task_id = Uuid::new_v4();
  EXPECT_TRUE(run(task_id).ok);
  EXPECT_EQ(activity_posts(task_id), (std::vector<std::string>{
                                         R"({"kind":"run_started","message":"started"})",
                                         R"({"kind":"tool","message":"clicked"})",
                                         R"({"kind":"message","message":"said hi"})",
                                         R"({"kind":"policy_denied","message":"refused"})",
                                     }));
  // The five kinds that the run above did not publish; with its four, each case of the mapping is
  // checked.
  for (auto [kind, want] : std::vector<std::pair<ActivityKind::Type, std::string_view>>{
           {ActivityKind::Type::file_created, "file_created"},
           {ActivityKind::Type::file_read, "file_read"},
           {ActivityKind::Type::run_finished, "run_finished"},
           {ActivityKind::Type::error, "error"},
           {ActivityKind::Type::info, "info"}}) {
    EXPECT_EQ(platform_activity_kind(kind), want);
  }
}

TEST_F(CloudTaskTest, AShutdownBeforeTheResultEndsTheWait) {
  // A run that does not stop at its token.
  runner->set_handler([](const ScriptedAgentRunner::Call&, const edge::tools::ToolContext&,
                         base::rt::CancellationToken) -> base::rt::Task<edge::agent::RunResult> {
    // Longer than several polls of 500 ms, so the wait sees the shutdown well before this run has
    // a result.
    co_await base::rt::sleep(std::chrono::seconds(2));
    co_return edge::agent::RunOutput{"late", {}, 1};
  });
  // A separate thread, because run() blocks this one. Waiting for the first runner call puts the
  // shutdown after the start, so it is the wait that ends and not the start that is refused.
  std::thread stopper([&] {
    runner->wait_for_calls(1);
    state->shutdown.cancel();
  });
  auto result = run();
  stopper.join();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, std::string(text::kShutDownFirst));
  // The run did start, but the shutdown result is built without its id.
  EXPECT_EQ(result.run_id, Uuid());
}

}  // namespace
}  // namespace desktop::commands
