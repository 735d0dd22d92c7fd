#pragma once

// An advisory lock on a lock file, shared by every process of this user that works on the same files (the desktop
// and the installed runtime service). The lock is exclusive between processes and between threads of one process:
// each holder opens the lock file itself.

#include <expected>
#include <filesystem>
#include <system_error>

namespace platform {

class FileLock {
 public:
  // Creates the lock file (owner-only) if needed and waits until the lock is ours.
  static std::expected<FileLock, std::error_code> acquire(const std::filesystem::path& lock_file);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
