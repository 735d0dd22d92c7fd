/*
 * Pins the two texts `display` gives, which denial codes such as "no_grant:write" carry.
 */
#include "edge-core/tools/path_access.hpp"

#include <gtest/gtest.h>

namespace edge::tools {
namespace {

TEST(PathAccess, DisplayTexts) {
  EXPECT_EQ(display(PathAccess::read), "read");
  EXPECT_EQ(display(PathAccess::write), "write");
}

}  // namespace
}  // namespace edge::tools
