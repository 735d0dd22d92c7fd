// The runner of sandboxed programs, behind an interface so that the tool set can be built with any back end.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/rt/task.hpp"
#include "platform/process.hpp"
#include "edge-core/tools/sandbox_tools.hpp"

namespace edge::tools {

class SandboxRunner {
 public:
  virtual ~SandboxRunner() = default;

  // Runs a copy of the granted program with the argument vector (never through a shell) within the limits.
  // The copy is made from `program_file`, the program as the caller opened and checked it, and must have the
  // digest `pinned_sha256` (lowercase hex) that the caller took; a copy that differs is refused. The task
  // suspends while the program runs and ends once everything is cleaned up.
  virtual base::rt::Task<std::expected<sandbox_tools::SandboxExecResult, std::string>> run(
      std::filesystem::path executable, std::shared_ptr<const platform::process::Fd> program_file,
      std::vector<std::string> arguments, std::uint32_t max_runtime_secs, std::uint32_t memory_limit_mb,
      std::string pinned_sha256) const = 0;
};

// This node's runner: platform::sandbox, with the run folders below the node's data folder and the program
// given only the allowlisted variables of this process's environment. Holds no state between runs.
class LinuxSandboxRunner final : public SandboxRunner {
 public:
  // An empty folder stands for the node's data folder as discovered at each run.
  explicit LinuxSandboxRunner(std::filesystem::path data_dir = {});

  base::rt::Task<std::expected<sandbox_tools::SandboxExecResult, std::string>> run(
      std::filesystem::path executable, std::shared_ptr<const platform::process::Fd> program_file,
      std::vector<std::string> arguments, std::uint32_t max_runtime_secs, std::uint32_t memory_limit_mb,
      std::string pinned_sha256) const override;

 private:
  std::filesystem::path data_dir_;
};

}  // namespace edge::tools
