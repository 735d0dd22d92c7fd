/*
 * Turns the reports of a delegated task into JSON values. Each function starts from an empty
 * object, adds the members one at a time through the to_value helpers and returns the object as a
 * Value. They keep no state between calls, so sequence numbers and times must already be set in
 * the report.
 */
#include "edge-core/personal_runtimes/transport.hpp"

#include "edge-core/to_value.hpp"

namespace edge::personal_runtimes::transport {

using base::json::Object;
using base::json::Value;
namespace tv = edge::to_value;

Value accepted_payload(const TaskAccepted& a) {
  Object o;
  tv::field_u32(o, "protocol_version", a.protocol_version);
  tv::field_string(o, "task_id", a.task_id);
  tv::field_string(o, "device_id", a.device_id);
  tv::field_personal_provider(o, "provider", a.provider);
  tv::field_string(o, "provider_session_id", a.provider_session_id);
  tv::field_datetime(o, "accepted_at", a.accepted_at);
  tv::field_bool(o, "rejoined", a.rejoined);
  return o;
}

Value event_payload(const TaskEvent& e) {
  Object o;
  tv::field_u32(o, "protocol_version", e.protocol_version);
  tv::field_string(o, "task_id", e.task_id);
  tv::field_u64(o, "sequence", e.sequence);
  tv::field_datetime(o, "emitted_at", e.emitted_at);
  tv::field_normalized_provider_event(o, "event", e.event);
  return o;
}

Value outcome_payload(const TaskOutcome& outcome) {
  Object o;
  // The variant's alternative alone picks the tag and the members. A default-constructed outcome
  // holds Completed, its first alternative, and so is reported as "completed" with an empty text.
  if (const auto* c = std::get_if<TaskOutcome::Completed>(&outcome.value)) {
    tv::field_str(o, "message", "completed");
    tv::field_u32(o, "protocol_version", c->protocol_version);
    tv::field_string(o, "task_id", c->task_id);
    tv::field_u64(o, "sequence", c->sequence);
    tv::field_string(o, "final_text", c->final_text);
    tv::field_string_list(o, "files_changed", c->files_changed);
  } else {
    const auto& f = std::get<TaskOutcome::Failed>(outcome.value);
    tv::field_str(o, "message", "failed");
    tv::field_u32(o, "protocol_version", f.protocol_version);
    tv::field_string(o, "task_id", f.task_id);
    tv::field_u64(o, "sequence", f.sequence);
    tv::field_provider_error_code(o, "code", f.code);
    // Passed on as it stands, so redaction has to happen before the outcome is built.
    tv::field_string(o, "sanitized_message", f.sanitized_message);
    tv::field_bool(o, "retryable", f.retryable);
  }
  return o;
}

}  // namespace edge::personal_runtimes::transport
