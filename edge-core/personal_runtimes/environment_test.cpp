/*
 * Checks where the homes are placed, which variable points to them, and the cycle of creating,
 * clearing and creating again. The first test only computes paths and names, while the second
 * works on real folders below a temporary directory.
 */
#include "edge-core/personal_runtimes/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace edge::personal_runtimes::store {
namespace {

using test_support::ScopedEnv;

TEST(RuntimeHomes, RootFollowsTheDataFolder) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(RuntimeHomes::create()->root(), "/x/data/Velmor/runtimes");
  }
  {
    // The relative value must be ignored, so the expected root is built from HOME.
    ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(RuntimeHomes::create()->root(), "/home/u/.local/share/Velmor/runtimes");
  }
  // The root is given directly, so no variable is read, and "/r" need not exist because
  // runtime_home only joins path parts.
  const RuntimeHomes homes("/r");
  EXPECT_EQ(runtime_home(homes, PersonalProvider::kimi), "/r/kimi/home");
  EXPECT_EQ(runtime_home(homes, PersonalProvider::minimax), "/r/minimax/home");
  EXPECT_EQ(home_variable(PersonalProvider::codex), "CODEX_HOME");
  EXPECT_EQ(home_variable(PersonalProvider::grok), "GROK_HOME");
  EXPECT_EQ(home_variable(PersonalProvider::kimi), "KIMI_CODE_HOME");
  EXPECT_EQ(home_variable(PersonalProvider::minimax), "KIMI_CODE_HOME");
}

TEST(RuntimeHomes, EnsureClearAndEnvironment) {
  test_support::TempDir dir;
  const RuntimeHomes homes(dir / "Velmor" / "runtimes");
  // Logging out a runtime that never ran succeeds.
  EXPECT_TRUE(clear_runtime_home(homes, PersonalProvider::kimi));

  // Set in this process to show the filter at work: the child environment below must not contain
  // it.
  ScopedEnv proxy("HTTPS_PROXY", "http://proxy:3128");
  auto kimi = runtime_environment(homes, PersonalProvider::kimi);
  auto minimax = runtime_environment(homes, PersonalProvider::minimax);
  ASSERT_TRUE(kimi && minimax);
  // Both providers use the same variable name but get different folders, so clearing one login
  // leaves the other in place.
  EXPECT_EQ(kimi->find("KIMI_CODE_HOME")->value, (dir / "Velmor/runtimes/kimi/home").string());
  EXPECT_EQ(minimax->find("KIMI_CODE_HOME")->value, (dir / "Velmor/runtimes/minimax/home").string());
  EXPECT_EQ(kimi->find("HTTPS_PROXY"), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Velmor/runtimes/kimi/home"));

  // A file inside the home makes the clearing prove that it deletes contents too, not just an
  // empty folder.
  std::ofstream(dir / "Velmor/runtimes/kimi/home/login.json") << "{}";
  EXPECT_TRUE(clear_runtime_home(homes, PersonalProvider::kimi));
  EXPECT_FALSE(std::filesystem::exists(dir / "Velmor/runtimes/kimi/home"));
  EXPECT_TRUE(std::filesystem::exists(dir / "Velmor/runtimes/minimax/home"));
  auto again = ensure_runtime_home(homes, PersonalProvider::kimi);
  ASSERT_TRUE(again);
  // Empty means that login.json did not survive the clearing.
  EXPECT_TRUE(std::filesystem::is_empty(*again));

  // A home whose place is taken by a file cannot be made.
  std::ofstream(dir / "Velmor/runtimes/grok") << "x";
  // "runtimes/grok" is now a regular file, so "runtimes/grok/home" cannot be created below it.
  // runtime_environment passes on the error of ensure_runtime_home, hence the kind io.
  auto blocked = runtime_environment(homes, PersonalProvider::grok);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), EdgeError::Kind::io);
}

}  // namespace
}  // namespace edge::personal_runtimes::store
