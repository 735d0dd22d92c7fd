// The service records of "node.json": a background service, what fires it, and what its agent may use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/describe.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/records/agent.hpp"

namespace edge::records {

// What computer use may do with a granted application.
enum class ComputerCapability : std::uint8_t {
  observe_windows,
  capture_window,
  observe_accessibility,
  invoke_control,
  pointer_click,
  type_text,
  activate_window,
};

struct FolderGrant {
  std::filesystem::path path;
  bool read = false;
  bool write = false;

  friend bool operator==(const FolderGrant&, const FolderGrant&) = default;
};

struct SandboxGrant {
  std::filesystem::path executable;
  std::uint32_t max_runtime_secs = 0;
  std::uint32_t memory_limit_mb = 0;

  friend bool operator==(const SandboxGrant&, const SandboxGrant&) = default;
};

struct ApplicationGrant {
  std::filesystem::path executable;
  // In the order given; duplicates are kept.
  std::vector<ComputerCapability> capabilities;

  friend bool operator==(const ApplicationGrant&, const ApplicationGrant&) = default;
};

// What an agent may use; every member may be left out.
struct GrantSet {
  std::vector<FolderGrant> folders;
  bool allow_overwrite = false;
  std::vector<std::string> net_allowlist;
  std::vector<ApplicationGrant> applications;
  std::vector<SandboxGrant> sandbox;

  friend bool operator==(const GrantSet&, const GrantSet&) = default;
};

// What fires a service. Written as an object tagged by `type`.
struct TelegramBot {
  std::vector<std::int64_t> allowed_chat_ids;
  friend bool operator==(const TelegramBot&, const TelegramBot&) = default;
};
struct FolderWatch {
  std::filesystem::path path;
  std::optional<std::string> glob;
  std::uint64_t debounce_ms = 750;
  friend bool operator==(const FolderWatch&, const FolderWatch&) = default;
};
struct Schedule {
  std::string cron;
  friend bool operator==(const Schedule&, const Schedule&) = default;
};
struct CloudTasks {
  friend bool operator==(const CloudTasks&, const CloudTasks&) = default;
};
using TriggerSpec = std::variant<TelegramBot, FolderWatch, Schedule, CloudTasks>;

struct ServiceSpec {
  base::text::Uuid id;
  std::string name;
  bool enabled = false;
  TriggerSpec trigger;
  AgentSpec agent;
  GrantSet grants;
  // The task text handed to the agent when the service fires.
  std::string task_template;

  friend bool operator==(const ServiceSpec&, const ServiceSpec&) = default;
};

const base::json::UnitEnum<ComputerCapability>& json_describe(base::json::Tag<ComputerCapability>);
const base::json::Record<FolderGrant>& json_describe(base::json::Tag<FolderGrant>);
const base::json::Record<SandboxGrant>& json_describe(base::json::Tag<SandboxGrant>);
const base::json::Record<ApplicationGrant>& json_describe(base::json::Tag<ApplicationGrant>);
const base::json::Record<GrantSet>& json_describe(base::json::Tag<GrantSet>);
const base::json::Record<TelegramBot>& json_describe(base::json::Tag<TelegramBot>);
const base::json::Record<FolderWatch>& json_describe(base::json::Tag<FolderWatch>);
const base::json::Record<Schedule>& json_describe(base::json::Tag<Schedule>);
const base::json::Tagged<TriggerSpec>& json_describe(base::json::Tag<TriggerSpec>);
const base::json::Record<ServiceSpec>& json_describe(base::json::Tag<ServiceSpec>);

}  // namespace edge::records
