/*
 * Runs one table of paths through is_public_callback_path, each refused path being a near miss of
 * an accepted one.
 */
#include "desktop/server/proxy/callbacks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace desktop::server::proxy {
namespace {

TEST(PublicCallbackPaths, ExactPathsAndTheSkillPattern) {
  // A slash at the end, a capital letter or a query breaks an exact match. In the pattern the
  // agent and skill may be any text that is not empty, even with a space, but an extra segment
  // such as "a/b" shifts the fixed words and fails.
  const std::pair<std::string, bool> cases[] = {
      {"/auth/google/callback", true},
      {"/auth/github/callback", true},
      {"/auth/microsoft/callback", true},
      {"/api/mcp-oauth/callback", true},
      {"/api/integrations/google/oauth/callback", true},
      {"/auth/google/callback/", false},
      {"/auth/Google/callback", false},
      {"/auth/google/callback?x=1", false},
      {"/api/agents/a/skills/s/oauth/callback", true},
      {"/api/agents/not-a-uuid/skills/x y/oauth/callback", true},
      {"/api/agents//skills/s/oauth/callback", false},
      {"/api/agents/a/skills//oauth/callback", false},
      {"/api/agents/a/skill/s/oauth/callback", false},
      {"/api/agents/a/skills/s/oauth/callback/x", false},
      {"/api/agents/a/skills/s/oauth", false},
      {"/api/agents/a/b/skills/s/oauth/callback", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_public_callback_path(path), expected) << path;
}

}  // namespace
}  // namespace desktop::server::proxy
