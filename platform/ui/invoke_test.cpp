/*
 * Checks the texts built for failed calls and a failed start, and that permission_checker answers
 * from the shared lists it is given.
 */
#include "platform/ui/invoke.hpp"

#include "platform/ui/backend.hpp"

#include <gtest/gtest.h>

namespace platform::ui {
namespace {

TEST(FrameworkTexts, CarryTheirValues) {
  EXPECT_EQ(missing_required_key("audit_tail", "n"), "command audit_tail missing required key n");
  EXPECT_EQ(invalid_args("n", "audit_tail", "expected a number"),
            "invalid args `n` for command `audit_tail`: expected a number");
  EXPECT_EQ(build_failed("no display"), "error while building Velmor Desktop: no display");
  EXPECT_EQ(setup_failed("audit chain broken"), "Failed to setup app: audit chain broken");
}

TEST(PermissionChecker, AsksTheResolvedLists) {
  auto permissions = std::make_shared<ResolvedPermissions>();
  // Without a remote pattern the grant covers local pages only. own_commands_checked keeps its
  // default of true, so even this bare key from a local page is checked by window: `main` fits,
  // `computer-hud` does not.
  permissions->allowed["denylist"].push_back(CommandGrant{{"main"}, {}, std::nullopt, std::nullopt});
  const auto check = permission_checker(permissions);
  EXPECT_TRUE(check(InvokeCall{"denylist", "main", "main", std::nullopt}));
  const auto refused = check(InvokeCall{"denylist", "computer-hud", "computer-hud", std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Command denylist not allowed by ACL");
}

}  // namespace
}  // namespace platform::ui
