#include "platform/sockets.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace platform::sockets {
namespace {

constexpr std::string_view sid_prefix = "S-1-22-1-";

// Texts shown when a socket folder or name is refused.
namespace text {
constexpr const char* create_failed = "cannot create socket folder {}: {}";
constexpr const char* open_failed = "cannot open socket folder {}: {}";
constexpr const char* not_a_folder = "socket folder {} is not a real folder";
constexpr const char* wrong_owner = "socket folder {} belongs to uid {}, not to this user (uid {})";
constexpr const char* wrong_mode = "socket folder {} has mode {:04o}; it must be 0700";
constexpr const char* bad_pipe_name = "not a valid pipe name: {}";
constexpr const char* path_too_long = "socket path {} is longer than {} bytes";
constexpr const char* peer_failed = "cannot read the peer's credentials: {}";
}  // namespace text

}  // namespace

std::expected<std::filesystem::path, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  bool created = ::mkdir(dir.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) {
    return std::unexpected(fmt::format(text::create_failed, dir.string(), std::strerror(errno)));
  }
  // Check the folder through a descriptor opened without following a final symbolic link, so that what is
  // checked is what was opened.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return std::unexpected(fmt::format(text::not_a_folder, dir.string()));
    }
    return std::unexpected(fmt::format(text::open_failed, dir.string(), std::strerror(errno)));
  }
  struct stat st {};
  int rc = ::fstat(fd, &st);
  // A folder made just now may have lost bits to the umask; it is ours, so give it its intended mode.
  if (rc == 0 && created && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700) {
    rc = ::fchmod(fd, 0700);
    if (rc == 0) {
      rc = ::fstat(fd, &st);
    }
  }
  int saved = errno;
  ::close(fd);
  if (rc != 0) {
    return std::unexpected(fmt::format(text::open_failed, dir.string(), std::strerror(saved)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format(text::not_a_folder, dir.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format(text::wrong_owner, dir.string(), st.st_uid, ::geteuid()));
  }
  if ((st.st_mode & 07777) != 0700) {
    return std::unexpected(fmt::format(text::wrong_mode, dir.string(), st.st_mode & 07777));
  }
  return dir;
}

std::expected<std::filesystem::path, std::string> runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg != '\0') {
    return ensure_private_dir(std::filesystem::path(xdg) / "velmor");
  }
  return ensure_private_dir(fmt::format("/tmp/velmor-{}", ::geteuid()));
}

std::expected<std::filesystem::path, std::string> socket_path_in(const std::filesystem::path& dir,
                                                                 std::string_view pipe_name) {
  if (!pipe_name.starts_with(pipe_prefix)) {
    return std::unexpected(fmt::format(text::bad_pipe_name, pipe_name));
  }
  std::string_view name = pipe_name.substr(pipe_prefix.size());
  bool only_dots = name.find_first_not_of('.') == std::string_view::npos;
  if (name.empty() || only_dots || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::unexpected(fmt::format(text::bad_pipe_name, pipe_name));
  }
  std::filesystem::path path = dir / std::string(name);
  constexpr std::size_t limit = sizeof(sockaddr_un::sun_path) - 1;
  if (path.native().size() > limit) {
    return std::unexpected(fmt::format(text::path_too_long, path.string(), limit));
  }
  return path;
}

std::expected<std::filesystem::path, std::string> socket_path(std::string_view pipe_name) {
  auto dir = runtime_dir();
  if (!dir) {
    return std::unexpected(std::move(dir.error()));
  }
  return socket_path_in(*dir, pipe_name);
}

std::expected<std::string, std::string> abstract_address(std::string_view pipe_name) {
  // The same name rules as for a socket file; the folder plays no part here.
  auto checked = socket_path_in("/", pipe_name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  std::string address(1, '\0');
  address += pipe_name.substr(pipe_prefix.size());
  if (address.size() > sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(fmt::format(text::path_too_long, pipe_name, sizeof(sockaddr_un::sun_path)));
  }
  return address;
}

std::string sid_for_uid(uid_t uid) { return fmt::format("{}{}", sid_prefix, uid); }

std::string current_user_sid() { return sid_for_uid(::geteuid()); }

std::optional<uid_t> uid_from_sid(std::string_view sid) {
  if (!sid.starts_with(sid_prefix)) {
    return std::nullopt;
  }
  std::string_view digits = sid.substr(sid_prefix.size());
  // One spelling per uid: no sign, no leading zeros.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0') || digits.front() < '0' ||
      digits.front() > '9') {
    return std::nullopt;
  }
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  if (ec != std::errc() || end != digits.data() + digits.size() || uid == static_cast<uid_t>(-1)) {
    return std::nullopt;
  }
  return uid;
}

std::expected<uid_t, std::string> peer_uid(int socket_fd) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(fmt::format(text::peer_failed, std::strerror(errno)));
  }
  return cred.uid;
}

}  // namespace platform::sockets
