// The runner of sandboxed programs, behind an interface so that the tool set can be built with any back end.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "edge-core/tools/sandbox_tools.hpp"

namespace edge::tools {

class SandboxRunner {
 public:
  virtual ~SandboxRunner() = default;

  // Runs the granted program with the argument vector (never through a shell) within the limits. Blocks the
  // calling thread for the whole run, so callers run it as blocking work.
  virtual std::expected<sandbox_tools::SandboxExecResult, std::string> run(
      const std::filesystem::path& executable, std::span<const std::string> arguments,
      std::uint32_t max_runtime_secs, std::uint32_t memory_limit_mb) const = 0;
};

// The runner of a node that has no sandbox: every run fails with kSandboxUnavailable.
class UnavailableSandboxRunner final : public SandboxRunner {
 public:
  std::expected<sandbox_tools::SandboxExecResult, std::string> run(const std::filesystem::path& executable,
                                                                   std::span<const std::string> arguments,
                                                                   std::uint32_t max_runtime_secs,
                                                                   std::uint32_t memory_limit_mb) const override;
};

inline constexpr std::string_view kSandboxUnavailable = "the sandbox is not available on this node yet";

}  // namespace edge::tools
