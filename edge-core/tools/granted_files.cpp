#include "edge-core/tools/granted_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs/files.hpp"

namespace edge::tools::granted_files {

namespace fs = std::filesystem;
using platform::process::Fd;

namespace {

// The names from the grant root down to the allowed object; none for the root itself. The check compared the
// two component by component, and neither holds "." or "..".
std::vector<std::string> names_below(const GrantedPath& granted) {
  const auto split = [](std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
      const auto end = std::min(text.find('/', i), text.size());
      if (end > i) out.push_back(text.substr(i, end - i));
      i = end + 1;
    }
    return out;
  };
  const auto root = split(granted.root.native());
  const auto path = split(granted.path.native());
  return {path.begin() + static_cast<std::ptrdiff_t>(std::min(root.size(), path.size())), path.end()};
}

std::string joined(const std::vector<std::string>& names) {
  if (names.empty()) return ".";
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += '/';
    out += name;
  }
  return out;
}

// The grant root, reached from "/" without following a link: the validated root is canonical, so a link on
// its way means something was swapped in since.
std::expected<Fd, int> open_root(const GrantedPath& granted) {
  Fd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return std::unexpected(errno);
  std::string_view below_top = granted.root.native();
  while (below_top.starts_with('/')) below_top.remove_prefix(1);
  const std::string relative = below_top.empty() ? std::string(".") : std::string(below_top);
  Fd root(base::fs::open_beneath(top.get(), relative, O_PATH | O_DIRECTORY));
  if (!root) return std::unexpected(errno);
  return root;
}

// The folder that holds the allowed object, open for reading (a folder descriptor that can be synced), and the
// object's name in it. Missing folders on the way are made when `make`.
std::expected<Fd, int> open_parent(const GrantedPath& granted, const std::vector<std::string>& names, bool make) {
  auto current = open_root(granted);
  if (!current) return current;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    Fd next(base::fs::open_beneath(current->get(), names[i], O_PATH | O_DIRECTORY));
    if (!next && errno == ENOENT && make) {
      if (::mkdirat(current->get(), names[i].c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
      next.reset(base::fs::open_beneath(current->get(), names[i], O_PATH | O_DIRECTORY));
    }
    if (!next) return std::unexpected(errno);
    *current = std::move(next);
  }
  Fd folder(base::fs::open_beneath(current->get(), ".", O_RDONLY | O_DIRECTORY));
  if (!folder) return std::unexpected(errno);
  return folder;
}

// A new file, created exclusively; removed again when its content cannot be written whole.
std::expected<void, WriteFault> create_new(int dir, const std::string& name, std::string_view content) {
  Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(WriteFault{WriteFault::create, errno});
  int error = base::fs::write_all_fd(fd.get(), content);
  if (::close(fd.release()) != 0 && error == 0) error = errno;
  if (error != 0) {
    // The file is this call's own; a half-written one would only block a retry.
    ::unlinkat(dir, name.c_str(), 0);
    return std::unexpected(WriteFault{WriteFault::write, error});
  }
  return {};
}

}  // namespace

std::expected<Fd, int> open(const GrantedPath& granted, int flags) {
  auto root = open_root(granted);
  if (!root) return root;
  Fd fd(base::fs::open_beneath(root->get(), joined(names_below(granted)), flags));
  if (!fd) return std::unexpected(errno);
  return fd;
}

std::expected<std::string, ReadFault> read_regular(const GrantedPath& granted, std::size_t limit) {
  auto fd = open(granted, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(ReadFault{ReadFault::open, fd.error()});
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(ReadFault{ReadFault::metadata, errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFault{ReadFault::not_regular, 0});
  std::string out;
  out.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), limit));
  char buffer[65536];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd->get(), buffer, std::min(sizeof buffer, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFault{ReadFault::read, errno});
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<Fd, int> open_folder(const GrantedPath& granted) { return open(granted, O_RDONLY | O_DIRECTORY); }

std::expected<std::optional<struct stat>, int> stat_target(const GrantedPath& granted) {
  const auto names = names_below(granted);
  struct stat st {};
  if (names.empty()) {
    auto root = open_root(granted);
    if (!root) return std::unexpected(root.error());
    if (::fstat(root->get(), &st) != 0) return std::unexpected(errno);
    return st;
  }
  auto folder = open_parent(granted, names, false);
  if (!folder) {
    if (folder.error() == ENOENT) return std::nullopt;
    return std::unexpected(folder.error());
  }
  if (::fstatat(folder->get(), names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(errno);
  }
  return st;
}

std::expected<void, WriteFault> write_file(const GrantedPath& granted, std::string_view content, Existing existing,
                                           bool make_folders) {
  const auto names = names_below(granted);
  if (names.empty()) return std::unexpected(WriteFault{WriteFault::not_regular, EISDIR});  // the grant root
  auto folder = open_parent(granted, names, make_folders);
  if (!folder) return std::unexpected(WriteFault{WriteFault::mkdir, folder.error()});
  const std::string& name = names.back();
  if (existing == Existing::refuse) return create_new(folder->get(), name, content);

  struct stat st {};
  if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::unexpected(WriteFault{WriteFault::metadata, errno});
    return create_new(folder->get(), name, content);
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(WriteFault{WriteFault::not_regular, 0});
  // Written beside the file under a hidden name and renamed over it, in the same folder descriptor.
  base::fs::ReplaceOptions options;
  options.temp_path = base::fs::temp_path_unique(fs::path(name), "tmp-", base::fs::TempName::hidden);
  options.mode = st.st_mode & 07777;
  options.owner = base::fs::Owner{st.st_uid, st.st_gid};
  if (auto replaced = base::fs::replace_file_at(folder->get(), name, content, options); !replaced) {
    return std::unexpected(WriteFault{WriteFault::write, replaced.error().code.value()});
  }
  return {};
}

}  // namespace edge::tools::granted_files
