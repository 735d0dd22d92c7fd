#include "edge-core/personal_runtimes/provider_failure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edge-core/personal_runtimes/redact.hpp"

namespace edge::personal_runtimes {
namespace {

using enum ProviderErrorCode;

struct CodeRow {
  ProviderErrorCode code;
  const char* name;
  bool retryable;
  const char* recovery;
  const char* camel;
};

TEST(ProviderFailure, CodeTables) {
  const std::vector<CodeRow> rows = {
      {runtime_not_installed, "runtime_not_installed", false, "update_runtime", "RuntimeNotInstalled"},
      {runtime_version_unsupported, "runtime_version_unsupported", false, "update_runtime",
       "RuntimeVersionUnsupported"},
      {runtime_start_failed, "runtime_start_failed", true, "retry", "RuntimeStartFailed"},
      {protocol_mismatch, "protocol_mismatch", false, "retry", "ProtocolMismatch"},
      {authentication_required, "authentication_required", false, "reconnect", "AuthenticationRequired"},
      {authentication_cancelled, "authentication_cancelled", false, "reconnect", "AuthenticationCancelled"},
      {authentication_expired, "authentication_expired", false, "reconnect", "AuthenticationExpired"},
      {invalid_credentials, "invalid_credentials", false, "reconnect", "InvalidCredentials"},
      {plan_not_eligible, "plan_not_eligible", false, "open_provider_console", "PlanNotEligible"},
      {quota_exhausted, "quota_exhausted", false, "open_provider_console", "QuotaExhausted"},
      {rate_limited, "rate_limited", true, "open_provider_console", "RateLimited"},
      {provider_unavailable, "provider_unavailable", true, "retry", "ProviderUnavailable"},
      {workspace_offline, "workspace_offline", false, "retry", "WorkspaceOffline"},
      {workspace_access_denied, "workspace_access_denied", false, "select_another_backend",
       "WorkspaceAccessDenied"},
      {policy_denied, "policy_denied", false, "select_another_backend", "PolicyDenied"},
      {user_authorization_denied, "user_authorization_denied", false, "select_another_backend",
       "UserAuthorizationDenied"},
      {approval_timeout, "approval_timeout", false, "retry", "ApprovalTimeout"},
      {session_not_found, "session_not_found", false, "retry", "SessionNotFound"},
      {turn_cancelled, "turn_cancelled", false, "retry", "TurnCancelled"},
      {runtime_crashed, "runtime_crashed", true, "retry", "RuntimeCrashed"},
      {unsupported_capability, "unsupported_capability", false, "select_another_backend", "UnsupportedCapability"},
      {unknown_provider_error, "unknown_provider_error", false, "retry", "UnknownProviderError"},
  };
  ASSERT_EQ(rows.size(), kProviderErrorCodeCount);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CodeRow& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(static_cast<std::size_t>(r.code), i);
    EXPECT_EQ(name(r.code), r.name);
    EXPECT_EQ(provider_error_code_from_name(r.name), r.code);
    const ProviderFailure f(r.code, "boom");
    EXPECT_EQ(f.retryable, r.retryable);
    EXPECT_EQ(name(f.recovery), r.recovery);
    EXPECT_FALSE(f.retry_after_secs.has_value());
    EXPECT_EQ(f.display(), std::string(r.camel) + ": boom");
  }
  EXPECT_EQ(provider_error_code_from_name("Rate_Limited"), std::nullopt);
  EXPECT_EQ(recovery_hint_from_name("retry"), RecoveryHint::retry);
  EXPECT_EQ(static_cast<int>(RecoveryHint::retry), 4);
}

TEST(ProviderFailure, MessagesAreRedacted) {
  const ProviderFailure token(runtime_crashed, "child exited: key sk-abcdefghijklmnop leaked");
  EXPECT_EQ(token.message, "child exited: key [redacted] leaked");

  const ProviderFailure long_text(provider_unavailable, std::string(5000, 'x') + " tail");
  EXPECT_EQ(long_text.message, std::string(2000, 'x') + std::string(redact::kTruncationMarker));

  const ProviderFailure empty(turn_cancelled, "");
  EXPECT_EQ(empty.message, "");
  EXPECT_EQ(empty.display(), "TurnCancelled: ");
}

TEST(ProviderFailure, PolicyDenied) {
  const ProviderFailure f = ProviderFailure::policy_denied("no_grant:write", "/home/u/.ssh/id_rsa");
  EXPECT_EQ(f.code, policy_denied);
  EXPECT_EQ(f.message, "denied by Velmor policy (no_grant:write): /home/u/.ssh/id_rsa");
  EXPECT_FALSE(f.retryable);
  EXPECT_EQ(f.recovery, RecoveryHint::select_another_backend);
  EXPECT_EQ(fmt::format("{}", f), "PolicyDenied: " + f.message);
}

}  // namespace
}  // namespace edge::personal_runtimes
