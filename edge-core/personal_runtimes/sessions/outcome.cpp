/*
 * Builds the failed and completed records of a task, both stamped with the same protocol version
 * constant and with the sequence number that the caller supplies.
 */
#include "edge-core/personal_runtimes/sessions/outcome.hpp"

#include <utility>

namespace edge::personal_runtimes::outcome {

TaskOutcome failure_record(std::string_view task_id, std::uint64_t sequence, const ProviderFailure& failure) {
  // Designated initializers must follow the declaration order of the members; the failure's code,
  // message and retryable flag are copied unchanged.
  return TaskOutcome{TaskOutcome::Failed{
      .protocol_version = kTaskReportProtocolVersion,
      .task_id = std::string(task_id),
      .sequence = sequence,
      .code = failure.code,
      .sanitized_message = failure.message,
      .retryable = failure.retryable,
  }};
}

TaskOutcome completed_record(std::string_view task_id, std::uint64_t sequence, std::string final_text,
                             std::vector<std::string> files_changed) {
  return TaskOutcome{TaskOutcome::Completed{
      .protocol_version = kTaskReportProtocolVersion,
      .task_id = std::string(task_id),
      .sequence = sequence,
      .final_text = std::move(final_text),
      .files_changed = std::move(files_changed),
  }};
}

}  // namespace edge::personal_runtimes::outcome
