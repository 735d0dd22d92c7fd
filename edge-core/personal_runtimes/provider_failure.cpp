#include "edge-core/personal_runtimes/provider_failure.hpp"

#include "edge-core/personal_runtimes/redact.hpp"

namespace edge::personal_runtimes {
namespace {

namespace texts {
constexpr const char* kPolicyDenied = "denied by Velmor policy ({}): {}";
}  // namespace texts

constexpr std::array<std::string_view, kProviderErrorCodeCount> kCodeNames = {
    "runtime_not_installed",
    "runtime_version_unsupported",
    "runtime_start_failed",
    "protocol_mismatch",
    "authentication_required",
    "authentication_cancelled",
    "authentication_expired",
    "invalid_credentials",
    "plan_not_eligible",
    "quota_exhausted",
    "rate_limited",
    "provider_unavailable",
    "workspace_offline",
    "workspace_access_denied",
    "policy_denied",
    "user_authorization_denied",
    "approval_timeout",
    "session_not_found",
    "turn_cancelled",
    "runtime_crashed",
    "unsupported_capability",
    "unknown_provider_error",
};

constexpr std::array<std::string_view, kRecoveryHintCount> kHintNames = {
    "reconnect", "update_runtime", "open_provider_console", "select_another_backend", "retry",
};

// Bits 2, 10, 11 and 19: runtime_start_failed, rate_limited, provider_unavailable, runtime_crashed.
constexpr std::uint32_t kRetryableMask = 0x80C04;
// Codes at or above this position are never retryable, whatever the mask says.
constexpr std::size_t kRetryableLimit = 20;

using enum RecoveryHint;
constexpr std::array<RecoveryHint, kProviderErrorCodeCount> kRecovery = {
    update_runtime,          // runtime_not_installed
    update_runtime,          // runtime_version_unsupported
    retry,                   // runtime_start_failed
    retry,                   // protocol_mismatch
    reconnect,               // authentication_required
    reconnect,               // authentication_cancelled
    reconnect,               // authentication_expired
    reconnect,               // invalid_credentials
    open_provider_console,   // plan_not_eligible
    open_provider_console,   // quota_exhausted
    open_provider_console,   // rate_limited
    retry,                   // provider_unavailable
    retry,                   // workspace_offline
    select_another_backend,  // workspace_access_denied
    select_another_backend,  // policy_denied
    select_another_backend,  // user_authorization_denied
    retry,                   // approval_timeout
    retry,                   // session_not_found
    retry,                   // turn_cancelled
    retry,                   // runtime_crashed
    select_another_backend,  // unsupported_capability
    retry,                   // unknown_provider_error
};

template <typename E, std::size_t N>
std::optional<E> from_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view name(ProviderErrorCode code) { return kCodeNames[static_cast<std::size_t>(code)]; }
std::string_view name(RecoveryHint hint) { return kHintNames[static_cast<std::size_t>(hint)]; }

std::optional<ProviderErrorCode> provider_error_code_from_name(std::string_view name) {
  return from_name<ProviderErrorCode>(kCodeNames, name);
}
std::optional<RecoveryHint> recovery_hint_from_name(std::string_view name) {
  return from_name<RecoveryHint>(kHintNames, name);
}

bool is_retryable(ProviderErrorCode code) {
  const auto value = static_cast<std::size_t>(code);
  return value < kRetryableLimit && ((kRetryableMask >> value) & 1U) != 0;
}

RecoveryHint recovery_for(ProviderErrorCode code) { return kRecovery[static_cast<std::size_t>(code)]; }

ProviderFailure::ProviderFailure(ProviderErrorCode code, std::string_view message)
    : code(code),
      message(redact::redact(message)),
      retryable(is_retryable(code)),
      recovery(recovery_for(code)) {}

ProviderFailure ProviderFailure::policy_denied(std::string_view reason, std::string_view detail) {
  return ProviderFailure(ProviderErrorCode::policy_denied, fmt::format(texts::kPolicyDenied, reason, detail));
}

std::string upper_camel_name(ProviderErrorCode code) {
  std::string out;
  bool word_start = true;
  for (char c : name(code)) {
    if (c == '_') {
      word_start = true;
      continue;
    }
    out.push_back(word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    word_start = false;
  }
  return out;
}

std::string ProviderFailure::display() const { return upper_camel_name(code) + ": " + message; }

}  // namespace edge::personal_runtimes
