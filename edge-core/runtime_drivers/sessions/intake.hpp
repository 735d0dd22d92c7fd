// The intake of a task that the platform delegated to a personal runtime, as a service firing hands it over:
// the signed-in user, the personal connection, admission, the run's grants and its audit record, then the run
// itself; a refusal at any step is reported to the platform as the task's failed outcome. Every intake ends
// with one activity entry that says how the task ended.
//
// The shared personal-runtime context exists only where the desktop builds it; without one (the node) a
// delegated task is only noted as switched off.
#pragma once

#include <memory>
#include <string>

#include "base/rt/cancel.hpp"
#include "base/rt/sync.hpp"
#include "base/rt/task.hpp"
#include "edge-core/activity/activity.hpp"
#include "edge-core/audit/audit.hpp"
#include "edge-core/personal_runtimes/delegation.hpp"
#include "edge-core/personal_runtimes/manager.hpp"
#include "edge-core/records/task_start.hpp"
#include "edge-core/bridges/transport.hpp"
#include "edge-core/services/supervisor.hpp"
#include "edge-core/velmor/identity.hpp"

namespace edge::tools::policy {
class Denylist;
}

namespace edge::personal_runtimes {

// What the desktop shares with its services for delegated tasks.
struct PersonalRuntimeContext {
  std::string device_id;
  std::shared_ptr<const tools::policy::Denylist> denylist;
  std::shared_ptr<base::rt::Locked<audit::AuditLog>> audit;
  std::shared_ptr<activity::ActivityHub> activity;
  std::shared_ptr<const velmor::IdentityResolver> identity;
  std::shared_ptr<PersonalRuntimeManager> manager;  // and through it the connection store
  std::shared_ptr<bridges::TaskReporter> reporter;
  std::shared_ptr<ControlPlaneState> control_plane;
  std::shared_ptr<WorkspaceCapabilityTable> workspaces = std::make_shared<WorkspaceCapabilityTable>();
  std::shared_ptr<DelegationRegistry> registry = std::make_shared<DelegationRegistry>();
};

namespace outcome {

// Reports `failure` as the task's failed outcome under its next number and marks the task finished, whether or
// not the report got through (a report that fails is published as "could not report a refused delegated
// task: {}"). Gives the failure back.
base::rt::Task<ProviderFailure> report_refused_task(const PersonalRuntimeContext& context, std::string task_id,
                                                    ProviderFailure failure);

// Takes the task in. `context` none: the feature is off on this device, which only `activity` learns.
base::rt::Task<void> run_delegated_intake(records::TaskStart task, std::shared_ptr<const PersonalRuntimeContext> context,
                                          std::shared_ptr<activity::ActivityHub> activity,
                                          activity::ActivitySource source, base::rt::CancellationToken cancel);

}  // namespace outcome

// The intake as the services supervisor calls it.
class DelegatedTaskIntake final : public services::supervisor::PersonalRuntimeIntake {
 public:
  explicit DelegatedTaskIntake(std::shared_ptr<const PersonalRuntimeContext> context) : context_(std::move(context)) {}
  base::rt::Task<void> run_delegated_intake(records::TaskStart task, std::shared_ptr<services::supervisor::Supervisor> supervisor,
                                            activity::ActivitySource source,
                                            base::rt::CancellationToken cancel) override;

 private:
  std::shared_ptr<const PersonalRuntimeContext> context_;
};

}  // namespace edge::personal_runtimes
