/*
 * Runs a task delegated to this device, from its first delivery to the reported outcome.
 * run_delegated_task admits one delivery through the registry, finds or starts a session, reports
 * the acceptance and runs the turn while delegation_event_loop forwards the session's events. The
 * two share the collected output behind a lock and the task's sequence numbers in the registry.
 * The loop must have ended before the outcome is built, since the outcome reads that output and
 * takes the next number.
 */
#include "edge-core/runtime_drivers/sessions/delegated_run.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/rt/clock.hpp"
#include "base/rt/select.hpp"
#include "base/text/time.hpp"
#include "edge-core/runtime_drivers/sessions/outcome.hpp"
#include "edge-core/personal_runtimes/governance.hpp"
#include "edge-core/bridges/mcp_bridge.hpp"
#include "edge-core/runtime_drivers/sessions/personal_session.hpp"

namespace edge::personal_runtimes::manager {

namespace rt = base::rt;
using Ran = std::expected<DelegatedRun, ProviderFailure>;

namespace texts {
constexpr std::string_view kBridgeUnavailable = "MCP bridge unavailable for this session: {}";
constexpr std::string_view kNoLongerRunning = "this task was accepted earlier but is no longer running on this device";
constexpr std::string_view kDeadlinePassed = "the task deadline passed";
}  // namespace texts

namespace {

// Events after which the loop stops reading. A runtime that exits counts too, so a turn without a
// closing event of its own does not keep the loop waiting.
bool is_terminal(const NormalizedProviderEvent& event) {
  return std::holds_alternative<events::TurnCompleted>(event.value) ||
         std::holds_alternative<events::TurnFailed>(event.value) ||
         std::holds_alternative<events::RuntimeExited>(event.value);
}

rt::Task<base::text::Timestamp> utc_now() {
  auto clock = co_await rt::current_clock();
  co_return base::text::from_time_point(clock->wall_now());
}

}  // namespace

// Gathers the output of a turn and forwards its events until a terminal event, a failed report or
// the end of the subscription. It holds shared ownership of the sink and the output because it
// runs as a task of its own beside the turn.
rt::Task<void> delegation_event_loop(rt::BroadcastReceiver<NormalizedProviderEvent> subscription,
                                     std::shared_ptr<const TaskEventSink> sink,
                                     std::shared_ptr<rt::Locked<CollectedOutput>> output) {
  const std::string& task_id = sink->task_id;
  for (;;) {
    auto received = co_await subscription.recv();
    if (!received) {
      // Events lost to a slow receiver are neither gathered nor forwarded.
      if (received.error().kind == rt::RecvError::Kind::lagged) continue;
      co_return;
    }
    NormalizedProviderEvent& event = *received;
    // Gathering comes before the online check, so text and files from an offline stretch still
    // reach the final outcome although their events are not sent.
    if (const auto* delta = std::get_if<events::AssistantTextDelta>(&event.value)) {
      // The lock is held for this branch only and is released before the report below is awaited.
      auto collected = co_await output->lock();
      collected->final_text += delta->text;
    } else if (const auto* diff = std::get_if<events::FileDiffUpdated>(&event.value)) {
      auto collected = co_await output->lock();
      auto& files = collected->files_changed;
      for (const auto& path : diff->files) {
        // Keeps the order in which files first appeared and adds each path once: a.txt, b.txt,
        // a.txt leaves a.txt, b.txt.
        if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
      }
    }
    // Decided here but acted on at the end of the round, so that the terminal event itself is
    // still forwarded.
    const bool terminal = is_terminal(event);

    // Events of an offline stretch are not sent later, and take no number.
    if (sink->reporter->control_plane_online()) {
      const std::uint64_t sequence = sink->registry->next_sequence(task_id);
      // A number drawn here is settled on each path: released if the registry does not hold it as
      // unacknowledged or if the report fails, acknowledged once the report got through.
      if (!sink->registry->is_unacknowledged(task_id, sequence)) {
        sink->registry->release_sequence(task_id, sequence);
      } else {
        const auto emitted_at = co_await utc_now();
        // The event is copied into the report along with the number and time of this report.
        bridges::TaskEvent report{.task_id = task_id, .sequence = sequence, .emitted_at = emitted_at, .event = event};
        auto sent = co_await sink->reporter->event(std::move(report));
        if (!sent) {
          // The outcome takes this number; nothing after a failed report is sent or gathered.
          sink->registry->release_sequence(task_id, sequence);
          co_return;
        }
        sink->registry->acknowledge(task_id, sequence);
      }
    }
    if (terminal) co_return;
  }
}

// Builds the MCP server list for a task. The list is empty when the task allows no tool
// capability, when the manager has no bridge launch, or when launching fails; none of these stops
// the task.
std::vector<McpServerEntry> prepare_task_bridge(const PersonalRuntimeManager& manager, const AdmittedTask& task,
                                                const GovernanceContext& governance, const std::string& user_id,
                                                const std::string& device_id) {
  if (task.allowed_tool_capabilities.empty()) return {};
  const auto launch = manager.bridge_launch();
  if (!launch) return {};

  std::vector<std::shared_ptr<const bridges::mcp_bridge::McpToolProvider>> groups;
  // The file tools are limited by the workspace, denylist and grants of this task; the knowledge
  // search joins them only when the launch offers it.
  groups.push_back(std::make_shared<bridges::mcp_bridge::WorkspaceFileTools>(task.workspace, governance.denylist,
                                                                             governance.grants));
  if (launch->knowledge)
    groups.push_back(std::make_shared<bridges::mcp_bridge::KnowledgeSearchTools>(task.agent_id, launch->knowledge));

  auto context = std::make_shared<bridges::mcp_bridge::BridgeSessionContext>();
  context->user_id = user_id;
  context->device_id = device_id;
  context->agent_id = task.agent_id;
  context->task_id = task.task_id;
  context->connection_id = task.connection_id;
  context->governance = governance;
  context->tool_provider = std::make_shared<bridges::mcp_bridge::ToolGroupSet>(std::move(groups));
  // Passing through a set sorts the capabilities and drops duplicates: b, a, b becomes a, b.
  const std::set<std::string> capabilities(task.allowed_tool_capabilities.begin(), task.allowed_tool_capabilities.end());
  context->allowed_capabilities.assign(capabilities.begin(), capabilities.end());
  context->ungoverned = false;

  std::vector<McpServerEntry> servers;
  if (auto entry = launch_bridge(launch->executable, std::move(context), governance.cancel, false,
                                 texts::kBridgeUnavailable)) {
    servers.push_back(std::move(*entry));
  }
  return servers;
}

namespace {

// The session's connection, its workspace and its driver, checked before a runtime starts.
rt::Task<std::expected<std::shared_ptr<PersonalRuntime>, ProviderFailure>> runtime_for_task(
    PersonalRuntimeManager& manager, const AdmittedTask& task, const GovernanceContext& governance,
    const std::string& user_id, const std::string& device_id) {
  auto connection = manager.load_connection(task.provider, user_id, device_id);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // Having a connection on record is not enough; it must be connected at this moment.
  if (connection->status != ConnectionStatus::connected) {
    co_return std::unexpected(not_connected_failure(task.provider));
  }
  if (auto workspace = governance::check_task_workspace(governance, task.workspace); !workspace) {
    co_return std::unexpected(std::move(workspace.error()));
  }
  co_return manager.runtime_for(task.provider);
}

// Reports the acceptance, both for the delivery that runs the task and for one that finds it
// already running; rejoined tells the two apart.
rt::Task<std::expected<void, ProviderFailure>> report_accepted(bridges::TaskReporter& reporter,
                                                               const AdmittedTask& task, const std::string& device_id,
                                                               const RuntimeSession& session, bool rejoined) {
  const auto accepted_at = co_await utc_now();
  bridges::TaskAccepted accepted{.task_id = task.task_id,
                                 .device_id = device_id,
                                 .provider = task.provider,
                                 .provider_session_id = session.provider_session_id(),
                                 .accepted_at = accepted_at,
                                 .rejoined = rejoined};
  co_return co_await reporter.accepted(std::move(accepted));
}

// The turn within the task's deadline; a deadline too far away for the clock is no limit.
rt::Task<std::expected<TurnOutcome, ProviderFailure>> run_turn_within(RuntimeSession& session,
                                                                      const AdmittedTask& task) {
  TurnInput input{.text = task.prompt, .images = {}};
  if (!task.deadline) co_return co_await session.run_turn(std::move(input));
  auto clock = co_await rt::current_clock();
  auto remaining = std::chrono::duration_cast<rt::Duration>(base::text::to_time_point(*task.deadline) -
                                                            clock->wall_now());
  // A deadline that has already passed gives a negative remainder, which is raised to zero so that
  // the timeout is due at once.
  remaining = std::max(remaining, rt::Duration::zero());
  // The deadline is wall-clock time, but the timeout runs on the clock's own instants. If the sum
  // saturates there is no instant to wait for, and the turn runs without a limit.
  if (rt::saturating_add(clock->now(), remaining) == rt::Instant::max()) {
    co_return co_await session.run_turn(std::move(input));
  }
  auto limited = co_await rt::timeout(remaining, session.run_turn(std::move(input)));
  if (limited) co_return std::move(*limited);
  (void)co_await session.interrupt();
  // A missed deadline comes back like any other failed turn, so the caller turns it into a failure
  // outcome.
  co_return std::unexpected(ProviderFailure(ProviderErrorCode::turn_cancelled, texts::kDeadlinePassed));
}

}  // namespace

// task and governance are taken by reference and read after suspension points, so the caller must
// keep both alive until the returned task completes. An unexpected result means that no turn was
// run; a failed turn is returned as the outcome inside DelegatedRun.
rt::Task<Ran> run_delegated_task(std::shared_ptr<PersonalRuntimeManager> manager, const AdmittedTask& task,
                                 const GovernanceContext& governance, std::shared_ptr<bridges::TaskReporter> reporter,
                                 std::shared_ptr<DelegationRegistry> registry, std::string user_id,
                                 std::string device_id) {
  const std::string& task_id = task.task_id;
  // A task that has already finished is answered with an empty run: no second turn, no second
  // report.
  if (registry->is_finished(task_id)) co_return DelegatedRun{};

  SessionSpec spec;
  spec.session_key = task_id;
  spec.agent_id = task.agent_id;
  spec.task_class = task.task_class;
  spec.workspace = task.workspace;
  spec.workspace_writable = governance.writable;
  spec.governance = std::make_shared<const GovernanceContext>(governance);
  spec.allowed_tool_capabilities = task.allowed_tool_capabilities;
  spec.mcp_servers = prepare_task_bridge(*manager, task, governance, user_id, device_id);
  if (auto stored = manager->store()->get(task.connection_id)) spec.model = stored->model;

  // The gate between deliveries of one task: only the one that gets true goes on to the turn.
  if (!registry->mark_started(task_id)) {
    // Another delivery of the task got here first: it runs the turn and reports the outcome.
    auto live = co_await manager->active_session(task_id);
    // The task was started earlier, but no session is registered under its id, so there is nothing
    // to rejoin.
    if (!live) co_return std::unexpected(ProviderFailure(ProviderErrorCode::session_not_found, texts::kNoLongerRunning));
    auto again = co_await report_accepted(*reporter, task, device_id, *live->session, true);
    if (!again) co_return std::unexpected(std::move(again.error()));
    co_return DelegatedRun{};
  }

  std::shared_ptr<RuntimeSession> session;
  std::optional<ActiveSession> live;
  // A task that names a provider session to resume skips this lookup and goes through
  // resume_session, even if a session is active under its id.
  if (!task.resume_provider_session_id) live = co_await manager->active_session(task_id);
  if (live) {
    session = live->session;
  } else {
    auto runtime = co_await runtime_for_task(*manager, task, governance, user_id, device_id);
    if (!runtime) co_return std::unexpected(std::move(runtime.error()));
    std::expected<std::shared_ptr<RuntimeSession>, ProviderFailure> started;
    if (task.resume_provider_session_id) {
      started = co_await (*runtime)->resume_session(*task.resume_provider_session_id, spec);
    } else {
      started = co_await (*runtime)->start_session(spec);
    }
    if (!started) co_return std::unexpected(std::move(started.error()));
    session = std::move(*started);
    ActiveSession entry{.user_id = user_id,
                        .device_id = device_id,
                        .agent_id = task.agent_id,
                        .session_key = task_id,
                        .connection_id = task.connection_id,
                        .session = session};
    // Registered before the acceptance is reported, so a further delivery arriving meanwhile can
    // find the session under the task's id.
    co_await manager->insert_active_session(std::move(entry));
  }

  if (auto accepted = co_await report_accepted(*reporter, task, device_id, *session, false); !accepted) {
    // The task is refused; no runtime is left running for it.
    co_await manager->remove_active_session(task_id);
    co_return std::unexpected(std::move(accepted.error()));
  }

  auto output = std::make_shared<rt::Locked<CollectedOutput>>();
  auto sink = std::make_shared<const TaskEventSink>(TaskEventSink{task_id, reporter, registry});
  // Subscribed before the turn starts, so that no event of the turn is missed.
  auto forwarder = rt::spawn(delegation_event_loop(session->subscribe(), sink, output));

  auto turn = co_await run_turn_within(*session, task);

  // The turn can return before the loop has read its last events, so the loop gets a grace period.
  // If it is still running after that, it is aborted and joined, so that it neither adds output
  // nor draws a number while the outcome is built.
  if (!co_await rt::timeout(kForwarderGrace, forwarder.join())) {
    forwarder.abort();
    (void)co_await forwarder.join();
  }
  CollectedOutput collected;
  {
    auto guard = co_await output->lock();
    collected = *guard;
  }

  // Drawn after the loop has ended, so that the outcome's number follows those of the forwarded
  // events.
  const std::uint64_t sequence = registry->next_sequence(task_id);
  // The gathered text and files go into a completed record only; a failure record is built from
  // the error alone.
  bridges::TaskOutcome outcome = turn ? outcome::completed_record(task_id, sequence, std::move(collected.final_text),
                                                                  std::move(collected.files_changed))
                                      : outcome::failure_record(task_id, sequence, turn.error());

  // The task ran: a report that does not get through is sent again with the same outcome and number, never
  // replaced by a refusal.
  auto reported = co_await reporter->finished(outcome);
  auto delay = std::chrono::duration_cast<rt::Duration>(kOutcomeRetryDelay);
  // The wait doubles after each attempt: d, 2d, 4d and so on. With the first report above, there
  // are at most kOutcomeRetries + 1 reports.
  for (int attempt = 0; !reported && attempt < kOutcomeRetries; ++attempt, delay *= 2) {
    co_await rt::sleep(delay);
    reported = co_await reporter->finished(outcome);
  }
  // Marked finished even if no report got through; a later delivery then ends at the first check
  // instead of running the task again.
  registry->mark_finished(task_id);
  co_await manager->remove_active_session(task_id);

  DelegatedRun run{.outcome = std::move(outcome), .report_failure = std::nullopt};
  // The caller gets the outcome in either case, and here also the last error if the platform never
  // received it.
  if (!reported) run.report_failure = std::move(reported.error());
  co_return run;
}

}  // namespace edge::personal_runtimes::manager
