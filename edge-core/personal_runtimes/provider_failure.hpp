// The one failure record of every personal runtime, provider and manager failure. Its message has always
// been through redaction, and whether a retry can help and what the user can do follow from its code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json/describe.hpp"
#include "base/json/value.hpp"

namespace edge::personal_runtimes {

// Positions are fixed: tables and bit sets are indexed by them, and the names are the wire form.
enum class ProviderErrorCode : std::uint8_t {
  runtime_not_installed = 0,
  runtime_version_unsupported = 1,
  runtime_start_failed = 2,
  protocol_mismatch = 3,
  authentication_required = 4,
  authentication_cancelled = 5,
  authentication_expired = 6,
  invalid_credentials = 7,
  plan_not_eligible = 8,
  quota_exhausted = 9,
  rate_limited = 10,
  provider_unavailable = 11,
  workspace_offline = 12,
  workspace_access_denied = 13,
  policy_denied = 14,
  user_authorization_denied = 15,
  approval_timeout = 16,
  session_not_found = 17,
  turn_cancelled = 18,
  runtime_crashed = 19,
  unsupported_capability = 20,
  unknown_provider_error = 21,
};
inline constexpr std::size_t kProviderErrorCodeCount = 22;

// What the user interface offers the user for a failure.
enum class RecoveryHint : std::uint8_t {
  reconnect,
  update_runtime,
  open_provider_console,
  select_another_backend,
  retry,
};
inline constexpr std::size_t kRecoveryHintCount = 5;

// Both are written as their names and read back from the same names only.
const base::json::UnitEnum<ProviderErrorCode>& json_describe(base::json::Tag<ProviderErrorCode>);
const base::json::UnitEnum<RecoveryHint>& json_describe(base::json::Tag<RecoveryHint>);

// The wire names.
std::string_view name(ProviderErrorCode code);
std::string_view name(RecoveryHint hint);
std::optional<ProviderErrorCode> provider_error_code_from_name(std::string_view name);
std::optional<RecoveryHint> recovery_hint_from_name(std::string_view name);

// Whether the same request may succeed later, and what the user can do, for each code.
bool is_retryable(ProviderErrorCode code);
RecoveryHint recovery_for(ProviderErrorCode code);

struct ProviderFailure {
  ProviderErrorCode code;
  std::string message;  // always the output of redact::redact
  bool retryable;
  RecoveryHint recovery;
  std::optional<std::uint64_t> retry_after_secs;

  // Redacts the message; the flag and hint come from the code's table entries.
  ProviderFailure(ProviderErrorCode code, std::string_view message);

  // "denied by Velmor policy ({reason}): {detail}".
  static ProviderFailure policy_denied(std::string_view reason, std::string_view detail);

  // The form for log lines: the code's name in upper camel case, ": ", the message.
  std::string display() const;

  // The error body of the personal-runtimes API (see json_describe below), as compact text.
  std::string to_json() const;

  friend bool operator==(const ProviderFailure&, const ProviderFailure&) = default;
};

// The error body of the personal-runtimes API: "code", "message", "retryable", "recovery" and, when there is a
// delay, "retry_after_secs", in that order.
const base::json::Record<ProviderFailure>& json_describe(base::json::Tag<ProviderFailure>);

// `RuntimeStartFailed` for runtime_start_failed.
std::string upper_camel_name(ProviderErrorCode code);

// Turns the error reply (`code`, `message`, `data`) of a JSON-RPC request `method` into a failure: a method
// the runtime does not know becomes unsupported_capability; otherwise the message's words, then the HTTP
// status in `data`, pick the code, and `data` may carry the delay before a retry.
ProviderFailure classify_rpc_error(std::string_view method, std::int64_t code, const std::string& message,
                                   const std::optional<base::json::Value>& data);

// "{what} is not supported by this provider runtime", code unsupported_capability.
ProviderFailure unsupported_by_runtime_error(std::string_view what);

}  // namespace edge::personal_runtimes

template <>
struct fmt::formatter<edge::personal_runtimes::ProviderFailure> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const edge::personal_runtimes::ProviderFailure& f, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(f.display(), ctx);
  }
};
