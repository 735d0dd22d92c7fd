#pragma once

// An advisory lock on a lock file, shared by every process of this user that works on the same files (the desktop
// and the installed runtime service). The lock is exclusive between processes and between threads of one process:
// each holder opens the lock file itself.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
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

  friend class FolderLock;
};

// The claim of one process on a node folder: only the process that holds it hosts the folder's background
// services (the node's `run`, the runtime service's host, the desktop's supervisor), so that no trigger fires in
// two processes at once. Never waited for: a second claimant learns at once who holds it. The kernel drops the
// claim with the holder's last descriptor, so a holder that is killed leaves nothing to clean up.
class FolderLock {
 public:
  // The lock file in the folder; it holds the pid of the holder, for the refusal of the next claimant.
  static constexpr std::string_view file_name = "services.lock";

  struct Error {
    // Set when another process holds the folder: its pid, or 0 when it has not written it (yet).
    std::optional<pid_t> holder;
    // Otherwise why the lock file could not be opened or locked.
    std::error_code code;
  };

  // Claims `folder` (which must exist), or says who holds it. Another claim of the same process is refused too.
  static std::expected<FolderLock, Error> try_acquire(const std::filesystem::path& folder);

  FolderLock(FolderLock&& other) noexcept : lock_(std::move(other.lock_)) {}
  FolderLock& operator=(FolderLock&& other) noexcept = default;

 private:
  explicit FolderLock(FileLock lock) : lock_(std::move(lock)) {}
  FileLock lock_;
};

}  // namespace platform
