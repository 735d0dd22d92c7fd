// Whether this device may take a task that the platform delegated to one of the user's personal runtimes, and
// the per-task record of its report numbers and of whether it was started or finished here.
//
// Admission tests the protocol version, the target device, the personal connection, the deadline, the workspace
// grant and the prompt, in that order; the first failed check refuses the task. None of the refusals is
// retryable.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/text/time.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/personal_runtimes/store.hpp"
#include "edge-core/records/task_start.hpp"

namespace edge::personal_runtimes {

// The personal-runtime protocol this device speaks; a task of a higher version is refused.
inline constexpr std::uint32_t kSupportedTaskProtocol = 1;

// A task that passed admission.
struct AdmittedTask {
  std::string task_id;
  std::string agent_id;
  std::filesystem::path workspace;  // an existing directory
  std::string prompt;               // untrimmed
  std::vector<std::string> allowed_tool_capabilities;
  std::optional<std::string> resume_provider_session_id;
  base::text::Uuid connection_id;
  std::optional<base::text::Timestamp> deadline;
  records::TaskClass task_class = records::TaskClass::coding;
  PersonalProvider provider = PersonalProvider::codex;
};

// One local workspace capability: whose it is, which device it belongs to, the folder it grants.
struct WorkspaceCapability {
  std::string user_id;
  std::string device_id;
  std::filesystem::path folder;
};

// The workspace capabilities of this device, by capability id. Shared by every intake; the lock is held only
// to copy or replace an entry.
class WorkspaceCapabilityTable {
 public:
  void insert(std::string capability_id, WorkspaceCapability capability);
  std::optional<WorkspaceCapability> get(std::string_view capability_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, WorkspaceCapability, std::less<>> entries_;
};

// Per task id, for the life of the process: the report numbers handed out and acknowledged, and whether the
// task was started or finished here. Every operation is one short, indivisible update, so concurrent senders
// of one task never get the same number.
class DelegationRegistry {
 public:
  // The number to use, then one more for the next caller.
  std::uint64_t next_sequence(std::string_view task_id);
  // Whether the platform has not yet accepted `sequence` (nothing accepted counts as not).
  bool is_unacknowledged(std::string_view task_id, std::uint64_t sequence) const;
  // Takes the number back when it was the last one handed out.
  void release_sequence(std::string_view task_id, std::uint64_t sequence);
  // The platform accepted `sequence`: later numbers come after it.
  void acknowledge(std::string_view task_id, std::uint64_t sequence);
  // True only for the first caller.
  bool mark_started(std::string_view task_id);
  bool is_finished(std::string_view task_id) const;
  void mark_finished(std::string_view task_id);

 private:
  struct Entry {
    std::optional<std::uint64_t> acknowledged;
    std::uint64_t next_sequence = 0;
    bool started = false;
    bool finished = false;
  };
  Entry& entry(std::string_view task_id);

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

namespace delegation {

// The granted folder of the capability, when it is this user's on this device and still a directory:
// workspace_access_denied "this workspace is not available on this device" or "the granted workspace folder no
// longer exists" otherwise.
std::expected<std::filesystem::path, ProviderFailure> check_workspace_grant(const WorkspaceCapabilityTable& workspaces,
                                                                           std::string_view capability_id,
                                                                           std::string_view user_id,
                                                                           std::string_view device_id);

// `connection` is the one the caller found under the task's provider_connection_id; `now` is the current UTC
// time, against which the deadline is judged (a deadline equal to now has passed).
std::expected<AdmittedTask, ProviderFailure> admit(const records::TaskStart& task, const ProviderConnection& connection,
                                                   const WorkspaceCapabilityTable& workspaces, std::string_view user_id,
                                                   std::string_view device_id,
                                                   std::chrono::system_clock::time_point now);

// The detail of the accepted task's audit record.
base::json::Value task_audit_detail(const records::TaskStart& task, const std::filesystem::path& workspace);

}  // namespace delegation

}  // namespace edge::personal_runtimes
