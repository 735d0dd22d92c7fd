/*
 * Checks links before they leave the web view, and keeps generated files in a private cache folder
 * for the programs that open them. The folder is reached through one descriptor: open() creates
 * the folder, verifies what it opened and hands the descriptor to the object, and pruning and
 * saving then name their entries relative to it. Something else put at the folder's path later
 * therefore does not redirect them. The descriptor has one owner at a time and is closed with it.
 */
#include "desktop/edge_api/open_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/fs/files.hpp"
#include "base/net/url.hpp"
#include "base/text/uuid.hpp"
#include "base/text/whitespace.hpp"

namespace desktop::edge_api {

namespace {

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::expected<std::string, std::string> open_external_url(std::string_view text) {
  auto url = base::net::Url::parse(base::text::trim(text));
  if (!url) return std::unexpected("invalid URL: " + std::string(base::net::message(url.error())));
  if (url->scheme() != "https" && url->scheme() != "http") {
    return std::unexpected("refusing to open a " + url->scheme() + ": URL externally");
  }
  return url->href();
}

// A relative or empty XDG_CACHE_HOME is ignored. With HOME unset as well, the result is
// "/.cache/velmor-open-files".
std::filesystem::path open_files_folder(const EnvLookup& env) {
  std::filesystem::path cache;
  if (auto x = env("XDG_CACHE_HOME"); x && x->starts_with('/')) {
    cache = *x;
  } else {
    cache = std::filesystem::path(env("HOME").value_or("/")) / ".cache";
  }
  return cache / kOpenFilesFolderName;
}

std::filesystem::path open_files_folder() { return open_files_folder(process_env); }

std::expected<OpenFilesFolder, std::string> OpenFilesFolder::open(const std::filesystem::path& folder) {
  if (auto made = base::fs::create_private_dirs(folder); !made) return std::unexpected(made.error().message());
  // O_NOFOLLOW refuses a link planted at the folder's name; fstat then says whose folder this is.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(folder.string() + ": " + system_text(errno));
  struct stat st {};
  // The folder may have existed already, so its owner is checked on the open descriptor, not by
  // path. No object owns `fd` yet, hence the close by hand.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(folder.string() + ": not a folder of this user");
  }
  return OpenFilesFolder(folder, fd);
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
OpenFilesFolder::OpenFilesFolder(OpenFilesFolder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

OpenFilesFolder::~OpenFilesFolder() {
  if (fd_ >= 0) ::close(fd_);
}

void OpenFilesFolder::prune(std::chrono::system_clock::time_point now) const {
  // At 12:00 the cutoff is 11:00: a file written at 10:59 goes, one written at exactly 11:00
  // stays.
  const auto cutoff = now - kOpenFileMaxAge;
  // fdopendir takes over the descriptor it is given and closedir closes it, so the listing gets
  // one of its own and `fd_` stays open.
  const int list_fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return;
  }
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looks at a link itself rather than its target, so links fail the regular-file test and stay.
    if (::fstatat(fd_, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (written < cutoff) (void)::unlinkat(fd_, entry->d_name, 0);
  }
  ::closedir(dir);
}

std::expected<std::filesystem::path, std::string> OpenFilesFolder::save(const std::string& name,
                                                                       std::string_view content) const {
  base::fs::ReplaceOptions options;
  options.mode = 0600;
  // A short name of its own: the usual one repeats the target's name, which may already fill 255 bytes.
  options.temp_path = ".open-" + base::text::Uuid::new_v4().to_string();
  if (auto written = base::fs::replace_file_at(fd_, name, content, options); !written) {
    return std::unexpected(written.error().system_text());
  }
  return path_ / name;
}

}  // namespace desktop::edge_api
