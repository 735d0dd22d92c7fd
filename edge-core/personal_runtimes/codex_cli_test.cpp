// The driver against the real Codex command-line tool (tests/support/codex-cli, pinned by its lock file and
// installed by tests/steps/16-codex-cli.sh, which these tests run first). Offline the tool answers its
// version, the handshake, the account, the model list and thread/start. Its homes live in the build tree:
// the tool refuses to create its helpers below a temporary folder.
#include "edge-core/personal_runtimes/codex.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/rt/runtime.hpp"
#include "edge-core/personal_runtimes/codex_runtime.hpp"

namespace edge::personal_runtimes::codex {
namespace {

namespace fs = std::filesystem;
namespace rt = base::rt;

const fs::path kPackage = fs::path(VELMOR_SOURCE_DIR) / "tests/support/codex-cli";

// 0: installed; 2: npm could not reach the registry; anything else: the install failed.
int install_status() {
  static const int status = [] {
    const std::string command = "bash " + (fs::path(VELMOR_SOURCE_DIR) / "tests/steps/16-codex-cli.sh").string();
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 1;
  }();
  return status;
}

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

}  // namespace
}  // namespace edge::personal_runtimes::codex
