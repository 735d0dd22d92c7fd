/*
 * Wraps the permission check as a callable for the bridge and builds the fixed error texts for
 * failed calls and failed starts.
 */
#include "platform/ui/invoke.hpp"

#include "platform/ui/backend.hpp"

#include <fmt/format.h>

namespace platform::ui {

PermissionChecker permission_checker(std::shared_ptr<const ResolvedPermissions> permissions) {
  // The closure shares ownership of the lists, so they live as long as the checker does. The
  // pointer must not be null, since each call dereferences it.
  return [permissions = std::move(permissions)](const InvokeCall& call) { return check_invoke(*permissions, call); };
}

std::string missing_required_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string build_failed(std::string_view reason) {
  return fmt::format("error while building Velmor Desktop: {}", reason);
}

std::string setup_failed(std::string_view error) { return fmt::format("Failed to setup app: {}", error); }

}  // namespace platform::ui
