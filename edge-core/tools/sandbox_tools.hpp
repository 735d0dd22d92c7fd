#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/json/value.hpp"
#include "edge-core/tools/tool.hpp"

namespace edge::tools {
class SandboxRunner;
}

namespace edge::tools::sandbox_tools {

// The outcome of one sandboxed run, returned to the model as the tool's result.
struct SandboxExecResult {
  std::uint32_t exit_code = 0;  // as the system reports it: a negative status shows as its unsigned value
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
  bool output_truncated = false;
  bool appcontainer = true;
  std::uint32_t network_capabilities = 0;

  // `exit_code`, `stdout`, `stderr`, `timed_out`, `output_truncated`, `appcontainer`, `network_capabilities`,
  // printed in key order.
  base::json::Value to_value() const;
};

// The SHA-256 of a program file as 64 lowercase hexadecimal digits, or "read executable failed: {}" with the
// system's text for the read error.
std::expected<std::string, std::string> executable_sha256(const std::filesystem::path& path);

inline constexpr std::size_t kMaxArguments = 128;
inline constexpr std::size_t kMaxArgumentBytes = 65536;

// "sandbox_exec": runs one program that a sandbox grant of the run names, with an argument vector that no shell
// sees, through the registry's runner. Between the policy check and the launch it checks the grant twice and
// hashes the file twice; the runner then runs only a copy with that digest. Every run whose result comes back
// is audited (digests only, never argument text) before the result is released.
class SandboxExecTool final : public Tool {
 public:
  explicit SandboxExecTool(std::shared_ptr<const SandboxRunner> runner);

  llm::ToolDefinition definition() const override;
  base::rt::Task<ToolResult> call(const ToolContext& context, base::json::Value arguments) const override;

 private:
  std::shared_ptr<const SandboxRunner> runner_;
};

}  // namespace edge::tools::sandbox_tools
