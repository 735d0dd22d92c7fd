// Builders of a delegated task's outcome. `sequence` is the task's next sequence number, so the outcome
// follows every event of the task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/bridges/transport.hpp"

namespace edge::personal_runtimes::outcome {

// The failed outcome; the failure stays with the caller.
bridges::TaskOutcome failure_record(std::string_view task_id, std::uint64_t sequence, const ProviderFailure& failure);

bridges::TaskOutcome completed_record(std::string_view task_id, std::uint64_t sequence, std::string final_text,
                                      std::vector<std::string> files_changed);

}  // namespace edge::personal_runtimes::outcome
