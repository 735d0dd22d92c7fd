#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/json/value.hpp"

namespace edge::tools::computer_tools {

// The computer tool's `action` argument (nullptr when the call has none). Only a JSON string counts; anything
// else gives "action is required".
std::expected<std::string, std::string> require_action(const base::json::Value* action);

// An optional numeric argument as a double: integers are converted, and an absent value or one of any other
// JSON type (a number written as a string included) gives none.
std::optional<double> number_arg(const base::json::Value* value);

}  // namespace edge::tools::computer_tools
