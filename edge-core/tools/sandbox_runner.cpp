#include "edge-core/tools/sandbox_runner.hpp"

namespace edge::tools {

std::expected<sandbox_tools::SandboxExecResult, std::string> UnavailableSandboxRunner::run(
    const std::filesystem::path&, std::span<const std::string>, std::uint32_t, std::uint32_t) const {
  return std::unexpected(std::string(kSandboxUnavailable));
}

}  // namespace edge::tools
