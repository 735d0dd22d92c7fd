#include "edge-core/tools/sandbox_tools.hpp"

#include "base/crypto/digest.hpp"
#include "base/fs/files.hpp"
#include "edge-core/to_value.hpp"

namespace edge::tools::sandbox_tools {

namespace {
constexpr std::string_view read_failed = "read executable failed: ";
}  // namespace

std::expected<std::string, std::string> executable_sha256(const std::filesystem::path& path) {
  auto bytes = base::fs::read_file(path);
  if (!bytes) return std::unexpected(std::string(read_failed).append(bytes.error().system_text()));
  return base::crypto::sha256_hex(*bytes);
}

base::json::Value SandboxExecResult::to_value() const {
  base::json::Object o;
  edge::to_value::field_u32(o, "exit_code", exit_code);
  edge::to_value::field_string(o, "stdout", stdout_text);
  edge::to_value::field_string(o, "stderr", stderr_text);
  edge::to_value::field_bool(o, "timed_out", timed_out);
  edge::to_value::field_bool(o, "output_truncated", output_truncated);
  edge::to_value::field_bool(o, "appcontainer", appcontainer);
  edge::to_value::field_u32(o, "network_capabilities", network_capabilities);
  return o;
}

}  // namespace edge::tools::sandbox_tools
