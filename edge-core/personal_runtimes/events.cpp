/*
 * Turns the events of a turn into JSON objects. NormalizedProviderEvent::to_value writes the tag,
 * then visits the variant so that the matching fields overload adds the payload. Names come from
 * tables indexed by enum value or variant position, which ties their order to the declarations in
 * the header. The functions in edge::to_value at the end let other writers place a provider, an
 * error code or a whole event under a key of their own.
 */
#include "edge-core/personal_runtimes/events.hpp"

#include <array>

#include "base/json/fields.hpp"
#include "base/json/record.hpp"
#include "edge-core/to_value.hpp"

namespace edge::personal_runtimes {

namespace json = base::json;

using base::json::Array;
using base::json::Object;
using base::json::Value;

namespace {
// Indexed by the enum's number, so the order must follow TurnStatus: cancelled is 1 and picks the
// second name. A missing entry would still compile and leave an empty name; the same goes for the
// tables below.
constexpr std::array<std::string_view, 4> kTurnStatusNames = {"completed", "cancelled", "refusal", "max_tokens"};
constexpr std::array<std::string_view, 4> kRiskNames = {"read", "write", "execute", "network"};
constexpr std::array<std::string_view, 2> kStreamNames = {"stdout", "stderr"};
// Indexed by the position of the alternative in the variant: RuntimeStarted is 0, TurnFailed is
// 12, RuntimeExited is 13. Inserting or moving an alternative requires the same change here, or
// events go out under another event's name.
constexpr std::array<std::string_view, 14> kEventNames = {
    "runtime_started",      "session_created",    "turn_started",      "assistant_text_delta",
    "reasoning_summary_delta", "tool_call_requested", "tool_call_started", "tool_call_output_delta",
    "tool_call_completed",  "file_diff_updated",  "quota_updated",     "turn_completed",
    "turn_failed",          "runtime_exited",
};
}  // namespace

// The index is not range-checked here or in the next two functions, so the argument must be a
// declared enumerator.
std::string_view name(TurnStatus status) { return kTurnStatusNames[static_cast<std::size_t>(status)]; }
std::string_view name(RiskClass risk) { return kRiskNames[static_cast<std::size_t>(risk)]; }
std::string_view name(OutputStream stream) { return kStreamNames[static_cast<std::size_t>(stream)]; }

Value TokenUsage::to_value() const {
  Object o;
  to_value::field_u64(o, "input_tokens", input_tokens);
  to_value::field_u64(o, "output_tokens", output_tokens);
  return o;
}

const json::Record<UsageWindow>& json_describe(json::Tag<UsageWindow>) {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid.
  static const json::Record<UsageWindow> r("UsageWindow", {
      json::field<&UsageWindow::id>("id"),
      json::field<&UsageWindow::used_percent>("used_percent"),
      json::field<&UsageWindow::window_duration_mins>("window_duration_mins").omit_absent(),
      json::field<&UsageWindow::resets_at>("resets_at").omit_absent(),
  });
  return r;
}

// Every member can be written: a double that is not finite is written as null.
Value UsageWindow::to_value() const { return json::to_value(*this).value(); }

Value serialize(ProviderErrorCode code) { return Value(name(code)); }

std::string_view NormalizedProviderEvent::name() const { return kEventNames[value.index()]; }

namespace {

using namespace events;
namespace tv = edge::to_value;

// One overload for each alternative of the variant, writing the payload only. A new alternative
// without an overload breaks the build at the std::visit below.
void fields(Object& o, const RuntimeStarted& e) {
  tv::field_personal_provider(o, "provider", e.provider);
  tv::field_optional_string(o, "runtime_version", e.runtime_version);
}
void fields(Object& o, const SessionCreated& e) { tv::field_string(o, "provider_session_id", e.provider_session_id); }
// There is no payload, but the overload is needed for the visit to compile; the event consists of
// its tag alone.
void fields(Object&, const TurnStarted&) {}
void fields(Object& o, const AssistantTextDelta& e) { tv::field_string(o, "text", e.text); }
void fields(Object& o, const ReasoningSummaryDelta& e) { tv::field_string(o, "text", e.text); }
void fields(Object& o, const ToolCallRequested& e) {
  tv::field_string(o, "id", e.id);
  tv::field_string(o, "tool", e.tool);
  tv::field_string(o, "args_summary", e.args_summary);
  tv::field_str(o, "risk", personal_runtimes::name(e.risk));
}
void fields(Object& o, const ToolCallStarted& e) { tv::field_string(o, "id", e.id); }
void fields(Object& o, const ToolCallOutputDelta& e) {
  tv::field_string(o, "id", e.id);
  tv::field_str(o, "stream", personal_runtimes::name(e.stream));
  tv::field_string(o, "text", e.text);
}
void fields(Object& o, const ToolCallCompleted& e) {
  tv::field_string(o, "id", e.id);
  tv::field_string(o, "status", e.status);
  tv::field_string(o, "result_summary", e.result_summary);
}
void fields(Object& o, const FileDiffUpdated& e) {
  tv::field_string_list(o, "files", e.files);
  tv::field_string(o, "patch_or_reference", e.patch_or_reference);
}
void fields(Object& o, const QuotaUpdated& e) {
  Array buckets;
  // With no buckets the key is still written, holding an empty array.
  for (const auto& w : e.buckets) buckets.push_back(w.to_value());
  o.insert_or_assign("buckets", Value(std::move(buckets)));
}
void fields(Object& o, const TurnCompleted& e) {
  tv::field_str(o, "status", personal_runtimes::name(e.status));
  // Without usage the key is missing altogether, unlike the exit code of RuntimeExited, which
  // becomes null.
  if (e.usage) o.insert_or_assign("usage", e.usage->to_value());
}
void fields(Object& o, const TurnFailed& e) {
  tv::field_provider_error_code(o, "code", e.code);
  tv::field_string(o, "sanitized_message", e.sanitized_message);
  tv::field_bool(o, "retryable", e.retryable);
}
void fields(Object& o, const RuntimeExited& e) {
  // The test is for presence, not for the number: exit code 0 is written as 0, and only an absent
  // code as null.
  o.insert_or_assign("exit_code", e.exit_code ? Value(static_cast<long long>(*e.exit_code)) : Value());
  tv::field_bool(o, "expected", e.expected);
}

}  // namespace

Value NormalizedProviderEvent::to_value() const {
  Object o;
  // Left of "::" name lookup skips functions, so to_value means the namespace here and not this
  // method.
  to_value::field_str(o, "event", name());
  // The overload is chosen by the type held: a SessionCreated with id "s1" gives
  // {"event":"session_created","provider_session_id":"s1"}.
  std::visit([&](const auto& e) { fields(o, e); }, value);
  return o;
}

}  // namespace edge::personal_runtimes

namespace edge::to_value {

void field_personal_provider(base::json::Object& object, std::string_view key,
                             personal_runtimes::PersonalProvider provider) {
  field_str(object, key, personal_runtimes::name(provider));
}

void field_provider_error_code(base::json::Object& object, std::string_view key,
                               personal_runtimes::ProviderErrorCode code) {
  field_str(object, key, personal_runtimes::name(code));
}

void field_normalized_provider_event(base::json::Object& object, std::string_view key,
                                     const personal_runtimes::NormalizedProviderEvent& event) {
  // The event is nested as a complete object with its own tag; a value already stored under the
  // key is replaced.
  object.insert_or_assign(std::string(key), event.to_value());
}

}  // namespace edge::to_value
