/*
 * Checks the stop before an update install and the restore after a failed one, on both hosts. Desk
 * writes a configuration, starts a desktop from it and gives the tests a runtime to block on. The
 * runtime-service cases run with nothing listening, so they cover failure only; the own-supervisor
 * case goes through prepare and restore once unpaused and once paused. Results are read from the
 * supervisor's rows, the activity texts, the computer-use stop flag and the log.
 */
#include "desktop/commands/service_control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/rt/runtime.hpp"
#include "desktop/commands/runs.hpp"
#include "desktop/state/shared_records.hpp"
#include "edge-core/services/lifecycle.hpp"
#include "edge-core/services/supervisor.hpp"
#include "platform/sockets.hpp"
#include "tests/support/desktop_account.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scripted_runner.hpp"

namespace desktop::commands {
namespace {

namespace supervisor = edge::services::supervisor;
using base::text::Uuid;
using edge::records::ServiceSpec;

// The last part is the system's text for a path that does not exist: the daemon socket was never
// created.
constexpr std::string_view kNoService = "connect to Velmor runtime service failed: No such file or directory";

ServiceSpec service(std::string name, bool enabled) {
  ServiceSpec spec;
  spec.id = Uuid::new_v4();
  spec.name = std::move(name);
  spec.enabled = enabled;
  // Midnight on 1 January, so a started service has practically no chance of coming due during the
  // test.
  spec.trigger = edge::records::Schedule{"0 0 1 1 *"};
  spec.agent.id = Uuid::new_v4();
  spec.agent.name = "Reporter";
  spec.task_template = "report";
  return spec;
}

// A desktop on folders of its own.
struct Desk {
  test_support::DesktopAccount account;
  std::shared_ptr<state::EdgeState> state;
  base::rt::Runtime runtime = base::rt::Runtime::multi_thread(2);
  edge::config::NodeConfig config;

  // Tests fill `config` before this call, because it is saved first and the desktop then starts
  // from the saved file. The function returns void because ASSERT_TRUE can only be used in such a
  // function.
  void start(bool paused, bool runtime_service) {
    config.settings.node_key = "service-control-test-key";
    config.runtime_paused = paused;
    // Recording the current user as owner makes the commands address the runtime service; left
    // unset, they use the desktop's own supervisor.
    if (runtime_service) config.runtime_ipc_owner_sid = platform::sockets::current_user_sid();
    account.write_config(config);
    state = account.start();
    ASSERT_TRUE(state);
  }
  std::vector<std::string> activity() const {
    std::vector<std::string> texts;
    for (const auto& e : state->activity->recent(100)) texts.push_back(e.text);
    return texts;
  }
};

struct ServiceControlTest : ::testing::Test, Desk {};

TEST_F(ServiceControlTest, PreparingWithTheRuntimeServiceDownFailsAtOnceWithRunsStopped) {
  edge::records::AgentSpec agent;
  agent.id = Uuid::new_v4();
  config.agents.push_back(agent);
  start(false, true);
  auto runner = std::make_shared<test_support::ScriptedAgentRunner>();
  // The scripted run does not end by itself, so it is still active when the preparation starts.
  runner->push_until_cancelled();
  state->agent_runner = runner;
  auto run_id = runtime.block_on(start_computer_run(account.app, state, agent.id, {{"user", "wait"}}, {}, false))
                    .value();
  ASSERT_TRUE(run_id) << run_id.error();
  // Waiting for the runner's first call makes sure that the cancellation meets a run already in
  // progress, not one still being set up.
  ASSERT_TRUE(runner->wait_for_calls(1));

  // The drain request fails, but cancelling comes before it, so the checks below must hold despite
  // the error.
  EXPECT_EQ(runtime.block_on(prepare_update_install(*state)).value(), std::unexpected(std::string(kNoService)));
  EXPECT_TRUE(state->computer_tools->is_stopped());
  // The run records its result on its own task, possibly after the preparation has returned, hence
  // the polling.
  ASSERT_TRUE(test_support::eventually([&] { return state::run_status(*state->run_results, *run_id).has_value(); }));
  EXPECT_EQ(state::run_status(*state->run_results, *run_id)->error, "run cancelled");
}

TEST(ServiceControl, RestoreOnTheOwnSupervisorFollowsThePauseState) {
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "not paused");
    // A new desktop for each pass keeps the first pass's activity and kill switch out of the
    // second.
    Desk t;
    auto running = service("Morning report", true);
    auto off = service("Switched off", false);
    auto interactive = service("Drives an app", true);
    // An application grant is what makes the supervisor refuse to start this service in the
    // background, although it is enabled.
    interactive.grants.applications.push_back({"/usr/bin/true", {}});
    t.config.services = {running, off, interactive};
    t.start(paused, false);

    EXPECT_TRUE(t.runtime.block_on(prepare_update_install(*t.state)).value());
    EXPECT_TRUE(t.state->computer_tools->is_stopped());
    t.runtime.block_on(restore_services_after_failed_update(*t.state)).value();

    auto rows = supervisor::status(*t.state->supervisor);
    auto texts = t.activity();
    auto count = [&](const std::string& text) { return std::count(texts.begin(), texts.end(), text); };
    if (!paused) {
      // Of three services one has a row: the second is not enabled and the third is refused.
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].id, running.id);
      EXPECT_EQ(count("Autostart failed: config error: computer-use grants are interactive-only until durable "
                      "background consent is implemented"),
                1);
      // No start may be turned away because of the earlier stop-all; clearing the stop state
      // before starting is what ensures this.
      EXPECT_EQ(count("Autostart failed: run cancelled"), 0);
      EXPECT_FALSE(t.state->computer_tools->is_stopped());
      EXPECT_FALSE(supervisor::is_kill_switch_engaged(*t.state->supervisor));
    } else {
      EXPECT_TRUE(rows.empty());
      // Once at start-up (the saved pause), once by the restore.
      EXPECT_EQ(count("Kill switch engaged: all service runs suppressed"), 2);
      EXPECT_TRUE(t.state->computer_tools->is_stopped());
      EXPECT_TRUE(supervisor::is_kill_switch_engaged(*t.state->supervisor));
    }
    // The refused service accounts for the single line when not paused. When paused, no start is
    // attempted, so not even that refusal appears.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& s) { return s.starts_with("Autostart"); }),
              paused ? 0 : 1);
    (void)t.runtime.block_on(supervisor::stop_all(t.state->supervisor));
  }
}

TEST_F(ServiceControlTest, ARestoreTheServiceCannotHearIsAWarningAndStillReleasesComputerUse) {
  start(false, true);
  // Stopped by hand, so that the final check shows the restore releasing it and not merely an
  // untouched default.
  state->computer_tools->stop();
  test_support::LogCapture log;
  runtime.block_on(restore_services_after_failed_update(*state)).value();
  const std::string text = log.text();
  EXPECT_NE(text.find("daemon restore after failed update"), std::string::npos) << text;
  EXPECT_NE(text.find("error=\"" + std::string(kNoService) + "\""), std::string::npos) << text;
  EXPECT_FALSE(state->computer_tools->is_stopped());
}

}  // namespace
}  // namespace desktop::commands
