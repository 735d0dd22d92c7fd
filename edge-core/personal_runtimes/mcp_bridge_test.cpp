/*
 * Pins the wording, code and derived fields of both failures, which also catches a change in the
 * code's retry or recovery entries.
 */
#include "edge-core/personal_runtimes/mcp_bridge.hpp"

#include <gtest/gtest.h>

namespace edge::personal_runtimes {
namespace {

TEST(McpBridge, UnsupportedByRuntime) {
  const ProviderFailure f = mcp_bridge::unsupported_by_runtime_error("thread/start");
  EXPECT_EQ(f.code, ProviderErrorCode::unsupported_capability);
  EXPECT_EQ(f.message, "thread/start is not supported by this provider runtime");
  EXPECT_FALSE(f.retryable);
  EXPECT_EQ(f.recovery, RecoveryHint::select_another_backend);
}

TEST(McpBridge, UnverifiedIntegrationsGate) {
  struct Row {
    PersonalProvider provider;
    bool enabled;
    bool refused;
  };
  using enum PersonalProvider;
  // Each of the four providers runs with the flag off and on, and just kimi and minimax with it
  // off are refused.
  for (const Row& r : {Row{codex, false, false}, Row{codex, true, false}, Row{grok, false, false},
                       Row{grok, true, false}, Row{kimi, false, true}, Row{kimi, true, false},
                       Row{minimax, false, true}, Row{minimax, true, false}}) {
    // Provider times two plus the flag gives each row its own trace number, so a failing row can
    // be identified.
    SCOPED_TRACE(static_cast<int>(r.provider) * 2 + r.enabled);
    const auto f = mcp_bridge::unverified_integrations_error(r.provider, r.enabled);
    ASSERT_EQ(f.has_value(), r.refused);
    if (!f) continue;
    EXPECT_EQ(f->code, ProviderErrorCode::user_authorization_denied);
    EXPECT_EQ(f->message, "enable unverified integrations in My AI subscriptions first");
    EXPECT_FALSE(f->retryable);
  }
}

}  // namespace
}  // namespace edge::personal_runtimes
