// The driver against the real Codex command-line tool (tests/support/codex-cli, pinned by its lock file and
// installed by tests/steps/16-codex-cli.sh, which these tests run first). Offline the tool answers its
// version, the handshake, the account, the model list and thread/start. Its homes live in the build tree:
// the tool refuses to create its helpers below a temporary folder.
#include "edge-core/runtime_drivers/codex/codex.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "edge-core/runtime_drivers/codex/runtime.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/codex_cli.hpp"
#include "tests/support/fake_http_server.hpp"

namespace edge::personal_runtimes::codex {
namespace {

namespace fs = std::filesystem;
namespace rt = base::rt;

const fs::path kPackage = fs::path(VELMOR_SOURCE_DIR) / "tests/support/codex-cli";

int install_status() { return test_support::codex_cli_install_status(); }

class CodexCli : public ::testing::Test {
 protected:
  void SetUp() override {
    const int status = install_status();
    if (status == 2) GTEST_SKIP() << "npm cannot reach the registry, so the Codex CLI is not installed";
    ASSERT_EQ(status, 0) << "tests/steps/16-codex-cli.sh failed";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(VELMOR_BINARY_DIR) / "codex-cli-test" / info->name();
    fs::remove_all(root_);
    // The recorded version is the pinned package, linked into its version folder.
    const auto folder = codex_runtime::version_folder(homes(), "0.147.0");
    fs::create_directories(folder);
    fs::create_directory_symlink(kPackage / "node_modules", folder / "node_modules");
    ASSERT_TRUE(codex_runtime::write_current_version(homes(), RuntimeVersion{0, 147, 0}));
    // The user's own home, with a Codex folder of its own that must stay as it is.
    fs::create_directories(user_home() / ".codex");
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", user_home().c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }

  store::RuntimeHomes homes() const { return store::RuntimeHomes(root_ / "runtimes"); }
  fs::path user_home() const { return root_ / "user-home"; }

  std::shared_ptr<CodexDriver> driver() const {
    CodexDriver::Options options;
    options.homes = homes();
    options.client_version = "0.3.0";
    // Nothing may be fetched here.
    options.registry_url = "http://127.0.0.1:9";
    return std::make_shared<CodexDriver>(std::move(options));
  }

  // Live runtime children keep a current-thread runtime busy, so the driver runs on threads of its own.
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  fs::path root_;
  std::optional<std::string> saved_home_;
};

TEST_F(CodexCli, ProbeHandshakeAccountModelsAndThread) {
  auto codex = driver();
  auto probe = runtime.block_on(codex->probe());
  ASSERT_TRUE(probe && *probe);
  EXPECT_TRUE((*probe)->installed);
  EXPECT_EQ((*probe)->version, (RuntimeVersion{0, 147, 0}));
  ASSERT_TRUE((*probe)->verdict);
  EXPECT_TRUE(std::holds_alternative<RuntimeProbe::Supported>(*(*probe)->verdict));

  // The handshake checks the codexHome the tool reports against the isolated home.
  auto facts = runtime.block_on(codex->verify());
  ASSERT_TRUE(facts && *facts) << (facts && !*facts ? facts->error().message : "");
  EXPECT_EQ((*facts)->status, ConnectionStatus::disconnected);
  EXPECT_EQ((*facts)->runtime_version, (RuntimeVersion{0, 147, 0}));

  auto models = runtime.block_on(codex->list_codex_models());
  ASSERT_TRUE(models && *models) << (models && !*models ? models->error().message : "");
  ASSERT_FALSE((*models)->empty());
  EXPECT_TRUE(std::any_of((*models)->begin(), (*models)->end(), [](const CodexModel& m) { return m.is_default; }));

  // Signed out, the rate-limit read is refused by the tool.
  auto quota = runtime.block_on(codex->quota());
  ASSERT_TRUE(quota);
  EXPECT_FALSE(*quota);

  fs::create_directories(root_ / "ws");
  SessionSpec spec;
  spec.session_key = "run-1";
  spec.workspace = root_ / "ws";
  spec.instructions = "Answer briefly.";
  auto opened = runtime.block_on([&]() -> rt::Task<std::string> {
    auto session = co_await codex->start_session(spec);
    if (!session) co_return "failed: " + session.error().message;
    std::string id = (*session)->provider_session_id();
    co_await (*session)->close();
    co_return id;
  }());
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->empty());
  EXPECT_FALSE(opened->starts_with("failed")) << *opened;
  (void)runtime.block_on(codex->shutdown());

  // Everything went into the isolated home; the user's own stayed empty.
  EXPECT_FALSE(fs::is_empty(homes().root() / "codex/home"));
  EXPECT_TRUE(fs::is_empty(user_home() / ".codex"));
}


// The texts of the assistant deltas and the end of the turn, waiting a moment for stragglers.
rt::Task<std::vector<std::string>> turn_events(rt::BroadcastReceiver<NormalizedProviderEvent>& events) {
  std::vector<std::string> out;
  for (;;) {
    auto next = co_await rt::timeout(std::chrono::milliseconds(500), events.recv());
    if (!next || !*next) break;
    const auto& event = (*next)->value;
    if (const auto* delta = std::get_if<events::AssistantTextDelta>(&event)) out.push_back(delta->text);
    if (std::holds_alternative<events::TurnCompleted>(event)) out.push_back("(completed)");
  }
  co_return out;
}

// A real turn, with the model provider replaced by a loopback stand-in that the isolated home's config.toml
// names as a custom provider.
TEST_F(CodexCli, ATurnAgainstALoopbackResponsesApi) {
  test_support::FakeHttpServer provider;
  test_support::answer_as_responses_api(provider);
  const auto home = homes().root() / "codex/home";
  fs::create_directories(home);
  std::ofstream(home / "config.toml") << "model_provider = \"loopback\"\n\n[model_providers.loopback]\n"
                                      << "name = \"loopback\"\nbase_url = \"" << provider.url("/v1") << "\"\n"
                                      << "wire_api = \"responses\"\n";
  fs::create_directories(root_ / "ws");
  SessionSpec spec;
  spec.session_key = "run-2";
  spec.workspace = root_ / "ws";
  spec.model = "gpt-test";
  auto codex = driver();
  auto seen = runtime.block_on([&]() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto session = co_await codex->start_session(spec);
    if (!session) {
      out.push_back("failed: " + session.error().message);
      co_return out;
    }
    auto events = (*session)->subscribe();
    TurnInput input{"Say hello.", {}};
    auto outcome = co_await (*session)->run_turn(std::move(input));
    out.push_back(outcome ? std::string(name(outcome->status)) : "failed: " + outcome.error().message);
    for (auto& text : co_await turn_events(events)) out.push_back(std::move(text));
    co_await (*session)->close();
    co_return out;
  }());
  ASSERT_TRUE(seen);
  const std::vector<std::string> expected = {"completed", "Hello", " there", "(completed)"};
  EXPECT_EQ(*seen, expected);
  ASSERT_GE(provider.request_count(), 1u);
  EXPECT_NE(provider.requests().back().body.find("Say hello."), std::string::npos);
  (void)runtime.block_on(codex->shutdown());
}

}  // namespace
}  // namespace edge::personal_runtimes::codex
