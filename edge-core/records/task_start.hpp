// The task that the platform delegates to one of the user's personal runtimes on this PC. The edge core only
// reads it, always from an already parsed value; whether it may run is the admission step's decision, the
// reader checks form only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/describe.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/text/time.hpp"
#include "base/text/uuid.hpp"

namespace edge::records {

// Positions are the stored values; written as "coding" and "interactive_agent".
enum class TaskClass : std::uint8_t { coding = 0, interactive_agent = 1 };
std::string_view name(TaskClass task_class);
const base::json::UnitEnum<TaskClass>& json_describe(base::json::Tag<TaskClass>);
// A name, or {"name": null}.
base::json::Result<TaskClass> task_class_from_value(const base::json::Value& value);

// The prompt of a task, tagged by `kind`.
struct TaskContent {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Reference {
    std::string reference;
    friend bool operator==(const Reference&, const Reference&) = default;
  };
  std::variant<Text, Reference> value;
  friend bool operator==(const TaskContent&, const TaskContent&) = default;
};

struct TaskStart {
  std::uint32_t protocol_version = 0;
  std::string task_id;
  std::string agent_id;
  base::text::Uuid provider_connection_id;
  std::string device_id;
  TaskClass task_class = TaskClass::coding;
  TaskContent content;
  std::string local_workspace_capability_id;
  std::vector<std::string> allowed_tool_capabilities;  // order and repeats kept
  std::string policy_snapshot_hash;
  std::optional<base::text::Timestamp> deadline;  // UTC
  std::string cancellation_token;
  std::optional<std::string> resume_provider_session_id;

  // An object read by key or an array read by position; the error's text is the reader's.
  static base::json::Result<TaskStart> from_value(const base::json::Value& value);

  friend bool operator==(const TaskStart&, const TaskStart&) = default;
};

}  // namespace edge::records
