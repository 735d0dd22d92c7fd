// The ordered set of tools that a run offers the model, with the one computer control that its computer tools
// share. The process holds one registry of the built-in tools; each run derives its own from it (adding
// run-specific tools, removing the computer tools when the agent has not enabled computer use). A registry is
// never changed once made, and derived registries share the same tool objects and control.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edge-core/tools/computer_control.hpp"
#include "edge-core/llm/definition.hpp"
#include "edge-core/tools/sandbox_runner.hpp"
#include "edge-core/tools/tool.hpp"

namespace edge::computer {
class ComputerBackend;
}

namespace edge::tools {

class ToolRegistry {
 public:
  ToolRegistry(std::vector<std::shared_ptr<const Tool>> tools, std::shared_ptr<ComputerControl> control);

  // The twelve built-in tools with this node's computer backend and sandbox runner, whose run folders go below
  // `sandbox_data_dir` (the node's data folder; empty: the folder that EdgePaths::discover finds at each run).
  static ToolRegistry create(std::filesystem::path sandbox_data_dir = {});
  // The twelve built-in tools, in their fixed order, sharing `backend`, `runner` and a new control (not
  // stopped, no target): the seam for other back ends.
  static ToolRegistry fill(std::shared_ptr<computer::ComputerBackend> backend, std::shared_ptr<SandboxRunner> runner);

  const std::vector<std::shared_ptr<const Tool>>& tools() const { return tools_; }
  // The control of this registry's computer tools; the desktop keeps a reference to stop and resume them.
  const std::shared_ptr<ComputerControl>& computer_control() const { return control_; }

  // One definition per tool, in registry order, asked of each tool now.
  std::vector<llm::ToolDefinition> definitions() const;
  // The first tool whose current definition has exactly this name; null when none has.
  std::shared_ptr<const Tool> find(std::string_view name) const;

  // This registry's tools followed by `extra`, with the same control. This registry is unchanged.
  ToolRegistry with_extra_tools(std::vector<std::shared_ptr<const Tool>> extra) const;

 private:
  std::vector<std::shared_ptr<const Tool>> tools_;
  std::shared_ptr<ComputerControl> control_;
};

// Whether a tool name belongs to computer use: "computer" itself or any name that begins with "computer_".
bool is_computer_tool(std::string_view name);

}  // namespace edge::tools

namespace edge::agent {

// Whether an agent's `tools_enabled` enables computer use: it holds the exact entry "computer_use" (no other
// entry changes the offered tools).
bool computer_use_enabled(std::span<const std::string> tools_enabled);

// The registry a run offers: with computer use enabled every tool, otherwise every tool but the computer tools,
// in the same order and with the same control.
tools::ToolRegistry filter_computer_tools(const tools::ToolRegistry& registry, bool computer_use_enabled);

}  // namespace edge::agent
