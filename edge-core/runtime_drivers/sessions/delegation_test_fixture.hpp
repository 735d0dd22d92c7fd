// What the tests of delegated tasks and personal sessions share: a connection store with one connected codex
// connection of user "u1" on device "d1", a manager whose codex driver follows a script, a reporter that
// records what would reach the platform, and a workspace folder granted to the task.
//
//   class RunTest : public DelegationFixture {};
//   TEST_F(RunTest, X) {
//     scripted->script = script({R"({"emit":{"event":"assistant_text_delta","text":"a"}})"});
//     auto ran = block(manager::run_delegated_task(manager, task(), governance(), reporter, registry, "u1", "d1"));
//   }
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "edge-core/personal_runtimes/delegation.hpp"
#include "edge-core/personal_runtimes/manager.hpp"
#include "edge-core/personal_runtimes/store.hpp"
#include "edge-core/bridges/transport.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "tests/support/scripted_runtime.hpp"
#include "tests/support/tool_context.hpp"
#include "tests/support/virtual_time.hpp"

namespace edge::personal_runtimes {

// Records every report; each kind can be told to fail (or, for events, never to answer).
class RecordingReporter final : public bridges::TaskReporter {
 public:
  // The acceptance is recorded before the failure is returned, so a test can also see attempts
  // that failed.
  Outcome<void> accepted(bridges::TaskAccepted accepted) override {
    {
      std::lock_guard lock(mutex);
      accepts.push_back(accepted);
    }
    if (accepted_failure) co_return std::unexpected(*accepted_failure);
    co_return std::expected<void, ProviderFailure>{};
  }
  Outcome<void> event(bridges::TaskEvent event) override {
    bool fail = false;
    {
      std::lock_guard lock(mutex);
      events.push_back(event);
      // Counts the event just recorded: with a value of 1 the first event passes, and the second
      // makes the size 2 and fails.
      fail = fail_events_from && events.size() > *fail_events_from;
    }
    // Far longer than any grace or deadline in the tests. The lock is already released here, so
    // the records stay readable while the report hangs.
    if (stall_events) co_await base::rt::sleep(std::chrono::hours(1000));
    if (fail) co_return std::unexpected(ProviderFailure(ProviderErrorCode::workspace_offline, "event lost"));
    co_return std::expected<void, ProviderFailure>{};
  }
  Outcome<void> finished(bridges::TaskOutcome outcome) override {
    bool fail = false;
    {
      std::lock_guard lock(mutex);
      outcomes.push_back(outcome);
      // Counts down once per call: with 2, the first two reports fail and the third succeeds. The
      // outcome is stored each time, so the list's size is the number of attempts.
      fail = finished_failures > 0;
      if (fail) --finished_failures;
    }
    if (fail) co_return std::unexpected(ProviderFailure(ProviderErrorCode::workspace_offline, "report result failed"));
    co_return std::expected<void, ProviderFailure>{};
  }
  // The next answer queued, else true.
  bool control_plane_online() const override {
    std::lock_guard lock(mutex);
    if (online_answers.empty()) return true;
    bool next = online_answers.front();
    online_answers.pop_front();
    return next;
  }

  // Includes events whose report failed, since they are recorded before the failure is decided.
  std::vector<std::uint64_t> event_sequences() const {
    std::lock_guard lock(mutex);
    std::vector<std::uint64_t> out;
    for (const auto& e : events) out.push_back(e.sequence);
    return out;
  }

  mutable std::mutex mutex;
  std::vector<bridges::TaskAccepted> accepts;
  std::vector<bridges::TaskEvent> events;
  std::vector<bridges::TaskOutcome> outcomes;
  std::optional<ProviderFailure> accepted_failure;
  std::optional<std::size_t> fail_events_from;  // events after this many fail
  bool stall_events = false;
  int finished_failures = 0;
  // Mutable, like the mutex, because the const online query removes the answer it gives.
  mutable std::deque<bool> online_answers;
};

// Sets up everything a run needs to succeed, so a test changes only the one thing it is about. The
// manager shares the store and the scripted driver with the test; a status set or a script
// assigned later therefore affects the next run.
class DelegationFixture : public support::VirtualTimeTest {
 protected:
  DelegationFixture() {
    std::filesystem::create_directories(ws);
    auto opened = PersonalRuntimeStore::load(tools.config_dir() / "personal-runtimes.json", secrets);
    // EXPECT, because ASSERT cannot be used in a constructor.
    EXPECT_TRUE(opened);
    store = std::move(*opened);
    connection = ProviderConnection::create(PersonalProvider::codex, "u1", "d1");
    connection.status = ConnectionStatus::connected;
    connection.model = "gpt-x";
    EXPECT_TRUE(store->put(connection));
    manager = std::make_shared<PersonalRuntimeManager>(PersonalRuntimeManager::Options{
        .runtime_root = tools.dir / "runtimes", .store = store, .runtimes = {scripted}, .clock = clock});
  }

  // A script file of these lines.
  std::filesystem::path script(std::initializer_list<std::string_view> lines) {
    // The counter gives each call its own file, so a test can write a script without overwriting
    // one made earlier, such as the one a derived class creates as a member.
    const auto path = tools.dir / ("script-" + std::to_string(++scripts) + ".jsonl");
    // The stream's destructor flushes and closes the file as the function returns, before a driver
    // can open it.
    std::ofstream out(path);
    for (auto line : lines) out << line << '\n';
    return path;
  }

  // Five events: the texts a, b and c, the files x and y, the end of the turn; then the turn completes.
  std::filesystem::path abc_script() {
    // The emitted turn_completed ends the forwarder, while the last line ends the turn itself;
    // that line is no event and takes no number.
    return script({
      R"({"emit":{"event":"assistant_text_delta","text":"a"}})",
      R"({"emit":{"event":"assistant_text_delta","text":"b"}})",
      R"({"emit":{"event":"file_diff_updated","files":["x","y"]}})",
      R"({"emit":{"event":"assistant_text_delta","text":"c"}})",
      R"({"emit":{"event":"turn_completed"}})",
      R"({"end":"completed"})",
    });
  }

  GovernanceContext governance() {
    GovernanceContext g;
    // The workspace is the only folder granted, so a task pointing anywhere else is refused.
    g.grants = tools.validated({.folders = {{ws, true, true}}});
    g.task_id = "T1";
    g.actor = tools.context.actor;
    g.denylist = tools.context.denylist;
    g.audit = tools.context.audit;
    g.activity = tools.context.activity;
    // Takes the token held now. A test that replaces the token needs a new context, while
    // cancelling it reaches the contexts already built.
    g.cancel = cancel;
    g.control_plane = control_plane;
    g.connection_id = connection.id;
    g.writable = true;
    g.provider = PersonalProvider::codex;
    g.workspace = ws;
    return g;
  }

  // The smallest valid task: no capabilities, so no bridge; no deadline; no session to resume.
  // Tests alter the returned copy.
  AdmittedTask task() {
    return AdmittedTask{.task_id = "T1",
                        .agent_id = "a1",
                        .workspace = ws,
                        .prompt = "do it",
                        .allowed_tool_capabilities = {},
                        .resume_provider_session_id = std::nullopt,
                        .connection_id = connection.id,
                        .deadline = std::nullopt,
                        .task_class = records::TaskClass::coding,
                        .provider = PersonalProvider::codex};
  }

  template <class T>
  T block(base::rt::Task<T> task) {
    auto out = runtime.block_on(std::move(task));
    EXPECT_TRUE(out) << "the task ended without a result";
    // A void task has no value to hand over, so the move is compiled only for other types.
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

  test_support::ToolContextFixture tools;
  // Members are initialised in the order declared, so the tools, which own the folder, must stay
  // above this and the secret store.
  std::filesystem::path ws = tools.dir / "ws";
  std::shared_ptr<secrets::SecretStore> secrets = std::make_shared<secrets::FileSecretStore>(tools.dir / "secrets.json");
  std::shared_ptr<PersonalRuntimeStore> store;
  ProviderConnection connection;
  std::shared_ptr<test_support::ScriptedRuntime> scripted =
      std::make_shared<test_support::ScriptedRuntime>(PersonalProvider::codex, std::filesystem::path());
  std::shared_ptr<PersonalRuntimeManager> manager;
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  std::shared_ptr<DelegationRegistry> registry = std::make_shared<DelegationRegistry>();
  std::shared_ptr<ControlPlaneState> control_plane = std::make_shared<ControlPlaneState>();
  // Copied into each governance context; tests cancel through this one.
  base::rt::CancellationToken cancel;

 private:
  int scripts = 0;
};

}  // namespace edge::personal_runtimes
