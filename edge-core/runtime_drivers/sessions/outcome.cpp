/*
 * Packs the end of a delegated task, failed or completed, into the outcome type that the reporter
 * sends, stamping both with the same protocol version. The caller supplies the sequence number.
 */
#include "edge-core/runtime_drivers/sessions/outcome.hpp"

#include <utility>

namespace edge::personal_runtimes::outcome {

// The message is copied as it stands, with no redaction here: ProviderFailure already holds the
// redacted text. `retry_after_secs` is not carried over.
bridges::TaskOutcome failure_record(std::string_view task_id, std::uint64_t sequence, const ProviderFailure& failure) {
  return bridges::TaskOutcome{bridges::TaskOutcome::Failed{
      .protocol_version = bridges::kTaskReportProtocolVersion,
      .task_id = std::string(task_id),
      .sequence = sequence,
      .code = failure.code,
      .sanitized_message = failure.message,
      .retryable = failure.retryable,
  }};
}

bridges::TaskOutcome completed_record(std::string_view task_id, std::uint64_t sequence, std::string final_text,
                                      std::vector<std::string> files_changed) {
  return bridges::TaskOutcome{bridges::TaskOutcome::Completed{
      .protocol_version = bridges::kTaskReportProtocolVersion,
      .task_id = std::string(task_id),
      .sequence = sequence,
      .final_text = std::move(final_text),
      .files_changed = std::move(files_changed),
  }};
}

}  // namespace edge::personal_runtimes::outcome
