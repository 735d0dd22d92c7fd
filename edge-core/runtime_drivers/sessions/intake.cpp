/*
 * Takes in a task delegated to a personal runtime and turns it into a run or a reported refusal.
 * Control passes from the class method to the free function of the same name, which stops early
 * without a context and otherwise awaits the checks in order: identity, connection, admission,
 * grants, audit record. The first check that fails yields a failure, which is sent to the platform
 * and then published locally. A task that passes them all is handed to the manager with the
 * reporter and registry, and what comes back only decides which local entry is published.
 */
#include "edge-core/runtime_drivers/sessions/intake.hpp"

#include <fmt/format.h>

#include "base/rt/clock.hpp"
#include "edge-core/runtime_drivers/sessions/delegated_run.hpp"
#include "edge-core/runtime_drivers/sessions/outcome.hpp"
#include "edge-core/services/texts.hpp"
#include "edge-core/tools/policy.hpp"

namespace edge::personal_runtimes {

namespace rt = base::rt;
using Kind = activity::ActivityKind;

namespace texts {
constexpr std::string_view kNobodySignedIn = "nobody is signed in to Velmor on this device";
constexpr std::string_view kNoConnection = "the personal connection for this task does not exist here";
constexpr std::string_view kGrantFailed = "workspace grant failed: {}";
constexpr std::string_view kAuditUnavailable = "audit unavailable: {}";
constexpr std::string_view kRefusalUnreported = "could not report a refused delegated task: {}";
constexpr std::string_view kRefused = "Delegated task {} refused: {}";
constexpr std::string_view kAlreadyRunning = "Delegated task {} was already running here";
constexpr std::string_view kFinished = "Delegated task {} finished on your personal runtime";
constexpr std::string_view kOutcomeUnreported = "Delegated task {} ran, but its outcome could not be reported: {}";
}  // namespace texts

namespace outcome {

// The number is taken before the report is sent, so a task refused before any event reports
// sequence 0. `task_id` and `failure` are taken by value, so they live in the coroutine frame and
// outlast the await.
rt::Task<ProviderFailure> report_refused_task(const PersonalRuntimeContext& context, std::string task_id,
                                              ProviderFailure failure) {
  const std::uint64_t sequence = context.registry->next_sequence(task_id);
  bridges::TaskOutcome outcome = failure_record(task_id, sequence, failure);
  auto reported = co_await context.reporter->finished(std::move(outcome));
  // A lost report is published and nothing more: control still reaches mark_finished, so a refusal
  // for being signed out, which also stops the report, leaves the task finished.
  if (!reported) {
    context.activity->publish(activity::SystemSource{}, Kind::of(Kind::Type::error),
                              fmt::format(texts::kRefusalUnreported, reported.error().message));
  }
  context.registry->mark_finished(task_id);
  co_return failure;
}

namespace {

// What the run of an admitted task needs, or why the task is refused.
struct Intake {
  // These refer to the caller's frame, so run() has to be awaited while the task, context and
  // token are alive, as run_delegated_intake does.
  const PersonalRuntimeContext& context;
  const records::TaskStart& task;
  const rt::CancellationToken& cancel;
  std::string user_id;

  rt::Task<std::expected<DelegatedRun, ProviderFailure>> run() {
    auto user = co_await context.identity->signed_in_identity();
    if (!user) co_return std::unexpected(ProviderFailure(ProviderErrorCode::authentication_required, texts::kNobodySignedIn));
    user_id = user->id;

    auto connection = context.manager->store()->get(task.provider_connection_id);
    if (!connection) co_return std::unexpected(ProviderFailure(ProviderErrorCode::session_not_found, texts::kNoConnection));

    // The time comes from rt's current clock; the test's deadline, set to that clock's wall_now(),
    // is refused as already passed.
    auto clock = co_await rt::current_clock();
    auto admitted = delegation::admit(task, *connection, *context.workspaces, user_id, context.device_id,
                                      clock->wall_now());
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));

    // Admission alone does not open the folder. The denylist is applied to the grant too, so a
    // registered workspace at .ssh in the home folder passes admit() and is refused here.
    records::GrantSet built;
    built.folders.push_back(records::FolderGrant{admitted->workspace, true, true});
    auto grants = tools::policy::validate_grants(*context.denylist, built);
    if (!grants) {
      co_return std::unexpected(ProviderFailure(ProviderErrorCode::workspace_access_denied,
                                                fmt::format(texts::kGrantFailed, grants.error().display())));
    }

    // The same id is the actor in the audit record and in the governance context, which ties the
    // run to its accepted entry.
    const auto run_id = base::text::Uuid::new_v4();
    audit::AuditEvent record{.actor = audit::Actor::agent(run_id),
                             .action = "personal_runtime_task",
                             .target = std::string(name(connection->provider)),
                             .outcome = "accepted",
                             .detail = delegation::task_audit_detail(task, admitted->workspace)};
    // A task that cannot be audited does not run.
    if (auto appended = co_await audit::append(*context.audit, std::move(record)); !appended) {
      co_return std::unexpected(ProviderFailure(ProviderErrorCode::policy_denied,
                                                fmt::format(texts::kAuditUnavailable, appended.error().display())));
    }

    // Built only once the audit append has succeeded. The validated grants are moved in, so
    // `grants` must not be read after this.
    GovernanceContext governance{.grants = std::move(*grants),
                                 .task_id = task.task_id,
                                 .actor = audit::Actor::agent(run_id),
                                 .denylist = context.denylist,
                                 .audit = context.audit,
                                 .activity = context.activity,
                                 .cancel = cancel,
                                 .control_plane = context.control_plane,
                                 .connection_id = connection->id,
                                 .writable = true,
                                 .provider = connection->provider,
                                 .workspace = admitted->workspace};
    co_return co_await manager::run_delegated_task(context.manager, *admitted, governance, context.reporter,
                                                   context.registry, user_id, context.device_id);
  }
};

}  // namespace

rt::Task<void> run_delegated_intake(records::TaskStart task, std::shared_ptr<const PersonalRuntimeContext> context,
                                    std::shared_ptr<activity::ActivityHub> activity, activity::ActivitySource source,
                                    rt::CancellationToken cancel) {
  if (!context) {
    if (activity) {
      activity->publish(std::move(source), Kind::of(Kind::Type::error),
                        std::string(services::texts::delegation_turned_off));
    }
    co_return;
  }
  // Entries go to the context's hub; the `activity` argument serves only when there is no context.
  // `source` is copied rather than moved, so it stays usable.
  const auto publish = [&](Kind::Type kind, std::string text) {
    context->activity->publish(source, Kind::of(kind), std::move(text));
  };

  Intake intake{*context, task, cancel, {}};
  auto ran = co_await intake.run();
  if (!ran) {
    auto failure = co_await report_refused_task(*context, task.task_id, std::move(ran.error()));
    publish(Kind::Type::error, fmt::format(texts::kRefused, task.task_id, failure.message));
    co_return;
  }
  // No outcome means this call did not run the task, as when T1 is delivered a second time, so it
  // has to be tested before the report. With an outcome, a report failure gives an error entry
  // even though the task ran.
  if (!ran->outcome) {
    publish(Kind::Type::info, fmt::format(texts::kAlreadyRunning, task.task_id));
  } else if (ran->report_failure) {
    publish(Kind::Type::error, fmt::format(texts::kOutcomeUnreported, task.task_id, ran->report_failure->message));
  } else {
    publish(Kind::Type::run_finished, fmt::format(texts::kFinished, task.task_id));
  }
}

}  // namespace outcome

// A null supervisor leaves the hub null, which the free function checks before publishing. The
// `outcome::` qualifier is needed, because the bare name would find this method instead.
rt::Task<void> DelegatedTaskIntake::run_delegated_intake(records::TaskStart task,
                                                         std::shared_ptr<services::supervisor::Supervisor> supervisor,
                                                         activity::ActivitySource source, rt::CancellationToken cancel) {
  std::shared_ptr<activity::ActivityHub> hub;
  if (supervisor) hub = supervisor->context().activity;
  co_await outcome::run_delegated_intake(std::move(task), context_, std::move(hub), std::move(source), std::move(cancel));
}

}  // namespace edge::personal_runtimes
