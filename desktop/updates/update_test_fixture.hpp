// For the tests of the update check, download and install: the https peer as platform and feed (its authority
// trusted through SSL_CERT_FILE), a headless application with the build's release key and running version
// 0.3.0, the shared state on a scratch node folder, and releases signed with minisign and the build's test key.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/rt/runtime.hpp"
#include "base/text/base64.hpp"
#include "desktop/app_config/build_settings.hpp"
#include "desktop/state/edge_state.hpp"
#include "desktop/updates/updater.hpp"
#include "platform/ui/headless/headless.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/files.hpp"
#include "tests/support/https_peer.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace desktop::updates::testing {

inline constexpr std::string_view kFeedPath = "/api/public/desktop/releases/linux/x86_64/0.3.0";

struct UpdateFixture {
  test_support::TempDir dir;
  std::filesystem::path peer_dir = make_dir(dir / "peer");
  test_support::HttpsPeer peer{peer_dir};
  test_support::ScopedEnv ca{"SSL_CERT_FILE", (peer_dir / "ca.pem").c_str()};
  base::rt::Runtime runtime = base::rt::Runtime::multi_thread(2);
  std::shared_ptr<platform::ui::headless::HeadlessApp> app = platform::ui::headless::HeadlessApp::create({});
  std::shared_ptr<state::EdgeState> state = std::make_shared<state::EdgeState>(initial_config(peer.url()));
  // The application's updater settings; a test may shorten the check's time before it checks.
  std::shared_ptr<UpdaterSettings> settings = std::make_shared<UpdaterSettings>();

  UpdateFixture() {
    settings->pubkey = std::string(app_config::updater_pubkey());
    settings->current_version = "0.3.0";
    settings->check_timeout = std::chrono::seconds(20);
    settings->timeout = std::chrono::seconds(20);
    app->manage(settings);
    state->paths = {make_dir(dir / "node"), dir / "node"};
  }

  // Closures the flow posted (an exit request) hold the application: they run before it goes.
  ~UpdateFixture() { app->run_pending(); }

  static edge::config::NodeConfig initial_config(std::string base_url) {
    edge::config::NodeConfig config;
    config.settings.velmor_base_url = std::move(base_url);
    return config;
  }

  // Changes the configuration in memory, as a settings route would.
  template <class F>
  void configure(F change) {
    (void)runtime.block_on([this, change]() -> base::rt::Task<void> {
      auto config = co_await state->config.lock();
      change(config->current);
    });
  }
  edge::config::NodeConfig config() {
    auto copy = runtime.block_on([this]() -> base::rt::Task<edge::config::NodeConfig> {
      auto config = co_await state->config.lock();
      co_return config->current;
    });
    return copy.value_or(edge::config::NodeConfig{});
  }

  static std::filesystem::path make_dir(std::filesystem::path p) {
    std::filesystem::create_directories(p);
    return p;
  }

  void set_feed(std::string feed) {
    configure([feed](edge::config::NodeConfig& c) { c.settings.update_feed = feed; });
  }

  template <class T>
  T run(base::rt::Task<T> task) {
    auto result = runtime.block_on(std::move(task));
    EXPECT_TRUE(result);
    return std::move(*result);
  }

  // The platform's API below "/api", the release manifest at kFeedPath and whatever else `more` routes.
  void routes(const base::json::Object& more) const {
    base::json::Object all = more;
    if (!all.contains("/api/config/platform")) all.insert_or_assign("/api/config/platform", base::json::Object{{"body", "{}"}});
    peer.routes(base::json::to_string(base::json::Value(std::move(all))));
  }

  static base::json::Object manifest(std::string version, std::string url = "https://127.0.0.1/none",
                                     std::string signature = "", std::optional<std::string> date = std::nullopt) {
    base::json::Object o{{"version", std::move(version)}, {"notes", "Fixes."}};
    if (date) o.insert_or_assign("pub_date", *date);
    base::json::Object entry{{"url", std::move(url)}, {"signature", std::move(signature)}};
    o.insert_or_assign("platforms", base::json::Object{{"linux-x86_64", std::move(entry)}});
    return o;
  }
  static base::json::Object route(const base::json::Object& body, std::uint64_t status = 200) {
    return {{"status", status}, {"body", base::json::to_string(base::json::Value(body))}};
  }

  // minisign's signature of `file` with the build's test key, as the feed carries it (base64 of the file).
  static std::string sign(const std::filesystem::path& file, bool prehashed = true,
                          std::string trusted = "timestamp:0") {
    const auto key = std::string(VELMOR_BINARY_DIR) + "/updater/updater.key";
    std::vector<std::string> argv = {"minisign", "-S", "-s", key, "-m", file.string(), "-t", trusted};
    if (!prehashed) argv.push_back("-l");
    auto signed_ = test_support::run_peer(argv);
    EXPECT_TRUE(signed_ && signed_->exit_code == 0) << (signed_ ? signed_->err : "no minisign");
    return base::text::base64_encode(base::fs::read_file(file.string() + ".minisig").value_or(""));
  }
};

}  // namespace desktop::updates::testing
