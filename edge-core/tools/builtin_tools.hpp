#pragma once
// The computer tools, whose real implementation this node does not have yet. Each keeps its slot in the built-in
// set, with its name, and fails every call with a clear error, so that a model that calls it learns why.

#include <memory>
#include <string>
#include <string_view>

#include "edge-core/tools/computer_control.hpp"
#include "edge-core/tools/tool.hpp"

namespace edge::computer {
class ComputerBackend;
}

namespace edge::tools {

inline constexpr std::string_view kComputerUseUnavailable = "computer use is not available on this node yet";

// The computer tools, in their order in the built-in set.
inline constexpr std::string_view kComputerToolNames[] = {
    "computer_windows",       "computer_activate_window", "computer_capture_window", "computer_accessibility_tree",
    "computer_invoke_control", "computer_click_control",   "computer_type_text",      "computer",
};

// A computer tool that answers every call with kComputerUseUnavailable. It holds the backend and the control as
// the real tool of its slot will. The "computer" tool describes the native form the model expects, sized to the
// control's current target (1280 x 720 while there is none).
class UnavailableComputerTool final : public Tool {
 public:
  UnavailableComputerTool(std::string name, std::shared_ptr<computer::ComputerBackend> backend,
                          std::shared_ptr<ComputerControl> control);

  ToolDefinition definition() const override;
  base::rt::Task<ToolResult> call(const ToolContext& context, base::json::Value arguments) const override;

 private:
  std::string name_;
  std::shared_ptr<computer::ComputerBackend> backend_;
  std::shared_ptr<ComputerControl> control_;
};

}  // namespace edge::tools
