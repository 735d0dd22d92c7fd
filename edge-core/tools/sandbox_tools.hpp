#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace edge::tools::sandbox_tools {

// The SHA-256 of a program file as 64 lowercase hexadecimal digits, or "read executable failed: {}" with the
// system's text for the read error.
std::expected<std::string, std::string> executable_sha256(const std::filesystem::path& path);

}  // namespace edge::tools::sandbox_tools
