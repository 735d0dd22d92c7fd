// The "computer" tool: the provider's native, screenshot-driven action set against one granted window. It
// captures the window, lets the model point at places in the picture it was shown, maps those points back to
// the screen through the remembered capture, and clicks, moves, drags, scrolls, types, presses keys, waits or
// zooms into the last picture. Everything that outlives a call (the active window, the last capture, the stop
// flag) lives in the shared ComputerToolState, so a window captured or activated by the window tools, or in an
// earlier run, is this tool's default target too.
#pragma once

#include <memory>
#include <string_view>

#include "edge-core/computer/backend.hpp"
#include "edge-core/tools/computer_control.hpp"
#include "edge-core/tools/tool.hpp"

namespace edge::tools::computer_tools {

// The native part's display size while nothing has been captured yet.
inline constexpr std::uint32_t kDefaultDisplayWidth = 1280;
inline constexpr std::uint32_t kDefaultDisplayHeight = 720;
inline constexpr std::string_view kComputerToolType = "computer_20251124";

class ComputerTool final : public Tool {
 public:
  ComputerTool(std::shared_ptr<computer::ComputerBackend> backend, std::shared_ptr<ComputerToolState> state)
      : backend_(std::move(backend)), state_(std::move(state)) {}

  // Sized to the last capture at the moment it is asked for.
  llm::ToolDefinition definition() const override;
  base::rt::Task<ToolResult> call(const ToolContext& context, base::json::Value arguments) const override;

 private:
  std::shared_ptr<computer::ComputerBackend> backend_;
  std::shared_ptr<ComputerToolState> state_;
};

}  // namespace edge::tools::computer_tools
