/*
 * Pins the usage text and the version line by exact fragments, line feeds and column padding
 * included, so a wording or width change in the node's tables fails here too.
 */
#include "app/usage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "edge-core/version.hpp"

namespace app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(TopLevelUsage, ListsTheDesktopItsSelfTestAndEveryNodeCommandOnALineOfItsOwn) {
  const std::string usage = usage_text("velmor-desktop");
  // In the first table the texts start two columns past the widest entry, "velmor-desktop
  // [--config CONFIG] COMMAND" with 40 characters; hence the 28 blanks after the 14 of
  // "velmor-desktop".
  for (std::string line : {
           "\n  velmor-desktop                            Open the desktop application",
           "\n  velmor-desktop --smoke-ui                 Run the local server's self-test once and exit\n",
           "\n  run             Start all enabled services and run until interrupted\n",
           "\n  audit verify    Walk the chain; non-zero exit if any record was tampered with\n",
           "\n  services list   List services from the node config\n",
           "\n  secret set KEY  Store a secret under KEY; the value is read from stdin\n",
           "; ACTION is install, uninstall, start, stop or status\n",
           "\n  --config CONFIG  Root directory for config and data (default: platform dirs)\n",
           "\n  -V, --version    Show the version and exit\n",
           "VELMOR_SHELL=headless",
       }) {
    EXPECT_THAT(usage, HasSubstr(line));
  }
  // What the node's own help pages hide stays hidden here.
  for (std::string hidden : {"mcp-bridge", "telegram", "host", "manager --dir"}) {
    EXPECT_THAT(usage, Not(HasSubstr(hidden)));
  }
  // A second name shows that the rows follow the parameter and not a constant.
  EXPECT_THAT(usage_text("vd"), HasSubstr("\n  vd --smoke-ui"));
}

TEST(TopLevelUsage, TheVersionIsTheProgramsOne) {
  // Both expectations spell the version out, so a version bump must change them as well.
  EXPECT_EQ(edge::program_version(), "0.3.0");
  EXPECT_EQ(version_line(), "velmor-desktop 0.3.0\n");
}

}  // namespace
}  // namespace app
