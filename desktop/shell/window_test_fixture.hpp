// For the tests of the shell's window parts: a headless application started on the test's thread (its main
// thread), a runtime for the tasks, the shared state on a scratch node folder, and the window services with a
// recording pause and a scripted updater.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/rt/runtime.hpp"
#include "desktop/state/window_services.hpp"
#include "desktop/state/edge_state.hpp"
#include "platform/ui/headless/headless.hpp"
#include "tests/support/temp_dir.hpp"

namespace desktop::shell::testing {

struct WindowFixture {
  base::rt::Runtime runtime = base::rt::Runtime::multi_thread(2);
  test_support::TempDir dir;
  std::shared_ptr<platform::ui::headless::HeadlessApp> app;
  std::shared_ptr<state::EdgeState> state;
  std::shared_ptr<state::WindowServices> services = std::make_shared<state::WindowServices>();

  // What the pause was asked, in order, and what it answers.
  std::mutex mutex;
  std::vector<bool> pauses;
  std::string pause_error;  // empty: the pause succeeds
  // The scripted updater: the check's outcome and the install's, and how often each ran.
  std::expected<std::optional<records::UpdateInfo>, std::string> check_outcome{std::nullopt};
  std::expected<void, std::string> install_outcome;
  int checks = 0;
  int installs = 0;

  explicit WindowFixture(std::vector<std::string> args = {"/usr/bin/velmor-desktop"}, bool with_state = true) {
    platform::ui::AppSetup setup;
    setup.args = std::move(args);
    app = platform::ui::headless::HeadlessApp::create(std::move(setup));
    if (with_state) {
      state = std::make_shared<state::EdgeState>(edge::config::NodeConfig{});
      state->paths = {dir.path(), dir.path()};
    }
    services->runtime = &runtime;
    services->app = app;
    services->set_paused = [this](std::shared_ptr<state::EdgeState>, bool paused)
        -> base::rt::Task<std::expected<void, std::string>> {
      std::string error;
      {
        std::lock_guard lock(mutex);
        pauses.push_back(paused);
        error = pause_error;
      }
      if (!error.empty()) co_return std::unexpected(error);
      co_return std::expected<void, std::string>{};
    };
    services->check_for_update = [this](std::shared_ptr<platform::ui::Application>, std::shared_ptr<state::EdgeState>)
        -> base::rt::Task<std::expected<std::optional<records::UpdateInfo>, std::string>> {
      std::lock_guard lock(mutex);
      ++checks;
      co_return check_outcome;
    };
    services->run_install = [this](std::shared_ptr<platform::ui::Application>, std::shared_ptr<state::EdgeState>)
        -> base::rt::Task<std::expected<void, std::string>> {
      std::lock_guard lock(mutex);
      ++installs;
      co_return install_outcome;
    };
  }

  // The tasks that callbacks started hold the application: they end before the runtime goes.
  ~WindowFixture() {
    if (state) state->shutdown.cancel();
    pump_until([this] { return app.use_count() <= 1; });
  }
  WindowFixture(const WindowFixture&) = delete;
  WindowFixture& operator=(const WindowFixture&) = delete;

  // Starts the application with `setup` run after the state and the services are in its managed state.
  void start(std::function<void(platform::ui::Application&)> setup = {}) {
    auto started = app->start(
        [this, setup](platform::ui::Application& a) -> std::expected<void, std::string> {
          if (state) a.manage(state);
          a.manage(services);
          if (setup) setup(a);
          return {};
        },
        [](platform::ui::Application&, const platform::ui::RunEvent&) { return platform::ui::EventVerdict::proceed; });
    ASSERT_TRUE(started) << started.error();
  }

  // Runs the main loop until `done` holds (false after 10 s).
  bool pump_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
      app->run_pending();
      if (done()) return true;
      app->wait_posted(std::chrono::milliseconds(5));
    }
    app->run_pending();
    return done();
  }

  // Runs a task on the runtime while the main loop turns, until it ends.
  template <class T>
  void run(base::rt::Task<T> task) {
    auto handle = runtime.spawn(std::move(task));
    ASSERT_TRUE(pump_until([&] { return handle.is_finished(); }));
  }

  std::optional<platform::ui::headless::WindowState> window_state(std::string_view label) const {
    for (auto& w : app->window_states())
      if (w.label == label) return w;
    return std::nullopt;
  }
  std::vector<platform::ui::headless::DialogRecord> dialogs() const { return app->dialog_records(); }
};

}  // namespace desktop::shell::testing
