// The personal runtimes routes over the real Codex command-line tool (tests/support/codex-cli, installed by
// tests/steps/16-codex-cli.sh), offline: its homes live in the build tree, as the tool refuses to create its
// helpers below a temporary folder, and nothing may be fetched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/json/reader.hpp"
#include "desktop/runtimes_api/runtimes_api_test_fixture.hpp"
#include "edge-core/runtime_drivers/codex/codex.hpp"
#include "edge-core/runtime_drivers/codex/runtime.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/codex_cli.hpp"

namespace desktop::personal_runtimes_api {
namespace {

using namespace fixture;
namespace json = base::json;
namespace codex = edge::personal_runtimes::codex;

const fs::path kPackage = fs::path(VELMOR_SOURCE_DIR) / "tests/support/codex-cli";

class CodexCliRoutes : public RuntimesApiTest {
 protected:
  void SetUp() override {
    const int status = test_support::codex_cli_install_status();
    if (status == 2) GTEST_SKIP() << "npm cannot reach the registry, so the Codex CLI is not installed";
    ASSERT_EQ(status, 0) << "tests/steps/16-codex-cli.sh failed";
    root_ = fs::path(VELMOR_BINARY_DIR) / "codex-cli-routes-test";
    fs::remove_all(root_);
    const auto folder = pr::codex_runtime::version_folder(homes(), "0.147.0");
    fs::create_directories(folder);
    fs::create_directory_symlink(kPackage / "node_modules", folder / "node_modules");
    ASSERT_TRUE(pr::codex_runtime::write_current_version(homes(), pr::RuntimeVersion{0, 147, 0}));
    fs::create_directories(root_ / "user-home");
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", (root_ / "user-home").c_str(), 1);
    codex::CodexDriver::Options options;
    options.homes = homes();
    options.client_version = "0.3.0";
    options.registry_url = "http://127.0.0.1:9";
    driver_ = std::make_shared<codex::CodexDriver>(std::move(options));
    use_drivers({driver_});
  }
  void TearDown() override {
    if (driver_) (void)rt.block_on(driver_->shutdown());
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }

  pr::store::RuntimeHomes homes() const { return pr::store::RuntimeHomes(root_ / "runtimes"); }

  fs::path root_;
  std::optional<std::string> saved_home_;
  std::shared_ptr<codex::CodexDriver> driver_;
};

TEST_F(CodexCliRoutes, TheRoutesSpeakWithTheInstalledTool) {
  // First sight: installed 0.147.0, supported, so the new record moves to disconnected.
  const auto status = json::parse(call("GET", "/edge/personal-runtimes").body);
  ASSERT_TRUE(status);
  const auto& card = status->find("cards")->as_array().at(0);
  EXPECT_EQ(json::to_string(*card.find("probe")->find("version")), R"({"major":0,"minor":147,"patch":0})");
  EXPECT_EQ(card.find("probe")->find("verdict")->find("verdict")->as_string(), "supported");
  EXPECT_EQ(card.find("connection")->find("status")->as_string(), "disconnected");

  // Signed out of the tool: the test records disconnected with the tool's version.
  const auto tested = call("POST", "/edge/personal-runtimes/codex/test");
  ASSERT_EQ(tested.status, 200) << tested.body;
  const auto connection = json::read<pr::ProviderConnection>(tested.body);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->status, ConnectionStatus::disconnected);
  EXPECT_EQ(connection->runtime_version, "0.147.0");

  // The tool refuses the rate limits while signed out: the console page.
  const auto quota = call("GET", "/edge/personal-runtimes/codex/quota");
  EXPECT_EQ(quota.status, 200);
  EXPECT_EQ(quota.body, R"({"kind":"managed","console_url":"https://chatgpt.com/codex/settings/usage"})");

  // A model of the tool's own list is taken; another is refused with the provider's name.
  auto models = rt.block_on(manager->list_models(PersonalProvider::codex));
  ASSERT_TRUE(models && *models && !(*models)->empty());
  const std::string offered = (*models)->front().id;
  const auto chosen = call("POST", "/edge/personal-runtimes/codex/model", fmt::format(R"({{"model":" {} "}})", offered));
  EXPECT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(json::read<pr::ProviderConnection>(chosen.body)->model, offered);
  const auto refused = call("POST", "/edge/personal-runtimes/codex/model", R"({"model":"not-a-codex-model"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)->find("message")->as_string(),
            "OpenAI Codex does not offer the model `not-a-codex-model` on this subscription");

  // Unconfirmed, install only names its npm command line.
  const auto install = call("POST", "/edge/personal-runtimes/codex/install", R"({"confirmed":false})");
  EXPECT_EQ(install.status, 200);
  EXPECT_EQ(install.body, fmt::format(R"({{"outcome":"confirmation_required","command":{}}})",
                                      json::to_string(json::Value(pr::codex_runtime::install_command_line(homes())))));
}

}  // namespace
}  // namespace desktop::personal_runtimes_api
