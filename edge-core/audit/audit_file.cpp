#include "edge-core/audit/audit_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace edge::audit {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code flock_retrying(int fd, int op) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) {
      return last_error();
    }
  }
  return {};
}

constexpr std::size_t read_chunk = 8192;

}  // namespace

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
  if (auto ec = flock_retrying(fd, LOCK_EX)) {
    return std::unexpected(ec);
  }
  return FileLock(fd, false);
}

std::expected<std::optional<FileLock>, std::error_code> FileLock::shared(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return std::optional<FileLock>();
    }
    return std::unexpected(last_error());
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
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(last_error());
  }
  return LogFile(fd);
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
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      failure = last_error();
      break;
    }
    if (n == 0) {
      failure = std::make_error_code(std::errc::io_error);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!failure && ::fdatasync(fd_) != 0) {
    failure = last_error();
  }
  if (failure) {
    // What is reported as not written must not stay in the file. A failure to cut it back leaves the partial
    // line, which the next verification reports as a broken chain.
    if (::ftruncate(fd_, static_cast<off_t>(before)) == 0) {
      ::fdatasync(fd_);
    }
  }
  return failure;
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
    std::size_t nl = end == 0 ? std::string::npos : buf.rfind('\n', end - 1);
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
    buf.insert(0, chunk);
  }
}

}  // namespace edge::audit
