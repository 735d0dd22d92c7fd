/*
 * Checks the arguments of computer tool calls and records their failed or refused actions, handing
 * back plain values or error texts and keeping no state.
 */
#include "edge-core/tools/computer_tools.hpp"

#include "edge-core/tools/tool_audit.hpp"

namespace edge::tools::computer_tools {

namespace {
constexpr std::string_view action_required = "action is required";
}  // namespace

std::expected<std::string, std::string> require_action(const base::json::Value* action) {
  // The null test comes first because the type test dereferences the pointer. An empty string
  // passes.
  if (action == nullptr || !action->is_string()) return std::unexpected(std::string(action_required));
  return action->as_string();
}

std::optional<double> number_arg(const base::json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->number_as_double();
}

base::rt::Task<std::string> record_outcome(const ToolContext& context, std::string action, std::string target,
                                           std::string outcome, std::string error) {
  // `error` is copied here, not moved, because it is still returned after the record is written.
  base::json::Object detail{{"error", base::json::Value(error)}};
  auto recorded = co_await audit_tool_call(context, std::move(action), std::move(target), std::move(outcome),
                                           std::move(detail));
  if (!recorded) co_return std::move(recorded.error());
  co_return error;
}

}  // namespace edge::tools::computer_tools
