// Running a delegated task that passed admission: a runtime session started, resumed or rejoined for it, the
// acceptance reported, one turn with the task's prompt within its deadline, the session's events gathered and
// forwarded to the platform while the turn runs, and the outcome reported once.
//
//   auto run = co_await manager::run_delegated_task(manager, task, governance, reporter, registry, user, device);
//   // a failure: the task was refused before it ran; the caller reports it as the task's failed outcome
//   // success: nothing (finished earlier, or rejoined), or the outcome, reported or not
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/rt/broadcast.hpp"
#include "base/rt/sync.hpp"
#include "base/rt/task.hpp"
#include "edge-core/personal_runtimes/delegation.hpp"
#include "edge-core/personal_runtimes/manager.hpp"
#include "edge-core/personal_runtimes/runtime.hpp"
#include "edge-core/bridges/transport.hpp"

namespace edge::personal_runtimes {

// What the event forwarder reports to, shared with the run.
struct TaskEventSink {
  std::string task_id;
  std::shared_ptr<bridges::TaskReporter> reporter;
  std::shared_ptr<DelegationRegistry> registry;
};

// What the outcome needs of the turn's events.
struct CollectedOutput {
  std::string final_text;                  // every assistant text delta, in arrival order
  std::vector<std::string> files_changed;  // each changed path once, in the order first seen
};

// How a delegated run that got past its start ended.
struct DelegatedRun {
  // None: the task had finished earlier, or an earlier delivery of it is still running and was rejoined.
  std::optional<bridges::TaskOutcome> outcome;
  // The outcome could not be reported, even after the retries. The task ran: it is not to be reported again as
  // refused.
  std::optional<ProviderFailure> report_failure;
};

namespace manager {

// How long the forwarder may go on after the turn has ended.
inline constexpr std::chrono::seconds kForwarderGrace{5};
// A finished report that fails is sent again, this many times at most, after 1, 2, 4... seconds.
inline constexpr int kOutcomeRetries = 3;
inline constexpr std::chrono::seconds kOutcomeRetryDelay{1};

// Listens to the session's events until a terminal one (turn_completed, turn_failed, runtime_exited), the end
// of the stream or a failed report: gathers the text and the changed files, and forwards every event while the
// control plane is online and its number was not acknowledged before. A failed report gives its number back
// and stops both gathering and forwarding.
base::rt::Task<void> delegation_event_loop(base::rt::BroadcastReceiver<NormalizedProviderEvent> subscription,
                                           std::shared_ptr<const TaskEventSink> sink,
                                           std::shared_ptr<base::rt::Locked<CollectedOutput>> output);

// The per-task MCP bridge: none when the task allows no tool capability or the manager has no bridge launch
// settings or the pipe cannot be made; otherwise the one entry, with the session that serves the workspace
// file tools (and the knowledge search, when the manager has one) waiting in the background.
std::vector<McpServerEntry> prepare_task_bridge(const PersonalRuntimeManager& manager, const AdmittedTask& task,
                                                const GovernanceContext& governance, const std::string& user_id,
                                                const std::string& device_id);

// Runs the task. Failures (the task did not run): session_not_found "this task was accepted earlier but is no
// longer running on this device", authentication_required "{name} is not connected on this device", the
// workspace check's, the driver's, the accepted report's. A turn that fails or misses the deadline (turn_cancelled
// "the task deadline passed") is a failed outcome, not a failure.
base::rt::Task<std::expected<DelegatedRun, ProviderFailure>> run_delegated_task(
    std::shared_ptr<PersonalRuntimeManager> manager, const AdmittedTask& task, const GovernanceContext& governance,
    std::shared_ptr<bridges::TaskReporter> reporter, std::shared_ptr<DelegationRegistry> registry, std::string user_id,
    std::string device_id);

}  // namespace manager

}  // namespace edge::personal_runtimes
