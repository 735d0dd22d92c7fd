#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace platform {

std::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    std::error_code ec(errno, std::system_category());
    ::close(fd);
    return std::unexpected(ec);
  }
  return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the only descriptor of the open file releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform

namespace platform {
namespace {

std::optional<pid_t> read_pid(int fd) {
  char buffer[32] = {};
  const auto n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(buffer, buffer + n, pid);
  if (ec != std::errc() || pid <= 0 || (end != buffer + n && *end != '\n')) return std::nullopt;
  return pid;
}

}  // namespace

std::expected<FolderLock, FolderLock::Error> FolderLock::try_acquire(const std::filesystem::path& folder) {
  const auto path = folder / file_name;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(Error{std::nullopt, std::error_code(errno, std::system_category())});
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(Error{std::nullopt, std::error_code(errno, std::system_category())});
    // The holder writes its pid right after it has the lock; give it a moment to do so.
    std::optional<pid_t> holder;
    for (int i = 0; i < 20 && !(holder = read_pid(fd)); ++i) ::usleep(5000);
    return std::unexpected(Error{holder.value_or(0), {}});
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Only read to name the holder in a refusal: a pid that cannot be written leaves the lock just as good.
  if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, pid.data(), pid.size(), 0);
  return FolderLock(std::move(lock));
}

}  // namespace platform
