// The audit log's file, shared between the processes that append to it.
//
// The desktop and the installed runtime service append to one "audit.jsonl". Appends are serialised with an
// exclusive advisory lock on the file, readers that must not see a half-written line take a shared one, and an
// append that fails part-way is cut back off, so a failed append never corrupts the next.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace edge::audit {

// Faults of the log's files that the system has no error code for.
enum class FileFault {
  not_utf8 = 1,   // "stream did not contain valid UTF-8"
  symbolic_link,  // a link stands where the log should be
  hard_link,      // the log has other names, through which its records would go elsewhere
};
std::error_code make_error_code(FileFault fault);

// Holds an advisory lock on an open file until destroyed.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Waits for an exclusive lock on `fd`, which stays owned by the caller.
  static std::expected<FileLock, std::error_code> exclusive(int fd);
  // Opens `path` for reading and waits for a shared lock on it. None when the file does not exist. A link at
  // `path` is not followed.
  static std::expected<std::optional<FileLock>, std::error_code> shared(const std::filesystem::path& path);

  int fd() const { return fd_; }

 private:
  FileLock(int fd, bool owns_fd) : fd_(fd), owns_fd_(owns_fd) {}
  void release();
  int fd_ = -1;
  bool owns_fd_ = false;
};

class LogFile {
 public:
  LogFile() = default;
  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Opens the file for appending and reading, creating it owner-only when missing. A link at `path` (symbolic,
  // dangling or hard) is refused, so that the records never go anywhere but this file.
  static std::expected<LogFile, std::error_code> open(const std::filesystem::path& path);

  std::expected<FileLock, std::error_code> lock_exclusive() const { return FileLock::exclusive(fd_); }
  std::expected<std::uint64_t, std::error_code> size() const;

  // Appends all of `bytes` and flushes them to disk. When any of it fails, the file is cut back to `before`
  // (its length before this append), so nothing of the failed append stays behind.
  std::error_code append(std::string_view bytes, std::uint64_t before);
  // Cuts the file back to `length` bytes and flushes that to disk.
  std::error_code cut_back(std::uint64_t length);
  // Whether the byte before `length` is a line feed (true for an empty file).
  std::expected<bool, std::error_code> ends_with_line_feed(std::uint64_t length) const;

  // The last line for which `blank` is false, without its line feed and a carriage return before it; none when
  // every line is blank. Reads backwards from the end, so its cost does not grow with the file.
  std::expected<std::optional<std::string>, std::error_code> last_line(
      const std::function<bool(std::string_view)>& blank) const;

  int fd() const { return fd_; }

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace edge::audit
