#include "platform/host.hpp"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace platform::host {

std::optional<std::string> host_name() {
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  if (gethostname(buffer.data(), buffer.size()) != 0) return std::nullopt;
  buffer.back() = '\0';  // a truncated name need not be terminated
  std::string name(buffer.data(), std::strlen(buffer.data()));
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace platform::host
