#include "edge-core/tools/sandbox_tools.hpp"

#include "base/crypto/digest.hpp"
#include "base/fs/files.hpp"

namespace edge::tools::sandbox_tools {

namespace {
constexpr std::string_view read_failed = "read executable failed: ";
}  // namespace

std::expected<std::string, std::string> executable_sha256(const std::filesystem::path& path) {
  auto bytes = base::fs::read_file(path);
  if (!bytes) return std::unexpected(std::string(read_failed).append(bytes.error().system_text()));
  return base::crypto::sha256_hex(*bytes);
}

}  // namespace edge::tools::sandbox_tools
