// The cloud tools of one personal model-run turn: the tools the platform offers the turn, which the runtime
// reaches through the cloud-tool MCP bridge and whose calls go back to the platform.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/rt/task.hpp"
#include "edge-core/personal_runtimes/cloud_tool_definition.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/run_records/messages.hpp"

namespace edge::bridges {

using personal_runtimes::CloudToolDefinition;

// A call of a tool the turn was not given, refused by the turn's tools and by their bridge alike.
inline constexpr std::string_view kToolNotAvailableToTurn = "{} is not available to this model turn";

struct CloudToolCall {
  std::string call_id;
  std::string name;
  base::json::Value arguments;
};

struct CloudToolResult {
  std::string content;
  std::vector<run_records::RuntimeToolImage> images;
  bool success = true;
};

// Shared by the turn and its bridge; calls may come from any task.
class CloudToolExecutor {
 public:
  virtual ~CloudToolExecutor() = default;
  // The turn's tools, in the turn's order.
  virtual std::vector<CloudToolDefinition> definitions() const = 0;
  virtual base::rt::Task<std::expected<CloudToolResult, personal_runtimes::ProviderFailure>> call(
      CloudToolCall call) = 0;
};

}  // namespace edge::bridges
