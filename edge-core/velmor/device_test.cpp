/*
 * Checks the order of the name sources in two ways: a table drives the rule with an invented
 * environment and host name, and a second test goes through the real process environment. The
 * second one changes COMPUTERNAME for the whole process, not just for itself.
 */
#include "edge-core/velmor/device.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/host.hpp"

namespace edge::velmor {
namespace {

TEST(DeviceName, FirstValidSourceWins) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> host;
    const char* want;
  };
  const Case cases[] = {
      {"COMPUTERNAME first", {{"COMPUTERNAME", "DESK-1"}, {"HOSTNAME", "h"}}, "box", "DESK-1"},
      {"empty COMPUTERNAME still counts", {{"COMPUTERNAME", ""}}, "box", ""},
      {"COMPUTERNAME not UTF-8", {{"COMPUTERNAME", "D\xFF"}}, "box", "box"},
      {"host name next", {{"HOSTNAME", "h"}}, "box", "box"},
      {"HOSTNAME without a host name", {{"HOSTNAME", "h"}}, std::nullopt, "h"},
      {"HOSTNAME not UTF-8", {{"HOSTNAME", "\xC3"}}, std::nullopt, "Velmor Desktop"},
      {"nothing", {}, std::nullopt, "Velmor Desktop"},
  };
  for (const auto& c : cases) {
    // Keeps unset apart from set but empty: a missing key gives nullopt, while an empty value
    // comes back as an empty string and counts as an answer.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(device_name(env, c.host), c.want) << c.name;
  }
}

TEST(DeviceName, ThisComputerWithoutComputerName) {
  const char* saved = std::getenv("COMPUTERNAME");
  // Copies the text before unsetenv runs, since the pointer from getenv need not stay valid once
  // the environment changes.
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  unsetenv("COMPUTERNAME");
  const auto host = platform::host::host_name();
  ASSERT_TRUE(host);
  EXPECT_EQ(device_name(), *host);
  setenv("COMPUTERNAME", "SET-BY-TEST", 1);
  EXPECT_EQ(device_name(), "SET-BY-TEST");
  if (keep) {
    setenv("COMPUTERNAME", keep->c_str(), 1);
  } else {
    unsetenv("COMPUTERNAME");
  }
}

}  // namespace
}  // namespace edge::velmor
