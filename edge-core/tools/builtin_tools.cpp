/*
 * Builds the registry of built-in tools. The create path picks the system desktop backend and the
 * Linux sandbox runner and passes them to fill, which assembles the same set over whatever pair it
 * is given. One state object is shared between the tools that take it and the registry, so what is
 * recorded through the registry shows in those tools.
 */
#include "edge-core/tools/builtin_tools.hpp"

#include "edge-core/computer/desktop_backend.hpp"
#include "edge-core/tools/native_computer_tool.hpp"
#include "edge-core/tools/window_tools.hpp"
#include "edge-core/tools/fs_tools.hpp"
#include "edge-core/tools/registry.hpp"
#include "edge-core/tools/sandbox_runner.hpp"
#include "edge-core/tools/sandbox_tools.hpp"

namespace edge::tools {

ToolRegistry ToolRegistry::create(std::filesystem::path sandbox_data_dir) {
  return fill(computer::system_backend(), std::make_shared<LinuxSandboxRunner>(std::move(sandbox_data_dir)));
}

ToolRegistry ToolRegistry::fill(std::shared_ptr<computer::ComputerBackend> backend,
                                std::shared_ptr<SandboxRunner> runner) {
  namespace ct = computer_tools;
  auto state = std::make_shared<ComputerToolState>();
  // The computer tools in this list must keep step with the order of kComputerToolNames.
  std::vector<std::shared_ptr<const Tool>> tools{
      std::make_shared<fs_tools::FsListTool>(),
      std::make_shared<fs_tools::FsReadTool>(),
      std::make_shared<fs_tools::FsWriteTool>(),
      std::make_shared<ct::ComputerWindowsTool>(backend),
      std::make_shared<ct::ComputerActivateWindowTool>(backend, state),
      std::make_shared<ct::ComputerCaptureWindowTool>(backend, state),
      std::make_shared<ct::AccessibilityTreeTool>(backend),
      std::make_shared<ct::InvokeControlTool>(backend, state),
      std::make_shared<ct::ClickControlTool>(backend, state),
      std::make_shared<ct::TypeTextTool>(backend, state),
      std::make_shared<ct::ComputerTool>(backend, state),
  };
  tools.push_back(std::make_shared<sandbox_tools::SandboxExecTool>(std::move(runner)));
  // The state is moved last, after the tools have taken their own shared copies; moving it earlier
  // would hand them a null pointer.
  return ToolRegistry(std::move(tools), std::move(state));
}

}  // namespace edge::tools
