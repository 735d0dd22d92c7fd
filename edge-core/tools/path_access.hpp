#pragma once

#include <cstdint>
#include <string_view>

namespace edge::tools {

// The access that a path check asks about. Its display fills the denial reason "no_grant:{}".
enum class PathAccess : std::uint8_t { read, write };

constexpr std::string_view display(PathAccess access) { return access == PathAccess::read ? "read" : "write"; }

}  // namespace edge::tools
