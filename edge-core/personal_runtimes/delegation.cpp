#include "edge-core/personal_runtimes/delegation.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/text/whitespace.hpp"
#include "edge-core/personal_runtimes/runtime.hpp"

namespace edge::personal_runtimes {

namespace json = base::json;

void WorkspaceCapabilityTable::insert(std::string capability_id, WorkspaceCapability capability) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(capability_id), std::move(capability));
}

std::optional<WorkspaceCapability> WorkspaceCapabilityTable::get(std::string_view capability_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(capability_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

DelegationRegistry::Entry& DelegationRegistry::entry(std::string_view task_id) {
  auto it = entries_.find(task_id);
  if (it == entries_.end()) it = entries_.emplace(std::string(task_id), Entry{}).first;
  return it->second;
}

std::uint64_t DelegationRegistry::next_sequence(std::string_view task_id) {
  std::lock_guard lock(mutex_);
  return entry(task_id).next_sequence++;
}

bool DelegationRegistry::is_unacknowledged(std::string_view task_id, std::uint64_t sequence) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(task_id);
  if (it == entries_.end() || !it->second.acknowledged) return true;
  return *it->second.acknowledged < sequence;
}

void DelegationRegistry::release_sequence(std::string_view task_id, std::uint64_t sequence) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(task_id);
  if (it == entries_.end()) return;
  if (it->second.next_sequence == sequence + 1) it->second.next_sequence = sequence;
}

void DelegationRegistry::acknowledge(std::string_view task_id, std::uint64_t sequence) {
  std::lock_guard lock(mutex_);
  Entry& e = entry(task_id);
  e.acknowledged = e.acknowledged ? std::max(*e.acknowledged, sequence) : sequence;
  if (sequence >= e.next_sequence) e.next_sequence = sequence + 1;
}

bool DelegationRegistry::mark_started(std::string_view task_id) {
  std::lock_guard lock(mutex_);
  return !std::exchange(entry(task_id).started, true);
}

bool DelegationRegistry::is_finished(std::string_view task_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(task_id);
  return it != entries_.end() && it->second.finished;
}

void DelegationRegistry::mark_finished(std::string_view task_id) {
  std::lock_guard lock(mutex_);
  entry(task_id).finished = true;
}

namespace delegation {

std::expected<std::filesystem::path, ProviderFailure> check_workspace_grant(const WorkspaceCapabilityTable& workspaces,
                                                                           std::string_view capability_id,
                                                                           std::string_view user_id,
                                                                           std::string_view device_id) {
  auto capability = workspaces.get(capability_id);
  if (!capability || capability->user_id != user_id || capability->device_id != device_id) {
    return std::unexpected(
        ProviderFailure(ProviderErrorCode::workspace_access_denied, "this workspace is not available on this device"));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(capability->folder, ec)) {
    return std::unexpected(
        ProviderFailure(ProviderErrorCode::workspace_access_denied, "the granted workspace folder no longer exists"));
  }
  return std::move(capability->folder);
}

std::expected<AdmittedTask, ProviderFailure> admit(const records::TaskStart& task, const ProviderConnection& connection,
                                                   const WorkspaceCapabilityTable& workspaces, std::string_view user_id,
                                                   std::string_view device_id,
                                                   std::chrono::system_clock::time_point now) {
  if (task.protocol_version > kSupportedTaskProtocol) {
    return std::unexpected(ProviderFailure(ProviderErrorCode::protocol_mismatch,
                                   fmt::format("task uses personal-runtime protocol v{}, this device speaks v{}",
                                               task.protocol_version, kSupportedTaskProtocol)));
  }
  if (task.device_id != device_id) {
    return std::unexpected(ProviderFailure(ProviderErrorCode::workspace_offline, "this task was delegated to a different device"));
  }
  if (connection.id != task.provider_connection_id || connection.user_id != user_id ||
      connection.device_id != device_id) {
    return std::unexpected(
        ProviderFailure(ProviderErrorCode::session_not_found, "the personal connection for this task does not exist here"));
  }
  if (connection.status != ConnectionStatus::connected) {
    return std::unexpected(not_connected_failure(connection.provider));
  }
  if (task.deadline && base::text::to_time_point(*task.deadline) <= now) {
    return std::unexpected(
        ProviderFailure(ProviderErrorCode::turn_cancelled, "the task deadline had already passed when it arrived"));
  }
  auto workspace = check_workspace_grant(workspaces, task.local_workspace_capability_id, user_id, device_id);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  const auto* text = std::get_if<records::TaskContent::Text>(&task.content.value);
  if (!text) {
    return std::unexpected(ProviderFailure(ProviderErrorCode::unsupported_capability,
                                   "prompt references is not supported by this provider runtime"));
  }
  if (base::text::trim(text->text).empty()) {
    return std::unexpected(ProviderFailure(ProviderErrorCode::unknown_provider_error, "the delegated task has no prompt"));
  }
  return AdmittedTask{
      .task_id = task.task_id,
      .agent_id = task.agent_id,
      .workspace = std::move(*workspace),
      .prompt = text->text,
      .allowed_tool_capabilities = task.allowed_tool_capabilities,
      .resume_provider_session_id = task.resume_provider_session_id,
      .connection_id = connection.id,
      .deadline = task.deadline,
      .task_class = task.task_class,
      .provider = connection.provider,
  };
}

json::Value task_audit_detail(const records::TaskStart& task, const std::filesystem::path& workspace) {
  json::Array capabilities(task.allowed_tool_capabilities.begin(), task.allowed_tool_capabilities.end());
  return json::Value(json::Object{
      {"protocol_version", json::Value(static_cast<std::uint64_t>(task.protocol_version))},
      {"task_id", json::Value(task.task_id)},
      {"agent_id", json::Value(task.agent_id)},
      {"provider_connection_id", json::Value(task.provider_connection_id.to_string())},
      {"device_id", json::Value(task.device_id)},
      {"task_class", json::Value(std::string(name(task.task_class)))},
      {"policy_snapshot_hash", json::Value(task.policy_snapshot_hash)},
      {"workspace", json::Value(workspace.string())},
      {"allowed_tool_capabilities", json::Value(std::move(capabilities))},
  });
}

}  // namespace delegation

}  // namespace edge::personal_runtimes
