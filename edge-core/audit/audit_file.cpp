/*
 * Gives the audit log durable appends, whole-file locks and a backward search for its last line
 * with content. A LogFile owns its descriptor; a FileLock holds a flock on a descriptor borrowed
 * from the log or on one it opened itself. Appending takes no lock of its own: the caller locks,
 * learns the size, appends with that size as the length to fall back to, then lets the lock go.
 * Failures come back as error codes, with a separate category for faults that have no errno.
 */
#include "edge-core/audit/audit_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/fs/files.hpp"

namespace edge::audit {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// A signal can interrupt the wait with EINTR; the wait then starts again, so callers see only real
// failures.
std::error_code flock_retrying(int fd, int op) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) {
      return last_error();
    }
  }
  return {};
}

constexpr std::size_t read_chunk = 8192;

class FaultCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "audit file"; }
  std::string message(int code) const override {
    switch (static_cast<FileFault>(code)) {
      case FileFault::not_utf8: return "stream did not contain valid UTF-8";
      case FileFault::symbolic_link: return "a symbolic link stands in place of the file; it is not followed";
      case FileFault::hard_link: return "the file has other hard links; nothing is written through them";
    }
    return "unknown fault";
  }
};

// A link at the last component fails O_NOFOLLOW with ELOOP.
std::error_code open_error() {
  return errno == ELOOP ? make_error_code(FileFault::symbolic_link) : last_error();
}

}  // namespace

std::error_code make_error_code(FileFault fault) {
  // Categories compare by address, so two codes for the same fault are equal only because they
  // share this one instance.
  static const FaultCategory category;
  return {static_cast<int>(fault), category};
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owns_fd_(std::exchange(other.owns_fd_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    owns_fd_ = std::exchange(other.owns_fd_, false);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ < 0) {
    return;
  }
  if (owns_fd_) {
    ::close(fd_);  // closing the only descriptor drops the lock
  } else {
    ::flock(fd_, LOCK_UN);
  }
  fd_ = -1;
  owns_fd_ = false;
}

std::expected<FileLock, std::error_code> FileLock::exclusive(int fd) {
  // The descriptor is only borrowed: it must stay open until the FileLock is gone, or the unlock
  // would reach a closed or reused number.
  if (auto ec = flock_retrying(fd, LOCK_EX)) {
    return std::unexpected(ec);
  }
  return FileLock(fd, false);
}

// A flock belongs to the open file, not to the process. This opens the path anew, so a caller that
// already holds the exclusive lock through a LogFile would wait here for itself.
std::expected<std::optional<FileLock>, std::error_code> FileLock::shared(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      return std::optional<FileLock>();
    }
    return std::unexpected(open_error());
  }
  if (auto ec = flock_retrying(fd, LOCK_SH)) {
    ::close(fd);
    return std::unexpected(ec);
  }
  return std::optional<FileLock>(FileLock(fd, true));
}

LogFile::LogFile(LogFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::expected<LogFile, std::error_code> LogFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(open_error());
  }
  // Ownership is taken before the checks, so that the early returns below close the descriptor.
  LogFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(last_error());
  }
  if (st.st_nlink > 1) {
    return std::unexpected(make_error_code(FileFault::hard_link));
  }
  return file;
}

std::expected<std::uint64_t, std::error_code> LogFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    return std::unexpected(last_error());
  }
  return static_cast<std::uint64_t>(st.st_size);
}

std::error_code LogFile::append(std::string_view bytes, std::uint64_t before) {
  std::error_code failure;
  // O_APPEND writes at the current end whatever `before` says. `before` matters only on failure,
  // when a value older than another process's append would cut that line off too.
  if (const int err = base::fs::write_all_fd(fd_, bytes)) {
    failure = std::error_code(err, std::system_category());
  }
  if (!failure && ::fdatasync(fd_) != 0) {
    failure = last_error();
  }
  if (failure) {
    // What is reported as not written must not stay in the file. A failure to cut it back leaves the partial
    // line, which the next verification reports as a broken chain.
    (void)cut_back(before);
  }
  return failure;
}

std::error_code LogFile::cut_back(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0 || ::fdatasync(fd_) != 0) {
    return last_error();
  }
  return {};
}

std::expected<bool, std::error_code> LogFile::ends_with_line_feed(std::uint64_t length) const {
  if (length == 0) {
    return true;
  }
  char last = 0;
  for (;;) {
    // A `length` beyond the end of the file reads 0 bytes and is reported as an I/O error.
    ssize_t r = ::pread(fd_, &last, 1, static_cast<off_t>(length - 1));
    if (r == 1) {
      return last == '\n';
    }
    if (r < 0 && errno == EINTR) {
      continue;
    }
    return std::unexpected(r < 0 ? last_error() : std::make_error_code(std::errc::io_error));
  }
}

std::expected<std::optional<std::string>, std::error_code> LogFile::last_line(
    const std::function<bool(std::string_view)>& blank) const {
  auto total = size();
  if (!total) {
    return std::unexpected(total.error());
  }
  std::uint64_t pos = *total;  // buf holds the bytes [pos, total)
  std::string buf;
  std::size_t tail = 0;  // bytes at the end of buf already looked at
  for (;;) {
    std::size_t end = buf.size() - tail;
    // With `end` at 0, `end - 1` would wrap round and search the whole buffer again, hence the
    // separate case.
    std::size_t nl = end == 0 ? std::string::npos : buf.rfind('\n', end - 1);
    // A line is complete only once the line feed before it is found or the file's start is
    // reached; until then another chunk is read.
    if (nl != std::string::npos || pos == 0) {
      std::size_t start = nl == std::string::npos ? 0 : nl + 1;
      std::string_view line(buf.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      if (!blank(line)) {
        return std::optional<std::string>(std::string(line));
      }
      if (nl == std::string::npos) {
        return std::optional<std::string>();
      }
      // The line feed itself counts as looked at. For "a\n\n" the tail goes 0, 1, 2, and the third
      // pass returns "a".
      tail = buf.size() - nl;
      continue;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(read_chunk, pos));
    std::string chunk(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, chunk.data() + got, n - got, static_cast<off_t>(pos - n + got));
      if (r < 0) {
        if (errno == EINTR) {
          continue;
        }
        return std::unexpected(last_error());
      }
      if (r == 0) {
        return std::unexpected(std::make_error_code(std::errc::io_error));
      }
      got += static_cast<std::size_t>(r);
    }
    pos -= n;
    // `tail` counts from the end of buf, so putting bytes in front leaves it valid.
    buf.insert(0, chunk);
  }
}

}  // namespace edge::audit
