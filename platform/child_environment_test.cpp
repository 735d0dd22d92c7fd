/*
 * Checks which variables pass the allowlist, and that secrets are replaced, moved and zeroed as
 * RuntimeEnvironment promises. The filter is fed hand-made entries rather than this process's
 * environment, so the results don't depend on where the tests run.
 */
#include "platform/child_environment.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace platform::child_environment {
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
  // Matching ignores case for Windows names, but storing doesn't, so three spellings of
  // LOCALAPPDATA stay three variables. "LC_" alone is dropped because something must follow the
  // prefix. "OS" is an allowed name, yet without "=" it is no entry, and "=C:=C:\" has its first
  // "=" at position 0.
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
  // Checks that the bytes lie outside the EnvValue object itself, where a five-letter string would
  // normally sit in the string's small buffer.
  EXPECT_FALSE(short_bytes >= reinterpret_cast<const char*>(env.find("C")) &&
               short_bytes < reinterpret_cast<const char*>(env.find("C") + 1));

  RuntimeEnvironment moved = std::move(env);
  EXPECT_EQ(env.size(), 0u);
  moved.wipe_secrets();
  // Wiping keeps the length: 33 zero bytes for the long secret, 5 for "short", while the plain "B"
  // is untouched.
  EXPECT_EQ(moved.find("A")->value, std::string(33, '\0'));
  EXPECT_EQ(moved.find("C")->value, std::string(5, '\0'));
  EXPECT_EQ(moved.find("B")->value, "again");
}

}  // namespace
}  // namespace platform::child_environment
