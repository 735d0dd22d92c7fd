#pragma once
// Reports of a delegated task's life that travel to the platform.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/text/time.hpp"
#include "edge-core/personal_runtimes/events.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/personal_runtimes/store.hpp"

namespace edge::personal_runtimes {

// Version of the personal-runtime report records.
inline constexpr std::uint32_t kTaskReportProtocolVersion = 1;

// A personal runtime has taken the task.
struct TaskAccepted {
  std::uint32_t protocol_version = kTaskReportProtocolVersion;
  std::string task_id;
  std::string device_id;
  PersonalProvider provider = PersonalProvider::codex;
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
  NormalizedProviderEvent event;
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
    ProviderErrorCode code = ProviderErrorCode::unknown_provider_error;
    std::string sanitized_message;  // already redacted
    bool retryable = false;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Completed, Failed> value;
  friend bool operator==(const TaskOutcome&, const TaskOutcome&) = default;
};

namespace transport {

// The reports as JSON objects, their members in key order. Every member is always there; the values are
// written as given, without checks.
base::json::Value accepted_payload(const TaskAccepted& accepted);
base::json::Value event_payload(const TaskEvent& event);
// Tagged by `message`: "completed" or "failed".
base::json::Value outcome_payload(const TaskOutcome& outcome);

}  // namespace transport

}  // namespace edge::personal_runtimes
