/*
 * Decides whether a provider may start in a workspace and whether each of its actions may go
 * ahead. decide_provider_action asks in a fixed order: control plane, path grants, read-only
 * sandbox. The first refusal ends it, and decisions made after the control plane check go to the
 * audit log through record_decision. check_task_workspace is the separate check before startup.
 * All state, such as grants, denylist and cancellation, comes in through the GovernanceContext.
 */
#include "edge-core/personal_runtimes/governance.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/json/value.hpp"
#include "edge-core/audit/audit.hpp"
#include "base/text/whitespace.hpp"
#include "edge-core/redact/redact.hpp"
#include "edge-core/tools/policy.hpp"

namespace edge::personal_runtimes::governance {
namespace {

namespace json = base::json;
namespace texts {
constexpr std::string_view kOffline = "the Velmor control plane is offline; new tool actions are paused";
constexpr std::string_view kCancelledBeforeStart = "the task was cancelled before provider startup";
constexpr const char* kOutsideGrants = "workspace is outside this task's grants: {}";
constexpr const char* kUsed = "{} used {}: {}";
constexpr const char* kAuditFailed = "audit write failed: {}";
}  // namespace texts

// A missing control plane counts as offline, and the pointer is tested before it is read.
// Cancellation counts as well, so an action of a cancelled task is refused with the offline
// message.
bool online(const GovernanceContext& context) {
  return context.control_plane && context.control_plane->online.load() && !context.cancel.is_cancelled();
}

// The path an action's target names, when it names one that the grants must decide.
std::optional<std::filesystem::path> governed_path(const GovernanceContext& context, std::string_view target,
                                                   TargetKind kind) {
  // An absolute path is governed whatever the kind says, so a caller cannot skip the grants by
  // passing another kind.
  if (auto absolute = absolute_path(target)) return absolute;
  // Other targets name no path, so the grants are not asked; the read-only check in
  // decide_provider_action still applies to them.
  if (kind != TargetKind::path) return std::nullopt;
  // A runtime's relative path means a place inside its workspace. Without a workspace there is nothing to
  // resolve it against; it stays relative, and the check below refuses it.
  std::filesystem::path relative(bare_path_text(target));
  if (!context.workspace.is_absolute()) return relative;
  // With workspace "/w", the target "src/a.cpp" is checked as "/w/src/a.cpp".
  return context.workspace / relative;
}

std::expected<std::filesystem::path, tools::policy::PolicyDenial> check_path(const GovernanceContext& context,
                                                                           const std::filesystem::path& path,
                                                                           tools::PathAccess mode) {
  if (!path.is_absolute()) {
    // Never resolved against the process's own folder.
    return std::unexpected(tools::policy::PolicyDenial{fmt::format("no_grant:{}", tools::display(mode)),
                                                      tools::policy::path_text(path)});
  }
  return tools::policy::check_path_access(*context.denylist, context.grants.folders, path, mode);
}

}  // namespace

activity::ActivitySource activity_source(const GovernanceContext& context) {
  // Only an agent has a run to attach the activity to; for the other actors it is shown as coming
  // from the system.
  if (const auto* agent = std::get_if<audit::Actor::Agent>(&context.actor.value)) {
    return activity::TaskSource{agent->run_id, std::string(display_name(context.provider))};
  }
  return activity::SystemSource{};
}

std::expected<void, ProviderFailure> ensure_control_plane_online(const GovernanceContext& context) {
  if (online(context)) return {};
  return std::unexpected(ProviderFailure(ProviderErrorCode::workspace_offline, texts::kOffline));
}

// The coroutine keeps the reference and the views, not copies, so what they point to must live
// until it has finished; the callers here await it at once. A failed audit write does not reach
// the caller: it is published as an error activity and the decision stands.
base::rt::Task<void> record_decision(const GovernanceContext& context, std::string_view action,
                                     std::string_view target, std::string_view outcome,
                                     std::optional<std::string_view> rule) {
  json::Object detail{
      {"connection_id", json::Value(context.connection_id.to_string())},
      {"provider", json::Value(name(context.provider))},
      {"rule", rule ? json::Value(*rule) : json::Value(nullptr)},
      {"sandbox", json::Value(context.writable ? "workspace" : "read_only")},
      {"task_id", json::Value(context.task_id)},
  };
  // The target is redacted before it enters the event, as it is for the activity text of an
  // allowed action.
  audit::AuditEvent event{context.actor, std::string(action), redact::redact(target), std::string(outcome),
                          json::Value(std::move(detail))};
  auto written = co_await audit::append(*context.audit, std::move(event));
  if (!written) {
    activity::publish(*context.activity, activity_source(context), activity::ActivityKind::of(activity::ActivityKind::Type::error),
                      fmt::format(texts::kAuditFailed, written.error().display()));
  }
}

base::rt::Task<std::expected<void, ProviderFailure>> decide_provider_action(const GovernanceContext& context,
                                                                           std::string_view action,
                                                                           std::string_view target, bool write,
                                                                           TargetKind kind) {
  // This refusal returns before any record is written, so it leaves no audit entry.
  if (auto offline = ensure_control_plane_online(context); !offline) co_return std::unexpected(offline.error());

  if (auto path = governed_path(context, target, kind)) {
    const auto mode = write ? tools::PathAccess::write : tools::PathAccess::read;
    auto access = check_path(context, *path, mode);
    if (!access) {
      // Moved into a local because record_decision receives the code as a view and the failure
      // below needs it again after the wait.
      const tools::policy::PolicyDenial denial = std::move(access.error());
      co_await record_decision(context, kProviderAction, target, "denied", denial.code);
      co_return std::unexpected(ProviderFailure::policy_denied(denial.code, denial.path));
    }
  }

  // Comes after the grants, so a write outside them is recorded with the code of that denial and
  // not as a sandbox refusal. It also stops writes whose target names no path.
  if (!context.writable && write) {
    co_await record_decision(context, kProviderAction, target, "denied", kReadOnlySandbox);
    co_return std::unexpected(ProviderFailure::policy_denied(kReadOnlySandbox, target));
  }

  // Reached only when every check has passed. The activity is published before the audit write is
  // awaited.
  activity::publish(*context.activity, activity_source(context), activity::ActivityKind::of(activity::ActivityKind::Type::info),
                    fmt::format(texts::kUsed, display_name(context.provider), action, redact::redact(target)));
  co_await record_decision(context, kProviderAction, target, "allowed", std::nullopt);
  co_return std::expected<void, ProviderFailure>{};
}

std::expected<std::filesystem::path, ProviderFailure> check_task_workspace(const GovernanceContext& context,
                                                                          const std::filesystem::path& workspace) {
  // Tested on its own so that a cancelled task is reported as turn_cancelled; the control plane is
  // not consulted here.
  if (context.cancel.is_cancelled()) {
    return std::unexpected(ProviderFailure(ProviderErrorCode::turn_cancelled, texts::kCancelledBeforeStart));
  }
  // Read access is enough to start, even for a writable task: writes are decided one at a time in
  // decide_provider_action.
  auto access =
      tools::policy::check_path_access(*context.denylist, context.grants.folders, workspace, tools::PathAccess::read);
  if (!access) {
    return std::unexpected(ProviderFailure(ProviderErrorCode::workspace_access_denied,
                                           fmt::format(texts::kOutsideGrants, access.error().display())));
  }
  // The caller gets the path that the policy check returned, not its own argument.
  return std::move(*access);
}

std::string_view bare_path_text(std::string_view text) {
  // Outer blanks go first, then all double quotes at either end; blanks inside the quotes stay.
  // The text ' "/w/a b" ' becomes '/w/a b'. The result is a view into the argument and must not
  // outlive it.
  std::string_view bare = base::text::trim(text);
  while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);
  return bare;
}

std::optional<std::filesystem::path> absolute_path(std::string_view text) {
  std::string_view bare = bare_path_text(text);
  // Emptiness is tested first because front() needs a character; text of only blanks or quotes
  // therefore names no path.
  if (bare.empty() || bare.front() != '/') return std::nullopt;
  return std::filesystem::path(bare);
}

}  // namespace edge::personal_runtimes::governance
