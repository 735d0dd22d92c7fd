#include "platform/ui/invoke.hpp"

#include "platform/ui/backend.hpp"
#include "platform/ui/deep_links.hpp"

#include <fmt/format.h>

namespace platform::ui {

PermissionChecker permission_checker(std::shared_ptr<const ResolvedPermissions> permissions) {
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

std::vector<std::string> links_in(const std::vector<std::string>& args, std::string_view scheme) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Schemes are case-insensitive; the link keeps the text it was given.
    if (arg.size() > scheme.size() && arg[scheme.size()] == ':') {
      bool same = true;
      for (std::size_t k = 0; k < scheme.size() && same; ++k)
        same = (arg[k] | 0x20) == (scheme[k] | 0x20);
      if (same) links.emplace_back(arg);
    }
  }
  return links;
}

}  // namespace platform::ui
