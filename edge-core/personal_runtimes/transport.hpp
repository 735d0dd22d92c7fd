#pragma once
// Reports of a delegated task's life that travel to the platform.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "edge-core/personal_runtimes/provider_failure.hpp"

namespace edge::personal_runtimes {

// Version of the personal-runtime report records.
inline constexpr std::uint32_t kTaskReportProtocolVersion = 1;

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

}  // namespace edge::personal_runtimes
