/*
 * Turns the progress of a task into JSON and posts it to the platform on behalf of the reporter's
 * methods. An accepted task or an event becomes a payload, then an envelope, and goes out through
 * post_envelope(), which reads the stored session first. An outcome is sent twice, as an activity
 * like the others and then as the result. A post that is tried sets the shared online flag to
 * whether it succeeded, and control_plane_online() reads that flag back.
 */
#include "edge-core/bridges/transport.hpp"

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "edge-core/to_value.hpp"
#include "edge-core/velmor/tasks.hpp"

namespace edge::personal_runtimes {

// The free function keeps a reference to this reporter while it is suspended, so the reporter must
// stay alive until the awaited task has finished.
Outcome<void> PlatformTaskReporter::accepted(TaskAccepted accepted) {
  co_return co_await transport::report_accepted(*this, std::move(accepted));
}

Outcome<void> PlatformTaskReporter::event(TaskEvent event) {
  co_return co_await transport::report_event(*this, std::move(event));
}

Outcome<void> PlatformTaskReporter::finished(TaskOutcome outcome) {
  co_return co_await transport::report_outcome(*this, std::move(outcome));
}

bool PlatformTaskReporter::control_plane_online() const { return control_plane->online.load(); }

}  // namespace edge::personal_runtimes

namespace edge::personal_runtimes::transport {

namespace json = base::json;
namespace rt = base::rt;
using Reported = std::expected<void, ProviderFailure>;

namespace {

// The stored session; a store that cannot be read counts as signed out.
std::optional<std::string> read_session(const PlatformTaskReporter& reporter) {
  if (!reporter.secrets) return std::nullopt;
  auto session = reporter.secrets->get("velmor/session");
  // Two layers: the outer one is empty when the store could not be read, the inner one when it
  // holds no session.
  if (!session || !*session) return std::nullopt;
  return std::move(**session);
}

ProviderFailure signed_out() { return ProviderFailure(ProviderErrorCode::authentication_required, kSignedOut); }

// The reporter is const, but the flag lies behind its pointer and can still be set; the old value
// that exchange() returns is not used.
void set_online(const PlatformTaskReporter& reporter, bool online) { reporter.control_plane->online.exchange(online); }

}  // namespace

std::expected<std::string, ProviderFailure> encode_envelope(const TaskEnvelope& envelope) {
  // The members keep this order on the wire, which a JSON object value would sort; so the envelope is put
  // together from its members' own texts.
  std::string out = "{\"kind\":";
  // The kind goes through the JSON writer for its quotes and escapes. With kind x and version 2
  // the text starts {"kind":"x","protocol_version":2,"payload": and the payload's own text
  // follows.
  out += json::to_string(json::Value(envelope.kind));
  out += ",\"protocol_version\":";
  out += std::to_string(envelope.protocol_version);
  out += ",\"payload\":";
  out += json::to_string(envelope.payload);
  out += "}";
  return out;
}

rt::Task<Reported> post_envelope(const PlatformTaskReporter& reporter, TaskEnvelope envelope, std::string task_id) {
  auto session = read_session(reporter);
  // Without a session nothing is sent, and the online flag keeps its value.
  if (!session) co_return std::unexpected(signed_out());
  auto text = encode_envelope(envelope);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto posted = co_await velmor::post_task_activity(reporter.client, std::move(*session), std::move(task_id),
                                                    envelope.kind, std::move(*text));
  if (posted) {
    set_online(reporter, true);
    co_return Reported{};
  }
  // Whatever error the post gave, the caller sees workspace_offline, with the kind in front of the
  // error's text.
  set_online(reporter, false);
  co_return std::unexpected(ProviderFailure(ProviderErrorCode::workspace_offline,
                                            fmt::format("{}: {}", envelope.kind, posted.error().display())));
}

rt::Task<Reported> report_accepted(const PlatformTaskReporter& reporter, TaskAccepted accepted) {
  std::string task_id = accepted.task_id;
  TaskEnvelope envelope{std::string(kAcceptedKind), kTaskReportProtocolVersion, accepted_payload(accepted)};
  co_return co_await post_envelope(reporter, std::move(envelope), std::move(task_id));
}

rt::Task<Reported> report_event(const PlatformTaskReporter& reporter, TaskEvent event) {
  std::string task_id = event.task_id;
  TaskEnvelope envelope{std::string(kEventKind), kTaskReportProtocolVersion, event_payload(event)};
  co_return co_await post_envelope(reporter, std::move(envelope), std::move(task_id));
}

rt::Task<Reported> report_outcome(const PlatformTaskReporter& reporter, TaskOutcome outcome) {
  // Read before anything is sent, so that without a session neither the activity nor the result
  // goes out. post_envelope() reads the store again for itself; this copy is kept for the result
  // post.
  auto session = read_session(reporter);
  if (!session) co_return std::unexpected(signed_out());

  bool ok = false;
  std::optional<std::string> result_text;
  std::optional<std::string> error;
  std::vector<std::string> files;
  std::string task_id;
  std::string_view kind;
  if (const auto* c = std::get_if<TaskOutcome::Completed>(&outcome.value)) {
    ok = true;
    result_text = c->final_text;
    files = c->files_changed;
    task_id = c->task_id;
    kind = kCompletedKind;
  } else {
    // For a failure result_text stays unset and files empty, as error stays unset for a
    // completion. Only the sanitized message goes into the result post; code and retryable travel
    // in the activity's payload.
    const auto& f = std::get<TaskOutcome::Failed>(outcome.value);
    error = f.sanitized_message;
    task_id = f.task_id;
    kind = kFailedKind;
  }

  // The activity only informs; the result post below is what the platform acts on.
  TaskEnvelope envelope{std::string(kind), kTaskReportProtocolVersion, outcome_payload(outcome)};
  (void)co_await post_envelope(reporter, std::move(envelope), task_id);

  // The id can be moved now, as the activity took a copy. This post decides the return value and
  // sets the flag last: if the activity failed and this one succeeds, the flag goes to false and
  // then to true, and the caller sees success.
  auto posted = co_await velmor::post_task_result(reporter.client, std::move(*session), std::move(task_id), ok,
                                                  std::move(result_text), std::move(error), std::move(files));
  if (posted) {
    set_online(reporter, true);
    co_return Reported{};
  }
  set_online(reporter, false);
  co_return std::unexpected(ProviderFailure(ProviderErrorCode::workspace_offline,
                                            fmt::format("report result failed: {}", posted.error().display())));
}

using base::json::Object;
using base::json::Value;
namespace tv = edge::to_value;

// The version written here is the record's own, while the envelope around it carries
// kTaskReportProtocolVersion, so the two can differ.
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

// The message member tells the two forms apart: completed comes with final_text and files_changed,
// failed with code, sanitized_message and retryable.
Value outcome_payload(const TaskOutcome& outcome) {
  Object o;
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
    tv::field_string(o, "sanitized_message", f.sanitized_message);
    tv::field_bool(o, "retryable", f.retryable);
  }
  return o;
}

}  // namespace edge::personal_runtimes::transport
