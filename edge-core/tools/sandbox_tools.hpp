#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/json/value.hpp"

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

}  // namespace edge::tools::sandbox_tools
