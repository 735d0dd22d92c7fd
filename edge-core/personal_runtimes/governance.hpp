// Governance of what a personal runtime does on this computer: every file access, command, permission request
// and bridged tool call is decided against the task's grants, the protected-path denylist and the session's
// sandbox, refused outright while the control plane is offline or the task is cancelled, and traced: an audit
// record for every decision, and an activity entry for every allowed action.
//
// The audit policy is deliberate: a failed audit write never turns an allowed action into a refusal (it is
// published as an error entry instead), and refusals for an offline control plane or a cancelled task leave no
// record at all.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/rt/task.hpp"
#include "edge-core/activity/activity.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/personal_runtimes/runtime.hpp"

namespace edge::personal_runtimes::governance {

// A runtime's path argument without surrounding white space and then without the double quotes at either end.
std::string_view bare_path_text(std::string_view text);

// The path that a runtime's argument names, when its bare text is an absolute path (it begins with "/");
// nothing otherwise. Drive-letter and UNC forms name no absolute path here.
std::optional<std::filesystem::path> absolute_path(std::string_view text);


inline constexpr std::string_view kProviderAction = "provider_action";
inline constexpr std::string_view kReadOnlySandbox = "read_only_sandbox";

// What the target of an action is. A path target that is relative is taken inside the session's workspace and
// checked like any other path; a text target (a command line, a description) is checked as a path only when
// it is an absolute one.
enum class TargetKind : std::uint8_t { text, path };

// Decides one action of the runtime. `write` says whether the action changes anything. Allowed: an `info`
// activity entry "{display name} used {action}: {target}", then an "allowed" record. Refused by a rule: a
// "denied" record with the rule, and policy_denied "denied by Velmor policy ({rule}): {path or target}".
// Offline or cancelled: workspace_offline, nothing recorded.
base::rt::Task<std::expected<void, ProviderFailure>> decide_provider_action(const GovernanceContext& context,
                                                                           std::string_view action,
                                                                           std::string_view target, bool write,
                                                                           TargetKind kind = TargetKind::text);

// Records a decision that the caller made itself. Never fails: a failed write becomes an `error` activity
// entry "audit write failed: {error}".
base::rt::Task<void> record_decision(const GovernanceContext& context, std::string_view action,
                                     std::string_view target, std::string_view outcome,
                                     std::optional<std::string_view> rule);

// `task` with the run id and the provider's display name for an agent actor; `system` for any other.
activity::ActivitySource activity_source(const GovernanceContext& context);

// workspace_offline "the Velmor control plane is offline; new tool actions are paused" while the control plane
// is offline or the task is cancelled.
std::expected<void, ProviderFailure> ensure_control_plane_online(const GovernanceContext& context);

// Before a runtime starts: the canonical workspace, when the task's grants let it be read. turn_cancelled for a
// cancelled task, workspace_access_denied "workspace is outside this task's grants: {denial}" otherwise.
std::expected<std::filesystem::path, ProviderFailure> check_task_workspace(const GovernanceContext& context,
                                                                          const std::filesystem::path& workspace);

}  // namespace edge::personal_runtimes::governance
