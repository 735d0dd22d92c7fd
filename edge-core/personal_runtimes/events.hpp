// The one event vocabulary into which the runtime drivers translate what each runtime reports about a turn.
// Events are only written, as JSON values with their members in key order; the tag `event` holds the
// variant's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/describe.hpp"
#include "base/json/value.hpp"
#include "base/text/time.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/personal_runtimes/store.hpp"

namespace edge::personal_runtimes {

enum class TurnStatus : std::uint8_t { completed = 0, cancelled = 1, refusal = 2, max_tokens = 3 };
enum class RiskClass : std::uint8_t { read = 0, write = 1, execute = 2, network = 3 };
enum class OutputStream : std::uint8_t { stdout_stream = 0, stderr_stream = 1 };  // "stdout", "stderr"

std::string_view name(TurnStatus status);
std::string_view name(RiskClass risk);
std::string_view name(OutputStream stream);

struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  base::json::Value to_value() const;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// One quota window of a subscription. `window_duration_mins` and `resets_at` are left out when absent. Its value
// form is that of its declaration.
struct UsageWindow {
  std::string id;
  double used_percent = 0;  // null when not finite
  std::optional<std::uint64_t> window_duration_mins;
  std::optional<base::text::Timestamp> resets_at;
  base::json::Value to_value() const;
  friend bool operator==(const UsageWindow&, const UsageWindow&) = default;
};

const base::json::Record<UsageWindow>& json_describe(base::json::Tag<UsageWindow>);

namespace events {
struct RuntimeStarted {
  PersonalProvider provider = PersonalProvider::codex;
  std::optional<std::string> runtime_version;  // null when absent
};
struct SessionCreated {
  std::string provider_session_id;
};
struct TurnStarted {};
struct AssistantTextDelta {
  std::string text;
};
struct ReasoningSummaryDelta {
  std::string text;
};
struct ToolCallRequested {
  std::string id;
  std::string tool;
  std::string args_summary;
  RiskClass risk = RiskClass::read;
};
struct ToolCallStarted {
  std::string id;
};
struct ToolCallOutputDelta {
  std::string id;
  OutputStream stream = OutputStream::stdout_stream;
  std::string text;
};
struct ToolCallCompleted {
  std::string id;
  std::string status;  // free text, unlike a turn's status
  std::string result_summary;
};
struct FileDiffUpdated {
  std::vector<std::string> files;
  std::string patch_or_reference;
};
struct QuotaUpdated {
  std::vector<UsageWindow> buckets;
};
struct TurnCompleted {
  TurnStatus status = TurnStatus::completed;
  std::optional<TokenUsage> usage;  // left out when absent
};
struct TurnFailed {
  ProviderErrorCode code = ProviderErrorCode::unknown_provider_error;
  std::string sanitized_message;
  bool retryable = false;
};
struct RuntimeExited {
  std::optional<std::int32_t> exit_code;  // null when absent
  bool expected = false;
};
}  // namespace events

struct NormalizedProviderEvent {
  std::variant<events::RuntimeStarted, events::SessionCreated, events::TurnStarted, events::AssistantTextDelta,
               events::ReasoningSummaryDelta, events::ToolCallRequested, events::ToolCallStarted,
               events::ToolCallOutputDelta, events::ToolCallCompleted, events::FileDiffUpdated,
               events::QuotaUpdated, events::TurnCompleted, events::TurnFailed, events::RuntimeExited>
      value;

  // "runtime_started", "session_created", ...
  std::string_view name() const;
  base::json::Value to_value() const;
};

// The code's name as a JSON string.
base::json::Value serialize(ProviderErrorCode code);

}  // namespace edge::personal_runtimes

namespace edge::to_value {

void field_personal_provider(base::json::Object& object, std::string_view key,
                             personal_runtimes::PersonalProvider provider);
void field_provider_error_code(base::json::Object& object, std::string_view key,
                               personal_runtimes::ProviderErrorCode code);
void field_normalized_provider_event(base::json::Object& object, std::string_view key,
                                     const personal_runtimes::NormalizedProviderEvent& event);

}  // namespace edge::to_value
