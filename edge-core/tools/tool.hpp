// The tool interface: every capability an agent can use during a run describes itself to the model and
// executes one call with the run's context.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/json/value.hpp"
#include "base/rt/cancel.hpp"
#include "base/rt/sync.hpp"
#include "base/rt/task.hpp"
#include "edge-core/activity/activity.hpp"
#include "edge-core/audit/audit.hpp"
#include "edge-core/records/service.hpp"
#include "edge-core/llm/definition.hpp"
#include "edge-core/tools/policy.hpp"

namespace edge::tools {

// What every call of a run receives. Built by whoever starts the run, with grants that have been validated
// (policy::validate_grants); the run loop owns it for the run and lends it to each call.
struct ToolContext {
  records::GrantSet grants;
  // Copied into every audit record of the run.
  audit::Actor actor;
  std::shared_ptr<const policy::Denylist> denylist;
  // The process's one audit log; its mutex serialises every append.
  std::shared_ptr<base::rt::Locked<audit::AuditLog>> audit;
  std::shared_ptr<activity::ActivityHub> activity;
  base::rt::CancellationToken cancel;
};

// A call's outcome: the JSON value the model receives (as its compact text), or the error text it reads.
using ToolResult = std::expected<base::json::Value, std::string>;

// A tool never throws and never fails otherwise than with an error text. Tools are shared read-only by every
// run of the process, so `definition` and `call` may run on several tasks at once.
class Tool {
 public:
  virtual ~Tool() = default;

  // Cheap; recomputed for every model request.
  virtual llm::ToolDefinition definition() const = 0;
  // `arguments` is the value the model supplied (normally an object). The context must outlive the call, which
  // the run loop ensures by awaiting each call before it goes on.
  virtual base::rt::Task<ToolResult> call(const ToolContext& context, base::json::Value arguments) const = 0;
};

}  // namespace edge::tools
