/*
 * Replaces files by writing a temporary one and renaming it over the target, so that a reader sees
 * the old content or the new, not a mixture. write_temp does the first half, and the folder is
 * synced after the rename to make the new name durable. PendingReplacement holds the state between
 * the halves, replace_file runs both, and replace_file_at works relative to an open folder. The
 * other functions open paths below a folder, make private folders, read whole files and append.
 * Failures carry an errno value and the path concerned.
 */
#include "base/fs/files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/text/uuid.hpp"

namespace base::fs {

namespace stdfs = std::filesystem;

namespace {

// The code arrives by value, so copying the path, which may allocate, cannot change what is
// reported.
std::unexpected<Error> fail(const stdfs::path& path, int err) {
  return std::unexpected(Error{path, std::error_code(err, std::generic_category())});
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  // Forgets the descriptor even when close fails: its number may already belong to another
  // thread's file, which a second close would hit. Calling again returns 0.
  int close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// A bare name such as "a.json" has an empty parent, which cannot be opened; "." can.
stdfs::path folder_of(const stdfs::path& p) {
  stdfs::path parent = p.parent_path();
  return parent.empty() ? stdfs::path(".") : parent;
}

int sync_folder(const stdfs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  Fd guard(fd);
  const int err = fsync_fd(fd);
  // Some file systems cannot sync a folder; the rename itself has then done all they offer.
  return err == EINVAL || err == ENOTSUP ? 0 : err;
}

}  // namespace

// Returns 0 or an errno value. A write may take only part of the data, so the loop drops what was
// taken and goes on with the rest.
int write_all_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this, a write that takes nothing would loop forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Appends to what `out` already holds; after an error, the bytes read before it remain there.
int read_all_fd(int fd, std::string& out) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string Error::message() const { return path.string() + ": " + system_text(); }

// Only the last extension is swapped: "state.tar.gz" with "tmp" becomes "state.tar.tmp". The
// folder stays the same, as the rename needs both names on one file system.
stdfs::path temp_path_with_extension(const stdfs::path& target, std::string_view extension) {
  stdfs::path out = target;
  out.replace_extension(stdfs::path(std::string(extension)));
  return out;
}

namespace {

stdfs::path named(stdfs::path temp, TempName name) {
  if (name == TempName::hidden) temp.replace_filename(std::string(".").append(temp.filename().native()));
  return temp;
}

}  // namespace

stdfs::path temp_path_unique(const stdfs::path& target, std::string_view prefix, TempName name) {
  return named(temp_path_with_extension(target, std::string(prefix) + text::Uuid::new_v4().to_string()), name);
}

std::vector<stdfs::path> find_temps(const stdfs::path& target, std::string_view prefix, TempName name) {
  // The names temp_path_unique gives: the target's stem, ".", the prefix and a UUID of 36 characters, all after
  // a "." when hidden.
  const std::string start = named(temp_path_with_extension(target, prefix), name).filename().string();
  constexpr std::size_t uuid_length = 36;
  std::vector<stdfs::path> found;
  std::error_code ec;
  // A folder that cannot be read sets ec and ends the loop, so the caller gets what was found so
  // far and no error.
  for (stdfs::directory_iterator it(folder_of(target), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // For "config.json" and the prefix "tmp-", a visible name must start with the 11 characters
    // "config.tmp-" and be 47 long.
    if (name.size() == start.size() + uuid_length && name.starts_with(start)) found.push_back(it->path());
  }
  return found;
}

// A match may belong to a replacement still under way, whose rename would then fail, so call this
// only while nobody else is writing the target.
void remove_stale_temps(const stdfs::path& target, std::string_view prefix, TempName name) {
  for (const auto& temp : find_temps(target, prefix, name)) ::unlink(temp.c_str());
}

namespace {

// Writes the new content under the temporary name `temp` in the folder `dir_fd` (AT_FDCWD for paths as given):
// owner, mode, content and, when asked, the flush. On failure the temporary file is removed (when the options
// say so).
std::expected<void, Error> write_temp(int dir_fd, const stdfs::path& temp, std::string_view content,
                                      const ReplaceOptions& options) {
  // O_NOFOLLOW: a link planted under the temporary name must not redirect the write elsewhere.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (options.create_new ? O_EXCL : O_TRUNC);
  const int raw = ::openat(dir_fd, temp.c_str(), flags, 0600);  // no wider than 0600 until fchmod
  if (raw < 0) return fail(temp, errno);
  Fd fd(raw);

  // `err` is captured before close and unlinkat can overwrite errno. A failed openat returns
  // without coming here, so with create_new a file that already had the name is left in place.
  const auto discard = [&](int err) {
    fd.close();
    if (options.remove_temp_on_failure) ::unlinkat(dir_fd, temp.c_str(), 0);
    return fail(temp, err);
  };

  unsigned mode = options.mode;
  if (options.owner) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return discard(errno);
    const bool same = st.st_uid == options.owner->uid && st.st_gid == options.owner->gid;
    // A refused change of owner is no failure, but the set-id bits go, as they would grant the
    // rights of the wrong user: 04755 becomes 0755.
    if (!same && ::fchown(fd.get(), options.owner->uid, options.owner->gid) != 0) mode &= ~unsigned{S_ISUID | S_ISGID};
  }
  // A stale temporary file that is being truncated keeps its old mode, and the creation mode passes the umask:
  // the replacement gets exactly the bits asked for. After the change of owner, which clears set-id bits.
  if ((!options.create_new || mode != 0600 || options.owner) && ::fchmod(fd.get(), mode) != 0) {
    return discard(errno);
  }
  if (const int err = write_all_fd(fd.get(), content)) return discard(err);
  // This has to precede the caller's rename; otherwise a crash could leave the target's name on a
  // file whose content never reached the disk.
  if (options.flush) {
    if (const int err = fsync_fd(fd.get())) return discard(err);
  }
  // Some file systems report a failed write only on close, so this result counts as well.
  if (fd.close() != 0) return discard(errno);
  return {};
}

int sync_open_folder(int dir_fd) {
  const int err = fsync_fd(dir_fd);
  return err == EINVAL || err == ENOTSUP ? 0 : err;
}

}  // namespace

std::expected<PendingReplacement, Error> prepare_replacement(const stdfs::path& target, std::string_view content,
                                                             const ReplaceOptions& options) {
  const stdfs::path temp = options.temp_path.empty() ? temp_path_unique(target) : options.temp_path;
  if (auto written = write_temp(AT_FDCWD, temp, content, options); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return PendingReplacement(target, temp, options.remove_temp_on_failure);
}

// The source is marked done so that its destructor does not remove the temporary file this object
// now owns.
PendingReplacement::PendingReplacement(PendingReplacement&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      remove_temp_(other.remove_temp_),
      done_(std::exchange(other.done_, true)) {}

PendingReplacement::~PendingReplacement() {
  if (!done_ && remove_temp_) ::unlink(temp_.c_str());
}

// May be called once. done_ is set first, which leaves the cleanup after a failed rename to this
// function and not to the destructor.
std::expected<void, Error> PendingReplacement::commit() {
  done_ = true;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    if (remove_temp_) ::unlink(temp_.c_str());
    return fail(target_, err);
  }
  const stdfs::path dir = folder_of(target_);
  // An error from here on comes after the rename: the target already has the new content, and only
  // its survival of a crash is in doubt. The error names the folder, not the target.
  if (const int err = sync_folder(dir)) return fail(dir, err);
  return {};
}

std::expected<void, Error> replace_file(const stdfs::path& target, std::string_view content,
                                        const ReplaceOptions& options) {
  auto pending = prepare_replacement(target, content, options);
  if (!pending) return std::unexpected(std::move(pending.error()));
  return pending->commit();
}

// `name` should be a direct entry of the open folder, because dir_fd itself is what gets synced
// after the rename.
std::expected<void, Error> replace_file_at(int dir_fd, const stdfs::path& name, std::string_view content,
                                           const ReplaceOptions& options) {
  const stdfs::path temp = options.temp_path.empty() ? temp_path_unique(name) : options.temp_path;
  if (auto written = write_temp(dir_fd, temp, content, options); !written) return written;
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
    const int err = errno;
    if (options.remove_temp_on_failure) ::unlinkat(dir_fd, temp.c_str(), 0);
    return fail(name, err);
  }
  if (const int err = sync_open_folder(dir_fd)) return fail(folder_of(name), err);
  return {};
}

// Returns a descriptor, or -1 with errno set. The kernel refuses absolute paths, a ".." that
// leaves dir_fd and symbolic links during the walk itself, so no gap opens between a check and the
// open.
int open_beneath(int dir_fd, const stdfs::path& path, int flags, unsigned mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a mode that comes without a creating flag.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // The kernel asks for a retry when a rename elsewhere raced the walk; a walk that keeps losing fails.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // Attempts count from 0, so a walk that keeps being interrupted fails after 65 calls.
    if ((errno != EINTR && errno != EAGAIN) || attempt == 64) return -1;
  }
}

// Climbs to the nearest folder that exists, then creates downwards: with only "a" present, "a/b/c"
// makes "a/b" and then "a/b/c". Folders already there keep their mode.
std::expected<void, Error> create_private_dirs(const stdfs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(dir, ENOTDIR);
  }
  if (errno != ENOENT) return fail(dir, errno);
  const stdfs::path parent = dir.parent_path();
  // The root is its own parent, and an empty parent means the working directory; neither needs a
  // further step up.
  if (!parent.empty() && parent != dir) {
    if (auto r = create_private_dirs(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Another process may have created it meanwhile.
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(dir, errno);
  }
  return {};
}

std::expected<std::string, Error> read_file(const stdfs::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return fail(path, errno);
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(path, errno);
  // Opening a folder for reading succeeds, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return fail(path, EISDIR);
  std::string out;
  // The size is only a hint: the loop reads to the end, so files that grow or report a size of 0,
  // as many under /proc do, are read whole.
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Creates the file when it is missing; an existing one keeps its content, mode and times.
std::expected<void, Error> touch_private_file(const stdfs::path& path) {
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (raw < 0) return fail(path, errno);
  Fd fd(raw);
  return {};
}

std::expected<AppendFile, Error> AppendFile::open(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(path, errno);
  return AppendFile(path, fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

// Closes its own descriptor before taking the other's; the self-check keeps a self-move from
// closing the one it should keep.
AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Long data may need several writes, so after an error part of it may already be in the file.
std::expected<void, Error> AppendFile::write_all(std::string_view data) {
  if (const int err = write_all_fd(fd_, data)) return fail(path_, err);
  return {};
}

std::expected<void, Error> AppendFile::sync() {
  if (const int err = fsync_fd(fd_)) return fail(path_, err);
  return {};
}

}  // namespace base::fs
