/*
 * Asks the system for the host name and the user's home folder, and turns a failed or empty answer
 * into nullopt, so that a returned value is never empty.
 */
#include "platform/host.hpp"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform::host {

std::optional<std::string> host_name() {
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  if (gethostname(buffer.data(), buffer.size()) != 0) return std::nullopt;
  buffer.back() = '\0';  // a truncated name need not be terminated
  std::string name(buffer.data(), std::strlen(buffer.data()));
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::filesystem::path> profile_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit; 16384 is then only a start, doubled while ERANGE
  // reports it too small.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves `found` null.
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace platform::host
