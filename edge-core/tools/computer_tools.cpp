#include "edge-core/tools/computer_tools.hpp"

namespace edge::tools::computer_tools {

namespace {
constexpr std::string_view action_required = "action is required";
}  // namespace

std::expected<std::string, std::string> require_action(const base::json::Value* action) {
  if (action == nullptr || !action->is_string()) return std::unexpected(std::string(action_required));
  return action->as_string();
}

std::optional<double> number_arg(const base::json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->number_as_double();
}

}  // namespace edge::tools::computer_tools
