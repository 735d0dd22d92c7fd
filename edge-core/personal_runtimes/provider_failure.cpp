/*
 * Turns failure codes and JSON-RPC error replies into one redacted record, and writes that record
 * as JSON or log text. Tables indexed by a code's numeric value supply its wire name and recovery
 * hint, and a bit mask its retry flag, so the enum, the tables and the mask must change together.
 * For an error reply, the classifier first picks a code, the constructor then derives the flag and
 * hint from it, and the delay is filled in last.
 */
#include "edge-core/personal_runtimes/provider_failure.hpp"

#include <utility>

#include "base/json/record.hpp"
#include "base/text/ascii.hpp"
#include "edge-core/redact/redact.hpp"

namespace edge::personal_runtimes {
namespace {

namespace texts {
constexpr const char* kPolicyDenied = "denied by Velmor policy ({}): {}";
}  // namespace texts

// Entry i is the wire name of the code with value i, used for writing, reading and the log form.
// Swapping two entries would silently rename both codes, and leaving one out would still compile,
// with an empty last name.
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

// Indexed by hint in the same way: retry has value 4 and takes the fifth name.
constexpr std::array<std::string_view, kRecoveryHintCount> kHintNames = {
    "reconnect", "update_runtime", "open_provider_console", "select_another_backend", "retry",
};

// Bits 2, 10, 11 and 19: runtime_start_failed, rate_limited, provider_unavailable, runtime_crashed.
constexpr std::uint32_t kRetryableMask = 0x80C04;
// Codes at or above this position are never retryable, whatever the mask says.
constexpr std::size_t kRetryableLimit = 20;

using enum RecoveryHint;
// The hint is separate from the retry flag: rate_limited is retryable yet points to the provider
// console, while protocol_mismatch hints at retry although its flag is false.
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

constexpr std::int64_t kMethodNotFound = -32601;
constexpr std::int64_t kInvalidRequest = -32600;

// The needle is compared with a lowered message, so one containing a capital letter could not
// match.
struct MessageRule {
  std::string_view needle;  // lower case
  ProviderErrorCode code;
};
// Searched in this order; the first word found decides.
constexpr std::array<MessageRule, 11> kMessageRules = {{
    {"unauthorized", ProviderErrorCode::invalid_credentials},
    {"401", ProviderErrorCode::invalid_credentials},
    {"authentication required", ProviderErrorCode::authentication_required},
    {"account authentication", ProviderErrorCode::authentication_required},
    {"not logged in", ProviderErrorCode::authentication_required},
    {"login required", ProviderErrorCode::authentication_required},
    {"not authenticated", ProviderErrorCode::authentication_required},
    {"expired", ProviderErrorCode::authentication_expired},
    {"quota", ProviderErrorCode::quota_exhausted},
    {"rate limit", ProviderErrorCode::rate_limited},
    {"429", ProviderErrorCode::rate_limited},
}};

// A member of `data` that is a non-negative integer.
std::optional<std::uint64_t> unsigned_member(const std::optional<base::json::Value>& data, std::string_view key) {
  // Missing data, data that is not an object, a missing key and a value of another kind all give
  // nullopt. So -401, 2.5 and the text "401" are ignored, not converted.
  if (!data || !data->is_object()) return std::nullopt;
  const base::json::Value* v = data->find(key);
  if (v == nullptr || v->kind() != base::json::Kind::unsigned_integer) return std::nullopt;
  return v->as_u64();
}

// A status of 65937 is 65536 + 401 and therefore counts as 401. No status and an unlisted one,
// such as 404, both end as unknown_provider_error.
ProviderErrorCode code_for_status(std::optional<std::uint64_t> status) {
  if (!status) return ProviderErrorCode::unknown_provider_error;
  // Only the low 16 bits of the status take part, as in the runtimes' own status fields.
  const auto s = static_cast<std::uint16_t>(*status);
  if (s == 401) return ProviderErrorCode::invalid_credentials;
  if (s == 403) return ProviderErrorCode::plan_not_eligible;
  if (s == 429) return ProviderErrorCode::rate_limited;
  if (s >= 500 && s <= 599) return ProviderErrorCode::provider_unavailable;
  return ProviderErrorCode::unknown_provider_error;
}

template <typename E, std::size_t N>
base::json::UnitEnum<E> unit_enum(std::string_view type_name, const std::array<std::string_view, N>& names) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return base::json::UnitEnum<E>(type_name, {names[I]...});
  }(std::make_index_sequence<N>{});
}

// The match is exact and case-sensitive, and the index found becomes the enum value: "retry" gives
// 4 in the hint table, while "Rate_Limited" is not found among the codes.
template <typename E, std::size_t N>
std::optional<E> from_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

const base::json::UnitEnum<ProviderErrorCode>& json_describe(base::json::Tag<ProviderErrorCode>) {
  // A function-local static is built once, on the first call, even with several threads, so
  // callers share one object and the returned reference stays valid after the call.
  static const auto e = unit_enum<ProviderErrorCode>("ProviderErrorCode", kCodeNames);
  return e;
}

const base::json::UnitEnum<RecoveryHint>& json_describe(base::json::Tag<RecoveryHint>) {
  static const auto e = unit_enum<RecoveryHint>("RecoveryHint", kHintNames);
  return e;
}

const base::json::Record<ProviderFailure>& json_describe(base::json::Tag<ProviderFailure>) {
  namespace json = base::json;
  static const json::Record<ProviderFailure> r("ProviderFailure", {
      json::field<&ProviderFailure::code>("code"),
      json::field<&ProviderFailure::message>("message"),
      json::field<&ProviderFailure::retryable>("retryable"),
      json::field<&ProviderFailure::recovery>("recovery"),
      json::field<&ProviderFailure::retry_after_secs>("retry_after_secs").omit_absent(),
  });
  return r;
}

// The code serves as an unchecked index, so it must be one of the enum's declared values; the same
// holds for the hint below and for recovery_for.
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
  // For rate_limited, 0x80C04 shifted right by 10 is 0x203, whose low bit is set, so it is
  // retryable. The limit is tested first, which also keeps the shift below the mask's 32 bits; a
  // larger shift would be undefined.
  return value < kRetryableLimit && ((kRetryableMask >> value) & 1U) != 0;
}

RecoveryHint recovery_for(ProviderErrorCode code) { return kRecovery[static_cast<std::size_t>(code)]; }

// Inside the initialisers, code and message mean the parameters, which hide the members of the
// same name. retry_after_secs starts empty and is left for a caller that knows a delay.
ProviderFailure::ProviderFailure(ProviderErrorCode code, std::string_view message)
    : code(code),
      message(redact::redact(message)),
      retryable(is_retryable(code)),
      recovery(recovery_for(code)) {}

// Reason and detail are put into the text before the constructor redacts it, so redaction covers
// both.
ProviderFailure ProviderFailure::policy_denied(std::string_view reason, std::string_view detail) {
  return ProviderFailure(ProviderErrorCode::policy_denied, fmt::format(texts::kPolicyDenied, reason, detail));
}

std::string upper_camel_name(ProviderErrorCode code) {
  std::string out;
  bool word_start = true;
  for (char c : name(code)) {
    // An underscore is dropped and makes the next character a word start, so rate_limited becomes
    // RateLimited.
    if (c == '_') {
      word_start = true;
      continue;
    }
    out.push_back(word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    word_start = false;
  }
  return out;
}

// Uses the message as stored; redaction has already happened in the constructor and is not
// repeated here.
std::string ProviderFailure::display() const { return upper_camel_name(code) + ": " + message; }

std::string ProviderFailure::to_json() const {
  // Every member has a JSON form, so writing cannot fail.
  return base::json::write(*this).value();
}

ProviderFailure unsupported_by_runtime_error(std::string_view what) {
  return ProviderFailure(ProviderErrorCode::unsupported_capability,
                         fmt::format("{} is not supported by this provider runtime", what));
}

ProviderFailure classify_rpc_error(std::string_view method, std::int64_t code, const std::string& message,
                                   const std::optional<base::json::Value>& data) {
  // The variant text is searched in the message as received, so "Unknown Variant quota" does not
  // match here and is later classified by "quota". Returning at this point replaces the reply's
  // message with one naming the method, and leaves any retry_after in data unread.
  if (code == kMethodNotFound ||
      (code == kInvalidRequest && message.find("unknown variant") != std::string::npos)) {
    return unsupported_by_runtime_error(method);
  }
  const std::string lowered = base::text::to_ascii_lower(message);
  std::optional<ProviderErrorCode> found;
  // Table order decides, not the position in the text: "quota check: token expired" gives
  // authentication_expired, because "expired" stands before "quota" in the rules.
  for (const MessageRule& rule : kMessageRules) {
    if (lowered.find(rule.needle) != std::string::npos) {
      found = rule.code;
      break;
    }
  }
  // The status counts only when no word matched, so "rate limit" with status 503 stays
  // rate_limited. code_for_status returns a code for every input, so found is set when it is
  // dereferenced below.
  if (!found) found = code_for_status(unsigned_member(data, "status"));
  // Takes the message as received, not the lowered copy, so its capitals survive.
  ProviderFailure failure(*found, message);
  // The delay does not depend on the code: quota_exhausted with a retry_after of 60 keeps the 60
  // although it is not retryable.
  failure.retry_after_secs = unsigned_member(data, "retry_after");
  return failure;
}

}  // namespace edge::personal_runtimes
