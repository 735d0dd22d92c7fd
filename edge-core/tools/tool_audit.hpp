// How tools record what they do: one audit record per call, written under the log's lock before the call's
// result is released, and for every refusal by the policy also an activity event and the text the model reads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/rt/task.hpp"
#include "edge-core/activity/activity.hpp"
#include "edge-core/audit/audit_records.hpp"
#include "edge-core/tools/policy.hpp"
#include "edge-core/tools/tool.hpp"

namespace edge::tools {

// Appends {the context's actor, action, target, outcome, detail}. Fails with "audit failed: {}" and the error's
// display text; nothing is retried, and the tool must not go on as if its action were recorded.
base::rt::Task<std::expected<void, std::string>> audit_tool_call(const ToolContext& context, std::string action,
                                                                 std::string target, std::string outcome,
                                                                 base::json::Value detail);

// Records a refusal (outcome "denied", detail {"reason", "rule"}), then publishes a `policy_denied` event
// ("Denied by policy: {reason}", cut at 300 characters) and gives "denied by policy ({rule}): {reason}". When
// the record cannot be written, nothing is published and the audit's error text is given instead.
base::rt::Task<std::string> deny(const ToolContext& context, std::string tool, std::string target, std::string rule,
                                 std::string reason);

// Nothing when the check allowed the call; otherwise the text of `deny` for the denial (its code as the rule, its
// printed form as the reason), which the tool returns as its error without doing anything else.
base::rt::Task<std::optional<std::string>> refuse_if_denied(const ToolContext& context, std::string tool,
                                                            std::string target,
                                                            std::optional<policy::PolicyDenial> denial);

template <class T>
base::rt::Task<std::optional<std::string>> refuse_if_denied(const ToolContext& context, std::string tool,
                                                            std::string target,
                                                            const std::expected<T, policy::PolicyDenial>& check) {
  return refuse_if_denied(context, std::move(tool), std::move(target),
                          check ? std::nullopt : std::optional<policy::PolicyDenial>(check.error()));
}

// The activity source of events caused by `actor`: an agent run's task (with an empty agent name), a service,
// or the system for the user and the system.
activity::ActivitySource activity_source(const audit::Actor& actor);

}  // namespace edge::tools
