// A desktop user of its own for tests of the desktop's commands: home, configuration, data and runtime folders
// in a temporary folder, credentials in memory, the shared state built from that node folder, and a headless
// application with one window whose events the test reads.
//
//   test_support::DesktopAccount account;
//   account.write_config(config);                   // before start()
//   auto state = account.start();                   // create_edge_state on these folders
//   ... run commands ...
//   auto events = account.events();                 // every window event, in order
//
// Header-only, so that test-support itself needs no desktop.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/state/edge_state.hpp"
#include "edge-core/config/config.hpp"
#include "platform/fake_credentials.hpp"
#include "platform/ui/headless/headless.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace test_support {

struct DesktopAccount {
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").c_str()};
  ScopedEnv data_env{"XDG_DATA_HOME", (home / "data").c_str()};
  ScopedEnv runtime_env{"XDG_RUNTIME_DIR", (home / "run").c_str()};
  std::shared_ptr<platform::credentials::MemoryBackend> credentials =
      std::make_shared<platform::credentials::MemoryBackend>();
  std::shared_ptr<platform::ui::headless::HeadlessApp> app;

  DesktopAccount() {
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    app = platform::ui::headless::HeadlessApp::create({}, {});
    EXPECT_TRUE(app->start(nullptr, [](platform::ui::Application&, const platform::ui::RunEvent&) {
      return platform::ui::EventVerdict::proceed;
    }));
    auto window = app->create_window({.label = "main", .content = platform::ui::WindowContent::from_url("about:blank")});
    EXPECT_TRUE(window);
  }
  // What is still posted holds the window, which holds the application: run it, so that both go.
  ~DesktopAccount() { app->run_pending(); }
  DesktopAccount(const DesktopAccount&) = delete;
  DesktopAccount& operator=(const DesktopAccount&) = delete;

  std::filesystem::path folder() const { return home / "config" / "velmor-edge"; }
  edge::config::EdgePaths paths() const { return {folder(), folder()}; }

  // "node.json" before the state is built.
  void write_config(const edge::config::NodeConfig& config) const {
    auto p = paths();
    ASSERT_TRUE(p.ensure_dirs());
    ASSERT_TRUE(config.save(p));
  }
  edge::config::NodeConfig saved_config() const { return edge::config::NodeConfig::load(paths()).value(); }

  std::shared_ptr<desktop::state::EdgeState> start() const {
    auto state = desktop::state::create_edge_state({.credentials = credentials});
    EXPECT_TRUE(state) << (state ? "" : state.error().display());
    return state ? *state : nullptr;
  }

  // The window events of the main window, oldest first. The window takes them on the main thread (this test's),
  // so what was posted to it runs first.
  std::vector<platform::ui::headless::EmitRecord> events() const {
    app->run_pending();
    return app->emits();
  }
};

// Waits in real time until `done` holds.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace test_support
