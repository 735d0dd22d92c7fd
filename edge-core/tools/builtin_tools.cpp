#include "edge-core/tools/builtin_tools.hpp"

#include "edge-core/computer/desktop_backend.hpp"
#include "edge-core/tools/fs_tools.hpp"
#include "edge-core/tools/registry.hpp"
#include "edge-core/tools/sandbox_runner.hpp"
#include "edge-core/tools/sandbox_tools.hpp"

namespace edge::tools {

namespace json = base::json;

namespace {

constexpr std::uint32_t kDefaultDisplayWidth = 1280;
constexpr std::uint32_t kDefaultDisplayHeight = 720;

json::Value no_arguments() { return json::Object{{"properties", json::Object{}}, {"type", "object"}}; }

}  // namespace

UnavailableComputerTool::UnavailableComputerTool(std::string name, std::shared_ptr<computer::ComputerBackend> backend,
                                                 std::shared_ptr<ComputerControl> control)
    : name_(std::move(name)), backend_(std::move(backend)), control_(std::move(control)) {}

ToolDefinition UnavailableComputerTool::definition() const {
  ToolDefinition d{name_, std::string(kComputerUseUnavailable) + ".", std::nullopt, no_arguments()};
  if (name_ == "computer") {
    const auto target = control_ ? control_->current_target() : std::nullopt;
    d.native = NativeToolSpec{"computer_20251124", target ? target->width : kDefaultDisplayWidth,
                              target ? target->height : kDefaultDisplayHeight, true};
  }
  return d;
}

base::rt::Task<ToolResult> UnavailableComputerTool::call(const ToolContext&, json::Value) const {
  co_return std::unexpected(std::string(kComputerUseUnavailable));
}

ToolRegistry ToolRegistry::create(std::filesystem::path sandbox_data_dir) {
  return fill(computer::system_backend(), std::make_shared<LinuxSandboxRunner>(std::move(sandbox_data_dir)));
}

ToolRegistry ToolRegistry::fill(std::shared_ptr<computer::ComputerBackend> backend,
                                std::shared_ptr<SandboxRunner> runner) {
  auto control = std::make_shared<ComputerControl>();
  std::vector<std::shared_ptr<const Tool>> tools{
      std::make_shared<fs_tools::FsListTool>(),
      std::make_shared<fs_tools::FsReadTool>(),
      std::make_shared<fs_tools::FsWriteTool>(),
  };
  for (auto name : kComputerToolNames) {
    tools.push_back(std::make_shared<UnavailableComputerTool>(std::string(name), backend, control));
  }
  tools.push_back(std::make_shared<sandbox_tools::SandboxExecTool>(std::move(runner)));
  return ToolRegistry(std::move(tools), std::move(control));
}

}  // namespace edge::tools
