/*
 * Holds a run's tools in a fixed order and derives further registries from it by copying shared
 * pointers, so the tool objects and the control are shared while the source registry stays as it
 * was. No index of names is kept: lookup and filtering ask each tool they visit for its current
 * definition, and the first match in order wins.
 */
#include "edge-core/tools/registry.hpp"

#include <algorithm>
#include <cassert>

namespace edge::tools {

ToolRegistry::ToolRegistry(std::vector<std::shared_ptr<const Tool>> tools, std::shared_ptr<ComputerControl> control)
    : tools_(std::move(tools)), control_(std::move(control)) {
  assert(control_ != nullptr);
}

std::vector<llm::ToolDefinition> ToolRegistry::definitions() const {
  std::vector<llm::ToolDefinition> out;
  out.reserve(tools_.size());
  for (const auto& tool : tools_) out.push_back(tool->definition());
  return out;
}

std::shared_ptr<const Tool> ToolRegistry::find(std::string_view name) const {
  for (const auto& tool : tools_) {
    if (tool->definition().name == name) return tool;
  }
  return nullptr;
}

ToolRegistry ToolRegistry::with_extra_tools(std::vector<std::shared_ptr<const Tool>> extra) const {
  auto tools = tools_;
  // `extra` is this function's own by-value copy, so its pointers can be moved out without
  // touching the caller's vector.
  tools.insert(tools.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  return ToolRegistry(std::move(tools), control_);
}

// The underscore decides: "computer_" matches, "computerized" does not.
bool is_computer_tool(std::string_view name) { return name == "computer" || name.starts_with("computer_"); }

}  // namespace edge::tools

namespace edge::agent {

bool computer_use_enabled(std::span<const std::string> tools_enabled) {
  return std::ranges::find(tools_enabled, "computer_use") != tools_enabled.end();
}

tools::ToolRegistry filter_computer_tools(const tools::ToolRegistry& registry, bool computer_use_enabled) {
  std::vector<std::shared_ptr<const tools::Tool>> kept;
  kept.reserve(registry.tools().size());
  for (const auto& tool : registry.tools()) {
    if (computer_use_enabled || !tools::is_computer_tool(tool->definition().name)) kept.push_back(tool);
  }
  return tools::ToolRegistry(std::move(kept), registry.computer_control());
}

}  // namespace edge::agent
