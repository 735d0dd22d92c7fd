// The desktop shell in process, over the headless backend: set-up, the run-event handler, the restart, the
// activity forwarder and the exit path, on a manual clock where time matters.
#include "desktop/shell/shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "base/fs/files.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/app_config/desktop_context.hpp"
#include "edge-core/services/lifecycle.hpp"
#include "edge-core/services/supervisor.hpp"
#include "platform/fake_credentials.hpp"
#include "platform/ui/headless/headless.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace desktop::shell {
namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::TempDir;

// The test thread plays the main thread: it starts the application and runs posted work through
// pump_until, while tasks run on the runtime's threads. Members are destroyed in reverse order, so
// the application and the shell go before the runtime, and the environment is restored before the
// folder goes.
class ShellTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").c_str()};
  ScopedEnv data_env{"XDG_DATA_HOME", (home / "data").c_str()};
  // Time on this clock stands still until a test advances it, so a limit or a delay can be checked
  // exactly and without waiting for it.
  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  // Slots may run their tasks on these threads while the test reads the results, hence the atomic
  // counters in the tests.
  base::rt::Runtime runtime{base::rt::RuntimeOptions{.threads = 2, .clock = clock}};
  std::shared_ptr<platform::credentials::MemoryBackend> credentials =
      std::make_shared<platform::credentials::MemoryBackend>();
  test_support::LogCapture log;
  // Copied into the options by start(), so a test has to fill in its slots first; a later change
  // does not reach a shell that already runs.
  ShellSlots slots;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<ui::headless::HeadlessApp> app;

  // Also called directly by tests that start several shells in turn, before they drop the old
  // application. Both checks are needed: there is no application before start(), and no state when
  // set-up failed early.
  void TearDown() override {
    if (app)
      if (auto state = app->try_state<state::EdgeState>()) state->shutdown.cancel();
  }

  // Both members name the same folder under XDG_CONFIG_HOME. Tests write files here before start()
  // for set-up to find.
  edge::config::EdgePaths paths() const {
    return {home / "config" / "velmor-edge", home / "config" / "velmor-edge"};
  }

  // Creates the shell first, because the application is built from its app_setup, then attaches
  // the application and runs set-up. The returned error is that of set-up.
  std::expected<void, std::string> start() {
    ShellOptions options;
    options.slots = slots;
    options.make_state = [creds = credentials] { return state::create_edge_state({.credentials = creds}); };
    shell = Shell::create(std::move(options), runtime);
    app = ui::headless::HeadlessApp::create(shell->app_setup(app_config::build_context(nullptr), {"velmor-desktop"}));
    shell->attach(app);
    // The callbacks stored in the application hold the shell weakly and do not check the lock, so
    // the `shell` member must stay set for as long as the application handles events.
    std::weak_ptr<Shell> s = shell;
    return app->start([s](ui::Application& a) { return s.lock()->setup(a); },
                      [s](ui::Application& a, const ui::RunEvent& e) { return s.lock()->on_run_event(a, e); });
  }

  // Started with a downloaded update whose install on quit counts its calls and succeeds.
  std::expected<void, std::string> start_with_downloaded_update(std::atomic<int>& installs) {
    // The count rises in the coroutine's body, when the task runs, not when the slot is called.
    // The counter is held by reference and has to outlive the shell's use of it.
    slots.install_downloaded = [&installs](std::shared_ptr<state::EdgeState>) -> base::rt::Task<std::expected<void, std::string>> {
      ++installs;
      co_return std::expected<void, std::string>{};
    };
    auto started = start();
    // Set directly on the state, which exists only after a successful start; no check or download
    // takes place.
    if (started) state()->update_status->set({state::UpdateDownloaded{{"0.1.0", "0.2.0", {}, {}}}, false});
    return started;
  }

  std::shared_ptr<state::EdgeState> state() const { return app->try_state<state::EdgeState>(); }

  // Runs the main loop until `done` holds (or 20 s of real time pass). The manual clock moves only when a test
  // moves it.
  bool pump_until(const std::function<bool()>& done) {
    // Measured on the real clock, since the manual one would never reach a deadline by itself.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Posted work runs before `done` is asked, so a condition that depends on the main loop can
      // become true in the same round.
      app->run_pending();
      if (done()) return true;
      app->wait_posted(5ms);
    }
    return false;
  }

  // Whether the earliest wait pending on the manual clock ends `d` from now (to the millisecond).
  bool next_wait_is(base::rt::Duration d) const {
    // No pending wait gives false. For d = 400 ms a wait with 400 ms left passes, and one with 399
    // ms or 401 ms left does not.
    auto next = clock->next_deadline();
    return next && *next - clock->now() <= d && *next - clock->now() > d - 1ms;
  }

  // Returns void because ASSERT_TRUE needs it. A failure here leaves only this helper, and the
  // calling test goes on.
  void open_main() {
    ui::WindowOptions options;
    options.label = std::string(kMainWindow);
    options.content = ui::WindowContent::from_html("<p>main</p>");
    options.flags.visible = true;
    ASSERT_TRUE(app->create_window(std::move(options)));
  }

  // Gives a copy of the window's state at this moment, so tests call it again after each step.
  std::optional<ui::headless::WindowState> main_window() const {
    for (const auto& w : app->window_states())
      if (w.label == kMainWindow) return w;
    return std::nullopt;
  }
};

// The emergency_shortcut slot serves as a probe, as set-up calls it with the finished state. The
// optional tells a slot that was never called from one that found the switch not engaged.
TEST_F(ShellTest, ASavedPauseHasTheKillSwitchEngagedBeforeSetUpEnds) {
  edge::config::NodeConfig paused;
  paused.runtime_paused = true;
  ASSERT_TRUE(paused.save(paths()));
  std::optional<bool> engaged_during_setup;
  slots.emergency_shortcut = [&](ui::Application&, const std::shared_ptr<state::EdgeState>& s) {
    engaged_during_setup = edge::services::supervisor::is_kill_switch_engaged(*s->supervisor) &&
                           s->computer_tools->is_stopped();
  };
  ASSERT_TRUE(start());
  EXPECT_EQ(engaged_during_setup, true);
}

TEST_F(ShellTest, SetUpBuildsTheTrayAndKeepsItsUpdateEntry) {
  ASSERT_TRUE(start());
  auto trays = app->trays();
  ASSERT_EQ(trays.size(), 1u);
  EXPECT_EQ(trays[0].id, "main");
  EXPECT_EQ(trays[0].tooltip, text::kTrayTooltip);
  std::vector<std::string> items;
  // A separator becomes "-" and a disabled entry gets " (off)", so one comparison covers order,
  // ids and enabled flags.
  for (const auto& i : trays[0].items) items.push_back(i.is_separator() ? "-" : i.id + (i.enabled ? "" : " (off)"));
  EXPECT_EQ(items, (std::vector<std::string>{"show", "update (off)", "updates", "-", "quit"}));
  auto item = state::tray_update_item(*state());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->id, "update");
  EXPECT_TRUE(app->try_state<RestartRequests>());
}

TEST_F(ShellTest, ASetUpThatCannotBuildTheStateFailsWithItsError) {
  // create_directories returns true only when it made something, so this also checks that the
  // folder was not there yet.
  ASSERT_TRUE(std::filesystem::create_directories(paths().config_dir));
  // An array that is never closed cannot be parsed, so creating the state fails and set-up ends
  // before the tray is built.
  ASSERT_TRUE(base::fs::replace_file(paths().node_config(), "[1"));
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().empty());
  EXPECT_TRUE(app->trays().empty());
}

TEST_F(ShellTest, ClosingMainHidesItAndTheTrayOrASecondStartBringsItBack) {
  std::atomic<int> notices{0};
  slots.close_to_tray_notice = [&](AppHandle) -> base::rt::Task<void> {
    ++notices;
    co_return;
  };
  ASSERT_TRUE(start());
  open_main();
  ASSERT_TRUE(app->request_close("main"));
  // The notice is a task on the runtime, so the test has to pump until it has run.
  ASSERT_TRUE(pump_until([&] { return notices == 1; }));
  ASSERT_TRUE(main_window());
  EXPECT_FALSE(main_window()->visible);
  // Closing the window only hides it: no exit was requested.
  EXPECT_TRUE(app->exits().empty());

  ASSERT_TRUE(app->tray_activate("main"));
  app->run_pending();
  EXPECT_TRUE(main_window()->visible);
  EXPECT_TRUE(main_window()->focused);

  ASSERT_TRUE(app->request_close("main"));
  ASSERT_TRUE(pump_until([&] { return notices == 2; }));
  // A second start carries its arguments and working folder; what is checked is that it shows the
  // hidden window again.
  app->second_start({{"velmor-desktop", "velmor://agent/a"}, "/"});
  app->run_pending();
  EXPECT_TRUE(main_window()->visible);
}

TEST_F(ShellTest, TheShortcutActsWhenPressedOnly) {
  std::atomic<int> kills{0};
  slots.hotkey_kill_switch = [&kills](AppHandle) -> base::rt::Task<void> {
    ++kills;
    co_return;
  };
  ASSERT_TRUE(start());
  open_main();
  // The window is hidden first so that its coming back marks the moment the shortcut acts. The
  // released state must leave it hidden.
  ASSERT_TRUE(app->request_close("main"));
  app->run_pending();
  shell->on_global_shortcut("Ctrl+Alt+K", ui::ShortcutState::released);
  EXPECT_FALSE(main_window()->visible);
  shell->on_global_shortcut("Ctrl+Alt+K", ui::ShortcutState::pressed);
  app->run_pending();
  EXPECT_TRUE(main_window()->visible);
  ASSERT_TRUE(pump_until([&] { return kills > 0; }));
  // Leaves room for a second, unwanted call to show up before the count is compared.
  app->wait_posted(50ms);
  EXPECT_EQ(kills, 1);
}

TEST_F(ShellTest, TheExitPathEndsWithTheRequestedCode) {
  // A request without a code ends with 0; a given code is kept, so 3 ends with 3.
  for (const auto& [code, want] : {std::pair<std::optional<int>, int>{3, 3}, {std::nullopt, 0}}) {
    // Each round stops the previous state and drops its application before start() builds new
    // ones.
    TearDown();
    app.reset();
    std::atomic<int> installs{0};
    ASSERT_TRUE(start_with_downloaded_update(installs));
    app->exit(code);
    ASSERT_TRUE(pump_until([&] { return app->exit_status().has_value(); }));
    EXPECT_EQ(app->exit_status(), want);
    // The sequence ran to its end before the exit: the state stopped, the downloaded update installed.
    EXPECT_EQ(installs, 1);
    EXPECT_TRUE(state()->shutdown.is_cancelled());
    EXPECT_TRUE(state()->computer_tools->is_stopped());
    // The first request is held while the shutdown sequence runs; the second comes from the
    // sequence at its end and is let through.
    ASSERT_EQ(app->exits().size(), 2u);
    EXPECT_TRUE(app->exits()[0].held);
    EXPECT_FALSE(app->exits()[1].held);
  }
}

// The first request, with 3, starts the sequence and is held. The second, with 5, is not held, so
// the loop ends with 5 while the sequence goes on.
TEST_F(ShellTest, ASecondExitRequestStartsNoSecondSequenceAndEndsTheLoop) {
  std::atomic<int> installs{0};
  ASSERT_TRUE(start_with_downloaded_update(installs));
  app->exit(3);
  app->exit(5);
  ASSERT_TRUE(pump_until([&] { return app->exit_status().has_value(); }));
  EXPECT_EQ(app->exit_status(), 5);
  // The one sequence still runs to its end on the runtime.
  ASSERT_TRUE(pump_until([&] { return installs > 0; }));
  // The count is compared after a pause, since a second sequence would install a moment later.
  app->wait_posted(100ms);
  app->run_pending();
  EXPECT_EQ(installs, 1);
}

TEST_F(ShellTest, TheServicesStopOnExitAndAFailedStopIsLogged) {
  // The order matters: the rounds share one home folder, so the foreign line would still be in the
  // audit log of any round after it.
  for (const bool foreign_line : {false, true}) {
    TearDown();
    app.reset();
    ASSERT_TRUE(start());
    edge::records::ServiceSpec spec;
    spec.id = base::text::Uuid::new_v4();
    spec.name = "Nightly";
    spec.trigger = edge::records::Schedule{"0 3 * * *"};
    auto started = runtime.block_on(edge::services::supervisor::start_service_checked(state()->supervisor, spec));
    // The outer layer is the task's result, the inner one the service's own; the service runs only
    // when both succeed.
    ASSERT_TRUE(started && *started) << (started && !*started ? started->error().display() : "");
    // A line that another writer left and that the log cannot take: the stop's record fails.
    if (foreign_line) {
      // Appended after the service has started, so the start is not affected and only the record
      // of the stop fails.
      std::ofstream(paths().audit_log(), std::ios::app) << "not a record\n";
    }
    // The capture spans both rounds, so only text added from here on is searched.
    const auto logged_before = log.text().size();
    app->exit(std::nullopt);
    ASSERT_TRUE(pump_until([&] { return app->exit_status().has_value(); }));
    // A stop that could not be recorded is logged but does not change the exit status.
    EXPECT_EQ(app->exit_status(), 0);
    const auto text = log.text().substr(logged_before);
    const auto audit = base::fs::read_file(paths().audit_log()).value_or("");
    if (foreign_line) {
      EXPECT_NE(text.find("ERROR velmor_desktop_lib: desktop shutdown: "), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("desktop shutdown: "), std::string::npos) << text;
      EXPECT_NE(audit.find(R"("action":"service_stop")"), std::string::npos) << audit;
    }
  }
}

// Only a downloaded update is installed on quit. The first case runs into the limit, the second
// fails at once, and the rest must not call the install although it would fail if they did.
TEST_F(ShellTest, TheInstallOnQuitIsGivenSixtySeconds) {
  struct Case {
    const char* name;
    state::UpdateState status;
    std::function<base::rt::Task<std::expected<void, std::string>>()> install;
    int calls;
    std::string logged;  // empty: neither warning
  };
  // Sleeps on the manual clock, which this test moves only by the limit, so the hour never passes.
  auto never = []() -> base::rt::Task<std::expected<void, std::string>> {
    co_await base::rt::sleep(std::chrono::hours(1));
    co_return std::expected<void, std::string>{};
  };
  auto fails = []() -> base::rt::Task<std::expected<void, std::string>> {
    co_return std::unexpected(std::string("the file is gone"));
  };
  const records::UpdateInfo update{"0.1.0", "0.2.0", {}, {}};
  const Case cases[] = {
      {"takes too long", state::UpdateDownloaded{update}, never, 1, std::string(text::kInstallOnQuitTimedOut)},
      {"fails", state::UpdateDownloaded{update}, fails, 1, "install on quit failed: the file is gone"},
      {"idle", state::UpdateIdle{}, fails, 0, ""},
      {"no feed", state::UpdateNoFeed{}, fails, 0, ""},
      {"available", state::UpdateAvailable{update}, fails, 0, ""},
      {"downloading", state::UpdateDownloading{update}, fails, 0, ""},
      {"failed", state::UpdateFailed{"x", update}, fails, 0, ""},
  };
  for (const auto& c : cases) {
    TearDown();
    app.reset();
    std::atomic<int> calls{0};
    auto install = c.install;
    // A plain lambda, not a coroutine, so the count rises as soon as the slot is called.
    slots.install_downloaded = [&calls, install](std::shared_ptr<state::EdgeState>) {
      ++calls;
      return install();
    };
    ASSERT_TRUE(start());
    state()->update_status->set({c.status, false});
    const auto before = clock->elapsed();
    const auto logged_before = log.text().size();
    app->exit(std::nullopt);
    // The clock may move only once the limit's timer is pending. Advanced earlier, the limit would
    // start from the later time and nothing would move the clock again to reach it.
    if (std::string(c.name) == "takes too long") {
      // The install's limit is the earliest wait once the install runs (the install itself waits an hour).
      ASSERT_TRUE(pump_until([&] { return calls == 1 && next_wait_is(kInstallOnQuitLimit); })) << c.name;
      clock->advance(kInstallOnQuitLimit);
    }
    ASSERT_TRUE(pump_until([&] { return app->exit_status().has_value(); })) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    // Manual time: the limit in the first case, and in the others no advance at all, so the exit
    // must come without waiting on the clock.
    const auto took = clock->elapsed() - before;
    if (std::string(c.name) == "takes too long") {
      EXPECT_GE(took, kInstallOnQuitLimit) << c.name;
      EXPECT_LT(took, kInstallOnQuitLimit + 1s) << c.name;
    } else {
      EXPECT_LT(took, 1s) << c.name;
    }
    const auto text = log.text().substr(logged_before);
    if (!c.logged.empty()) {
      EXPECT_NE(text.find(c.logged), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(text.find("install on quit"), std::string::npos) << c.name;
    }
  }
}

TEST_F(ShellTest, ARestartComesFourHundredMillisecondsAfterItsRequest) {
  ASSERT_TRUE(start());
  auto restart = app->try_state<RestartRequests>();
  ASSERT_TRUE(restart);
  // Two requests in a row must give one restart, which the final count confirms.
  restart->request();
  restart->request();  // one is pending: dropped
  // The listener is waiting on the clock.
  ASSERT_TRUE(pump_until([&] { return next_wait_is(kRestartDelay); }));
  const auto from = clock->elapsed();
  // With the 400 ms of the test's name, this stops at 399 ms, where no restart may have happened;
  // the next advance adds the last millisecond.
  clock->advance(kRestartDelay - 1ms);
  app->wait_posted(50ms);
  app->run_pending();
  EXPECT_EQ(app->restarts(), 0u);
  clock->advance(1ms);
  ASSERT_TRUE(pump_until([&] { return app->restarts() > 0; }));
  // Holds exactly because only the two advances moved the clock: 399 ms + 1 ms.
  EXPECT_EQ(clock->elapsed() - from, kRestartDelay);
  // The restart cannot be held back; its exit request starts the exit path all the same.
  ASSERT_TRUE(pump_until([&] { return log.text().find(text::kShutdownDone) != std::string::npos; }));
  // The sequence's own exit request follows its last line; what it posts is run before the test ends.
  app->wait_posted(500ms);
  app->run_pending();
  EXPECT_TRUE(app->exits()[0].restart);
  EXPECT_TRUE(state()->shutdown.is_cancelled());
  // The sequence's own exit request must not bring about a second restart.
  EXPECT_EQ(app->restarts(), 1u);
}

TEST_F(ShellTest, ActivityReachesTheWindowsAlsoAfterTheForwarderFellBehind) {
  ASSERT_TRUE(start());
  open_main();
  auto hub = edge::activity::ActivityHub::create();
  auto events = hub->subscribe();
  // 44 more than the channel holds. The subscription exists but nobody reads it until the
  // forwarder is spawned after the loop, so the overflow is certain and does not depend on timing.
  const std::size_t burst = edge::activity::ActivityHub::channel_capacity + 44;
  for (std::size_t i = 0; i < burst; ++i)
    hub->publish(edge::activity::ActivitySource{}, edge::activity::ActivityKind::of(edge::activity::ActivityKind::Type::tool_call),
                 "burst " + std::to_string(i));
  base::rt::CancellationToken token;
  auto forwarder = runtime.spawn(forward_activity_events(app, token, std::move(events)));
  auto count_activity = [&] {
    std::size_t n = 0;
    // The comparison adds 1 for each activity event and 0 for other events.
    for (const auto& e : app->emits()) n += e.event == kActivityEvent;
    return n;
  };
  // Of capacity + 44 events exactly capacity arrive: the 44 that did not fit are lost, and the
  // forwarder carries on with the rest.
  ASSERT_TRUE(pump_until([&] { return count_activity() == edge::activity::ActivityHub::channel_capacity; }));
  // Published after the loss, to show that the forwarder still listens; its text must be the last
  // one emitted.
  hub->publish(edge::activity::ActivitySource{}, edge::activity::ActivityKind::of(edge::activity::ActivityKind::Type::run_finished),
               "after the lag");
  ASSERT_TRUE(pump_until([&] { return count_activity() == edge::activity::ActivityHub::channel_capacity + 1; }));
  const auto last = app->emits().back();
  EXPECT_EQ(last.payload.as_object().find("text")->as_string(), "after the lag");
  // The forwarder ends on its token; joining it makes sure the task is over before the test's
  // objects go.
  token.cancel();
  EXPECT_TRUE(runtime.block_on(forwarder.join()));
}

}  // namespace
}  // namespace desktop::shell
