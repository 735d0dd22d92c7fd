#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "base/rt/task.hpp"
#include "edge-core/tools/tool.hpp"

namespace edge::tools::computer_tools {

// The computer tool's `action` argument (nullptr when the call has none). Only a JSON string counts; anything
// else gives "action is required".
std::expected<std::string, std::string> require_action(const base::json::Value* action);

// An optional numeric argument as a double: integers are converted, and an absent value or one of any other
// JSON type (a number written as a string included) gives none.
std::optional<double> number_arg(const base::json::Value* value);

// Records a failed or refused action (detail {"error": error}) and gives the text the call fails with: `error`
// when the record was written, the audit's error text otherwise.
base::rt::Task<std::string> record_outcome(const ToolContext& context, std::string action, std::string target,
                                           std::string outcome, std::string error);

}  // namespace edge::tools::computer_tools
