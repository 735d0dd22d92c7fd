// Reports of a delegated task's life that travel to the platform: the records, the envelope they travel in,
// and the reporter that posts them as task activity and the task's result with the user's platform session.
//
//   auto reporter = std::make_shared<PlatformTaskReporter>(client, secrets, control_plane);
//   co_await reporter->accepted(std::move(accepted));   // POST /edge/tasks/{id}/activity
//   co_await reporter->finished(std::move(outcome));    // the activity, then POST /edge/tasks/{id}/result
//
// Every post sets the control plane's online flag from its own success; a missing session or a record that
// cannot be written leaves it alone. Nothing is retried here: what a failure means is the caller's decision.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/text/time.hpp"
#include "edge-core/personal_runtimes/events.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/personal_runtimes/runtime.hpp"
#include "edge-core/personal_runtimes/store.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "edge-core/velmor/client.hpp"

namespace edge::bridges {

// Version of the personal-runtime report records.
inline constexpr std::uint32_t kTaskReportProtocolVersion = 1;

// A personal runtime has taken the task.
struct TaskAccepted {
  std::uint32_t protocol_version = kTaskReportProtocolVersion;
  std::string task_id;
  std::string device_id;
  personal_runtimes::PersonalProvider provider = personal_runtimes::PersonalProvider::codex;
  std::string provider_session_id;
  base::text::Timestamp accepted_at;
  bool rejoined = false;
};

// One event of the task's turn.
struct TaskEvent {
  std::uint32_t protocol_version = kTaskReportProtocolVersion;
  std::string task_id;
  std::uint64_t sequence = 0;
  base::text::Timestamp emitted_at;
  personal_runtimes::NormalizedProviderEvent event;
};

// The end of a delegated task.
struct TaskOutcome {
  struct Completed {
    std::uint32_t protocol_version = kTaskReportProtocolVersion;
    std::string task_id;
    std::uint64_t sequence = 0;
    std::string final_text;
    std::vector<std::string> files_changed;
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Failed {
    std::uint32_t protocol_version = kTaskReportProtocolVersion;
    std::string task_id;
    std::uint64_t sequence = 0;
    personal_runtimes::ProviderErrorCode code = personal_runtimes::ProviderErrorCode::unknown_provider_error;
    std::string sanitized_message;  // already redacted
    bool retryable = false;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Completed, Failed> value;
  friend bool operator==(const TaskOutcome&, const TaskOutcome&) = default;
};

// How a delegated task's life reaches the platform. Each report takes its record and does its work only when
// awaited.
class TaskReporter {
 public:
  virtual ~TaskReporter() = default;
  virtual personal_runtimes::Outcome<void> accepted(TaskAccepted accepted) = 0;
  virtual personal_runtimes::Outcome<void> event(TaskEvent event) = 0;
  virtual personal_runtimes::Outcome<void> finished(TaskOutcome outcome) = 0;
  // Whether the last post got through (true before any); never waits.
  virtual bool control_plane_online() const = 0;
};

// The unit that travels: written as {"kind", "protocol_version", "payload"} in exactly that order.
struct TaskEnvelope {
  std::string kind;
  std::uint32_t protocol_version = kTaskReportProtocolVersion;
  base::json::Value payload;
};

// Posts the reports to the platform with the session stored under "velmor/session".
class PlatformTaskReporter final : public TaskReporter {
 public:
  PlatformTaskReporter(velmor::PlatformClient client, std::shared_ptr<secrets::SecretStore> secrets,
                       std::shared_ptr<personal_runtimes::ControlPlaneState> control_plane)
      : client(std::move(client)), secrets(std::move(secrets)), control_plane(std::move(control_plane)) {}

  personal_runtimes::Outcome<void> accepted(TaskAccepted accepted) override;
  personal_runtimes::Outcome<void> event(TaskEvent event) override;
  personal_runtimes::Outcome<void> finished(TaskOutcome outcome) override;
  bool control_plane_online() const override;

  velmor::PlatformClient client;
  std::shared_ptr<secrets::SecretStore> secrets;
  std::shared_ptr<personal_runtimes::ControlPlaneState> control_plane;
};

namespace transport {

inline constexpr std::string_view kAcceptedKind = "personal_runtime.task.accepted";
inline constexpr std::string_view kEventKind = "personal_runtime.task.event";
inline constexpr std::string_view kCompletedKind = "personal_runtime.task.completed";
inline constexpr std::string_view kFailedKind = "personal_runtime.task.failed";
inline constexpr std::string_view kSignedOut = "signed out of Velmor; the result cannot be reported";

// The envelope's compact text; protocol_mismatch "encode {kind} failed: {error}" when it cannot be written.
std::expected<std::string, personal_runtimes::ProviderFailure> encode_envelope(const TaskEnvelope& envelope);

// Reads the session, encodes the envelope and posts it as the task's activity {"kind", "message": the
// envelope's text}. authentication_required kSignedOut without a session (nothing sent); workspace_offline
// "{kind}: {platform error}" when the post fails.
base::rt::Task<std::expected<void, personal_runtimes::ProviderFailure>> post_envelope(
    const PlatformTaskReporter& reporter, TaskEnvelope envelope, std::string task_id);
base::rt::Task<std::expected<void, personal_runtimes::ProviderFailure>> report_accepted(
    const PlatformTaskReporter& reporter, TaskAccepted accepted);
base::rt::Task<std::expected<void, personal_runtimes::ProviderFailure>> report_event(
    const PlatformTaskReporter& reporter, TaskEvent event);
// The envelope first (its failure only turns the flag off), then the task's result {"error", "files_created",
// "ok", "result_text"}; workspace_offline "report result failed: {platform error}" when the result post fails.
base::rt::Task<std::expected<void, personal_runtimes::ProviderFailure>> report_outcome(
    const PlatformTaskReporter& reporter, TaskOutcome outcome);

// The reports as JSON objects, their members in key order. Every member is always there; the values are
// written as given, without checks.
base::json::Value accepted_payload(const TaskAccepted& accepted);
base::json::Value event_payload(const TaskEvent& event);
// Tagged by `message`: "completed" or "failed".
base::json::Value outcome_payload(const TaskOutcome& outcome);

}  // namespace transport

}  // namespace edge::bridges
