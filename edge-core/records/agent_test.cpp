/*
 * Pins the three display names of debug_name, which differ from the lower-case names used in JSON.
 */
#include "edge-core/records/agent.hpp"

#include <gtest/gtest.h>

namespace edge::records {
namespace {

TEST(ProviderKind, DebugNames) {
  EXPECT_EQ(debug_name(ProviderKind::anthropic), "Anthropic");
  EXPECT_EQ(debug_name(ProviderKind::open_ai_compat), "OpenAiCompat");
  EXPECT_EQ(debug_name(ProviderKind::velmor), "Velmor");
}

}  // namespace
}  // namespace edge::records
