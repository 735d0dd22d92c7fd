#pragma once
// The audit step of every tool action: one record in the audit log, written under the log's lock.

#include <expected>
#include <string>

#include "base/json/value.hpp"
#include "base/rt/sync.hpp"
#include "base/rt/task.hpp"
#include "edge-core/audit/audit.hpp"

namespace edge::tools {

// Who acts and the log to record it in; the log is shared by every tool of the process.
struct ToolAuditContext {
  audit::Actor actor;
  base::rt::Locked<audit::AuditLog>& log;
};

// Appends {actor, action, target, outcome, detail}; the arguments are taken by value, so the task may outlive
// them. Fails with "audit failed: {}" and the error's display text; nothing is retried, and the tool must not go
// on as if its action were recorded.
base::rt::Task<std::expected<void, std::string>> audit_tool_call(ToolAuditContext context, std::string action,
                                                                 std::string target, std::string outcome,
                                                                 base::json::Value detail);

}  // namespace edge::tools
