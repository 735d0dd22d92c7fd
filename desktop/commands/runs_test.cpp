/*
 * Runs start_computer_run and the cancel functions on a real EdgeState, with a scripted runner in
 * place of the agent runner, and follows each run through its traces: the registry, the result
 * table, the audit log and the window's events. Runs end on tasks of their own, so the tests poll
 * for a late step and then rely on the steps known to come before it. The last test puts the
 * state's own runner back and lets it talk to a fake model provider.
 */
#include "desktop/commands/runs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs/files.hpp"
#include "base/json/record.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/state/shared_records.hpp"
#include "edge-core/audit/audit.hpp"
#include "tests/support/desktop_account.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/scripted_runner.hpp"

namespace desktop::commands {
namespace {

namespace fs = std::filesystem;
using base::text::Uuid;
using edge::records::AgentSpec;
using edge::records::ComputerCapability;
using edge::records::GrantSet;
using edge::run_records::ChatTurn;
using test_support::eventually;
using test_support::ScriptedAgentRunner;

struct RunsTest : ::testing::Test {
  test_support::DesktopAccount account;
  std::shared_ptr<ScriptedAgentRunner> runner = std::make_shared<ScriptedAgentRunner>();
  std::shared_ptr<state::EdgeState> state;
  // The runner that the state was started with, kept so that a test can put it back.
  std::shared_ptr<edge::agent::AgentRunner> landed_runner;
  // Declared after the state and the runner, so it is destroyed before them.
  base::rt::Runtime runtime = base::rt::Runtime::multi_thread(2);
  AgentSpec agent;
  fs::path app_path;

  void SetUp() override {
    agent.id = Uuid::new_v4();
    agent.name = "Helper";
    // Differs from the agent's id, so a lookup by platform id cannot succeed through the id by
    // chance.
    agent.platform_id = Uuid::new_v4().to_string();
    edge::config::NodeConfig config;
    config.settings.node_key = "runs-test-node-key";
    config.agents.push_back(agent);
    account.write_config(config);
    fs::create_directories(account.home / "apps");
    app_path = account.home / "apps" / "telegram";
    // The file has to exist, because a test later compares the validated path with its canonical
    // form.
    std::ofstream(app_path) << "#!/bin/sh\n";
    state = account.start();
    ASSERT_TRUE(state);
    landed_runner = state->agent_runner;
    // Swapped in before a run is started; each run takes the runner from the state when its task
    // begins.
    state->agent_runner = runner;
  }

  // One application with two capabilities, enough to require consent and to open a session.
  GrantSet with_app() const {
    GrantSet grants;
    grants.applications.push_back({app_path, {ComputerCapability::observe_windows, ComputerCapability::type_text}});
    return grants;
  }

  // Returns as soon as the run is registered, not when it ends. A failure of the runtime itself
  // fails the test and comes back as "not run", so callers see one kind of error.
  std::expected<Uuid, std::string> start(const Uuid& id, GrantSet grants, bool consent,
                                         std::vector<ChatTurn> turns = {{"user", "open the chat"}}) {
    auto started = runtime.block_on(start_computer_run(account.app, state, id, std::move(turns), std::move(grants), consent));
    EXPECT_TRUE(started);
    return started ? std::move(*started) : std::unexpected(std::string("not run"));
  }

  records::TaskRunResult result_of(const Uuid& run_id) {
    // Waits for the result to be recorded. The registry entry goes later, so a test that needs it
    // gone must wait for that separately.
    EXPECT_TRUE(eventually([&] { return state::run_status(*state->run_results, run_id).has_value(); }));
    return state::run_status(*state->run_results, run_id).value_or(records::TaskRunResult{});
  }

  // Takes the same lock as the code under test, so it counts entries between changes and never
  // during one.
  std::size_t registered() {
    return runtime.block_on([&]() -> base::rt::Task<std::size_t> {
      auto runs = co_await state->interactive_runs.lock();
      co_return runs->size();
    }).value();
  }

  std::vector<std::string> audit_lines() const {
    auto text = base::fs::read_file(account.paths().audit_log());
    std::vector<std::string> lines;
    // A log that cannot be read counts as empty, which lets tests expect zero records before a
    // first one is written.
    if (!text) return lines;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The run events heard by the window: event name and payload text.
  std::vector<std::pair<std::string, std::string>> run_events() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : account.events()) {
      if (e.event == kComputerSessionEvent || e.event == kTaskResultEvent) {
        // Payloads are compared as text, so a changed member name, value or null shows up as a
        // difference.
        out.emplace_back(e.event, base::json::write(e.payload).value());
      }
    }
    return out;
  }
};

TEST_F(RunsTest, RefusedStartsRegisterNothingAndRecordConsentOnlyWhenGiven) {
  // Created on disk because the expected message below is built from its canonical path.
  fs::create_directories(account.home / ".ssh");
  GrantSet denied = with_app();
  // Holds both an application and a forbidden folder, so the same grants show the order of the
  // checks: without consent the consent error wins, with consent the denylist is reached.
  denied.folders.push_back({account.home / ".ssh", true, false});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Uuid agent;
    GrantSet grants;
    bool consent;
    std::string want;
    std::size_t consent_records;
  };
  // The cases share one state and run in this order. The pause is cleared before the stop flag is
  // set, so each refusal has its own cause; the flag then stays set, and shutdown still wins
  // because it is checked first.
  std::vector<Case> cases = {
      {"unknown agent", [] {}, Uuid::new_v4(), with_app(), true, std::string(text::kAgentNotFound), 0},
      {"applications without consent", [] {}, agent.id, denied, false, std::string(text::kConsentRequired), 0},
      {"denylisted folder", [] {}, agent.id, denied, true,
       "denied (grant_root_denylisted): " + fs::canonical(account.home / ".ssh").string(), 1},
      {"runtime paused",
       [&] {
         runtime.block_on([&]() -> base::rt::Task<void> {
           auto config = co_await state->config.lock();
           config->current.runtime_paused = true;
         }).value();
       },
       agent.id, GrantSet{}, false, std::string(text::kPaused), 0},
      {"computer use stopped",
       [&] {
         runtime.block_on([&]() -> base::rt::Task<void> {
           auto config = co_await state->config.lock();
           config->current.runtime_paused = false;
         }).value();
         state->computer_tools->stop();
       },
       agent.id, GrantSet{}, false, std::string(text::kPaused), 0},
      {"shutting down", [&] { state->shutdown.cancel(); }, agent.id, GrantSet{}, false,
       std::string(text::kShuttingDown), 0},
  };
  // The log grows across cases, so the expected total does too: 0, 0, 1, 1, 1, 1. The third case
  // adds the record because consent is written before the denylist is applied.
  std::size_t records = 0;
  for (auto& c : cases) {
    c.arrange();
    EXPECT_EQ(start(c.agent, c.grants, c.consent), std::unexpected(c.want)) << c.name;
    records += c.consent_records;
    EXPECT_EQ(audit_lines().size(), records) << c.name;
    EXPECT_EQ(registered(), 0u) << c.name;
  }
  // No waiting is needed: a refused start returns before it spawns a task or opens a session.
  EXPECT_TRUE(runner->calls().empty());
  EXPECT_TRUE(run_events().empty());
}

TEST_F(RunsTest, ConsentIsAuditedWithTheGrantsInTheirStoredForm) {
  runner->push(ScriptedAgentRunner::output("done"));
  auto run_id = start(agent.id, with_app(), true);
  ASSERT_TRUE(run_id) << run_id.error();
  // Waits for the run's end; the consent record was written before start returned.
  result_of(*run_id);
  auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Time and hashes vary; the rest of the line is fixed to the byte, because it enters the hash chain.
  const std::string line = std::regex_replace(
      std::regex_replace(lines[0], std::regex(R"("ts":"[^"]+")"), R"("ts":"T")"),
      std::regex(R"re("(prev_hash|hash)":"[0-9a-f]+")re"), R"("$1":"H")");
  // The number 1 shows that the consent is the first record in the log, and the actor is the user,
  // not the run.
  EXPECT_EQ(line, R"({"seq":1,"ts":"T","actor":{"type":"user"},"action":"computer_session_consent",)"
                  R"("target":"interactive run","outcome":"ok","detail":{"applications":[{"capabilities":)"
                  R"(["observe_windows","type_text"],"executable":")" +
                      app_path.string() + R"("}]},"prev_hash":"H","hash":"H"})");
  // Checks the real hashes, which the comparison above has masked.
  EXPECT_TRUE(edge::audit::verify(account.paths().audit_log(), account.paths().audit_head()));
}

TEST_F(RunsTest, ASessionOpensBeforeTheResultAndClosesAfterIt) {
  runner->push(ScriptedAgentRunner::output("sent", {"/tmp/a.txt"}));
  auto run_id = start(agent.id, with_app(), true);
  ASSERT_TRUE(run_id);
  EXPECT_EQ(run_id->version(), 4);
  // The closing session event is the last step of the run, so once three events are heard
  // everything before it has happened.
  ASSERT_TRUE(eventually([&] { return run_events().size() == 3; }));
  const std::string id = run_id->to_string();
  // The window's events carry JSON values, whose members are in key order.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"computer_session", R"({"active":true,"agent":"Helper","applications":[")" + app_path.string() +
                               R"("],"run_id":")" + id + R"("})"},
      {"task_result", R"({"error":null,"files_created":["/tmp/a.txt"],"final_text":"sent","ok":true,"run_id":")" + id +
                          R"("})"},
      {"computer_session", R"({"active":false,"agent":"","applications":[],"run_id":")" + id + R"("})"},
  };
  EXPECT_EQ(run_events(), want);
  EXPECT_FALSE(state::computer_session(*state->computer_sessions));
  // Holds without polling, because the entry is erased before the closing event is sent.
  EXPECT_EQ(registered(), 0u);

  // The runner got the run's own context: the validated grants and the run as the actor.
  auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, ScriptedAgentRunner::Kind::chat);
  EXPECT_EQ(calls[0].turns, (std::vector<ChatTurn>{{"user", "open the chat"}}));
  EXPECT_EQ(calls[0].actor, edge::audit::Actor::agent(*run_id));
  ASSERT_EQ(calls[0].grants.applications.size(), 1u);
  // The runner receives the canonical path that validation produced, while the session event above
  // carries the path as it was granted.
  EXPECT_EQ(calls[0].grants.applications[0].executable, fs::canonical(app_path));
}

TEST_F(RunsTest, WithoutApplicationsOnlyTheResultIsAnnouncedAndThePlatformIdFindsTheAgent) {
  runner->push(ScriptedAgentRunner::failure(edge::EdgeError::llm("chat: no messages")));
  // Passes the agent's platform id where its own id is usual, with no grants, no consent and no
  // turns.
  auto run_id = start(*Uuid::parse(*agent.platform_id), GrantSet{}, false, {});
  ASSERT_TRUE(run_id) << run_id.error();
  auto result = result_of(*run_id);
  EXPECT_FALSE(result.ok);
  // The scripted message gains the prefix "llm error: " when the error is turned into text.
  EXPECT_EQ(result.error, "llm error: chat: no messages");
  EXPECT_TRUE(result.final_text.empty());
  // The result event precedes the removal of the entry, so after this wait the list of events is
  // complete and the count of one below is final.
  ASSERT_TRUE(eventually([&] { return registered() == 0; }));
  auto events = run_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "task_result");
  EXPECT_EQ(runner->calls().at(0).agent.id, agent.id);
  EXPECT_TRUE(audit_lines().empty());
}

TEST_F(RunsTest, ACancelledRunEndsOnceAndCancellingAllStopsLaterStarts) {
  runner->push_until_cancelled();
  runner->push_until_cancelled();
  auto first = start(agent.id, with_app(), true);
  auto second = start(agent.id, with_app(), true);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // Both chats must have reached the runner first, so that the cancels below meet runs in
  // progress.
  ASSERT_TRUE(runner->wait_for_calls(2));
  // The two runs were granted the same application, so this holds for either run's session.
  EXPECT_EQ(state::computer_session(*state->computer_sessions)->applications,
            std::vector<std::string>{app_path.string()});

  runtime.block_on(cancel_run(*state, *first)).value();
  auto result = result_of(*first);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "run cancelled");
  // The first run's entry is gone and the second's remains: cancelling one run does not touch the
  // other.
  ASSERT_TRUE(eventually([&] { return registered() == 1; }));
  // Neither a run that has ended nor an unknown id is an error, and the first run must not yield a
  // second result.
  runtime.block_on(cancel_run(*state, *first)).value();
  runtime.block_on(cancel_run(*state, Uuid::new_v4())).value();
  // Cancelling single runs leaves computer use enabled; cancel_active_runs below is what sets the
  // flag.
  EXPECT_FALSE(state->computer_tools->is_stopped());

  runtime.block_on(cancel_active_runs(*state)).value();
  EXPECT_EQ(result_of(*second).error, "run cancelled");
  EXPECT_TRUE(state->computer_tools->is_stopped());
  ASSERT_TRUE(eventually([&] { return registered() == 0; }));
  std::size_t results = 0;
  // The comparison adds 1 for a result event and 0 for a session event. Two runs must give exactly
  // two results, despite the repeated cancel.
  for (const auto& [event, payload] : run_events()) results += event == "task_result";
  EXPECT_EQ(results, 2u);
  // The stop flag refuses even a run without applications.
  EXPECT_EQ(start(agent.id, GrantSet{}, false), std::unexpected(std::string(text::kPaused)));
}

// The landed runner, against the model provider's fake, once from start to result.
TEST_F(RunsTest, TheLocalRunnerAnswersFromTheModelProvider) {
  test_support::FakeProvider provider;
  provider.push(test_support::FakeProvider::openai_text("The chat is open."));
  AgentSpec local;
  local.id = Uuid::new_v4();
  local.name = "Local";
  local.system_prompt = "You help.";
  local.model = {edge::records::ProviderKind::open_ai_compat, "test-model", provider.openai_base_url()};
  runtime.block_on([&]() -> base::rt::Task<void> {
    auto config = co_await state->config.lock();
    // Added to the loaded configuration under its lock, where the next start looks for its agent.
    config->current.agents.push_back(local);
  }).value();
  ASSERT_TRUE(state->credential_secrets->set("llm/openai_compat", "sk-test"));
  // Must come before the start, or the scripted runner would receive this chat.
  state->agent_runner = landed_runner;

  auto run_id = start(local.id, GrantSet{}, false);
  ASSERT_TRUE(run_id);
  auto result = result_of(*run_id);
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(result.final_text, "The chat is open.");
  ASSERT_EQ(provider.requests().size(), 1u);
  // Shows that the user's turn travelled through the real runner into the request body.
  EXPECT_NE(provider.requests()[0].body.find("open the chat"), std::string::npos);
}

}  // namespace
}  // namespace desktop::commands
