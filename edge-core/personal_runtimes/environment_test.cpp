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

std::map<std::string, std::string> plain(const RuntimeEnvironment& env) {
  std::map<std::string, std::string> out;
  for (const auto& [name, v] : env.vars()) out[name] = v.value;
  return out;
}

TEST(RuntimeEnvironment, KeepsOnlyTheAllowedVariables) {
  struct Case {
    const char* what;
    std::vector<const char*> desktop;
    std::map<std::string, std::string> kept;
  };
  const std::vector<Case> cases = {
      {"Windows names under their own spelling",
       {"Path=C:\\bin", "ComSpec=cmd.exe", "SystemRoot=C:\\Windows", "windir=C:\\Windows", "TEMP=C:\\t",
        "HTTPS_PROXY=http://proxy:3128", "http_proxy=http://proxy:3128", "GROK_API_TOKEN=xai-abcdefghijklmnop"},
       {{"ComSpec", "cmd.exe"}, {"Path", "C:\\bin"}, {"SystemRoot", "C:\\Windows"}, {"TEMP", "C:\\t"},
        {"windir", "C:\\Windows"}}},
      {"any letter case of a Windows name", {"LocalAppData=a", "localappdata=b", "LOCALAPPDATA=c"},
       {{"LOCALAPPDATA", "c"}, {"LocalAppData", "a"}, {"localappdata", "b"}}},
      {"the Linux names only exactly",
       {"HOME=/home/u", "home=/x", "LANG=C.UTF-8", "LC_ALL=C", "LC_=x", "lc_time=x", "TZ=UTC", "SSL_CERT_DIR=/etc/ssl",
        "XDG_RUNTIME_DIR=/run/user/1", "XDG_DATA_HOME=/d", "DISPLAY=:0", "SSH_AUTH_SOCK=/tmp/agent", "NO_PROXY=*"},
       {{"HOME", "/home/u"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C"}, {"SSL_CERT_DIR", "/etc/ssl"}, {"TZ", "UTC"},
        {"XDG_RUNTIME_DIR", "/run/user/1"}}},
      {"text that is not UTF-8 and entries without a name", {"PATH=/bin:\xff", "TMP\xfe=x", "=C:=C:\\", "TMPDIR=/t", "OS"},
       {{"TMPDIR", "/t"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain(allowed_environment_of(c.desktop)), c.kept) << c.what;
  }
}

TEST(RuntimeEnvironment, SettingReplacesAndSecretsAreWiped) {
  RuntimeEnvironment env;
  env.insert("B", "plain");
  env.insert_secret("A", "sk-a-long-secret-value-1234567890");
  env.insert_secret("C", "short");
  env.insert("B", "again");
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env.find("B")->value, "again");
  EXPECT_FALSE(env.find("B")->secret);
  EXPECT_TRUE(env.find("A")->secret);

  // A short secret lives in a heap buffer too, so the bytes that are wiped are the only copy.
  const char* short_bytes = env.find("C")->value.data();
  EXPECT_FALSE(short_bytes >= reinterpret_cast<const char*>(env.find("C")) &&
               short_bytes < reinterpret_cast<const char*>(env.find("C") + 1));

  RuntimeEnvironment moved = std::move(env);
  EXPECT_EQ(env.size(), 0u);
  moved.wipe_secrets();
  EXPECT_EQ(moved.find("A")->value, std::string(33, '\0'));
  EXPECT_EQ(moved.find("C")->value, std::string(5, '\0'));
  EXPECT_EQ(moved.find("B")->value, "again");
}

using test_support::ScopedEnv;

TEST(RuntimeHomes, RootFollowsTheDataFolder) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(RuntimeHomes::create()->root(), "/x/data/Velmor/runtimes");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(RuntimeHomes::create()->root(), "/home/u/.local/share/Velmor/runtimes");
  }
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

  ScopedEnv proxy("HTTPS_PROXY", "http://proxy:3128");
  auto kimi = runtime_environment(homes, PersonalProvider::kimi);
  auto minimax = runtime_environment(homes, PersonalProvider::minimax);
  ASSERT_TRUE(kimi && minimax);
  EXPECT_EQ(kimi->find("KIMI_CODE_HOME")->value, (dir / "Velmor/runtimes/kimi/home").string());
  EXPECT_EQ(minimax->find("KIMI_CODE_HOME")->value, (dir / "Velmor/runtimes/minimax/home").string());
  EXPECT_EQ(kimi->find("HTTPS_PROXY"), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Velmor/runtimes/kimi/home"));

  std::ofstream(dir / "Velmor/runtimes/kimi/home/login.json") << "{}";
  EXPECT_TRUE(clear_runtime_home(homes, PersonalProvider::kimi));
  EXPECT_FALSE(std::filesystem::exists(dir / "Velmor/runtimes/kimi/home"));
  EXPECT_TRUE(std::filesystem::exists(dir / "Velmor/runtimes/minimax/home"));
  auto again = ensure_runtime_home(homes, PersonalProvider::kimi);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::filesystem::is_empty(*again));

  // A home whose place is taken by a file cannot be made.
  std::ofstream(dir / "Velmor/runtimes/grok") << "x";
  auto blocked = runtime_environment(homes, PersonalProvider::grok);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), EdgeError::Kind::io);
}

}  // namespace
}  // namespace edge::personal_runtimes::store
