/*
 * Compares a folder of files with the running installation and installs from it. Both operations
 * read latest.json through the same ownership test, find the executable's folder and refuse paths
 * that leave either folder before they look at a listed file. The check stops at the first
 * installed file that is missing or differs. The install has two phases: all payloads are verified
 * and staged, then the staged files are committed one by one, and a failure there rolls back what
 * was already replaced. The new instance is started last.
 */
#include "desktop/updates/local_feed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/crypto/digest.hpp"
#include "base/fs/files.hpp"
#include "base/text/ascii.hpp"
#include "desktop/records/manifest.hpp"
#include "desktop/updates/format.hpp"
#include "platform/ui/detached.hpp"
#include "platform/ui/single_instance.hpp"

namespace desktop::updates {
namespace {

namespace fs = std::filesystem;

// Guards exe_for_testing, which current_exe may read on another thread than the one that sets it.
std::mutex exe_mutex;
fs::path exe_for_testing;

// The file's bytes and what the open file says of itself.
struct Opened {
  std::string bytes;
  struct stat st {};
};

// The status is taken from the open descriptor and not from the path, so the owner and mode tested
// later belong to the very file whose bytes were read, even if the path is swapped meanwhile.
std::expected<Opened, std::string> read_opened(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(say(text::kRead, path.string(), errno_text(errno)));
  Opened out;
  if (::fstat(fd, &out.st) != 0) {
    // close() may change errno, so the value is kept first.
    const int e = errno;
    ::close(fd);
    return std::unexpected(say(text::kRead, path.string(), errno_text(e)));
  }
  const int error = base::fs::read_all_fd(fd, out.bytes);
  ::close(fd);
  if (error != 0) return std::unexpected(say(text::kRead, path.string(), errno_text(error)));
  return out;
}

// Owned by this user or root, and writable by no one else.
bool trusted(const struct stat& st) {
  // Modes 0644 and 0755 pass; 0664 fails on the group bit and 0646 on the bit for others.
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::expected<void, std::string> check_trusted_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};  // the readers below report a missing folder in their own words
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && trusted(st);
  ::close(fd);
  if (!ok) return std::unexpected(say(text::kOthersCanWrite, folder.string()));
  return {};
}

bool digests_match(std::string_view a, std::string_view b) {
  // Hex case does not count but length does: 64 right characters followed by one more do not
  // match.
  return a.size() == b.size() && base::text::to_ascii_lower(a) == base::text::to_ascii_lower(b);
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Looks at the entry itself without following a link, so a dangling link also counts as something
// to back up.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A relative path of plain names that, with every link followed, stays inside `root`.
bool stays_inside(std::string_view relative, const fs::path& root) {
  if (relative.empty()) return false;
  const fs::path p(relative);
  if (p.is_absolute()) return false;
  // Dots are refused by name: "a/../b" fails here even though it would resolve to a place inside
  // the root.
  for (const auto& part : p) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  // Iterating a path skips doubled separators, "a//b" giving just a and b, so they have to be
  // looked for in the text.
  if (relative.find("//") != std::string_view::npos || relative.back() == '/') return false;
  std::error_code ec;
  const auto base = fs::canonical(root, ec);
  if (ec) return false;
  // weakly_canonical follows the links in the part that exists and keeps the rest, so a target
  // that is not installed yet can be judged too. With root /app and a link /app/out to /, "out/x"
  // resolves to /x, which is "../x" seen from /app and is refused below.
  const auto resolved = fs::weakly_canonical(base / p, ec);
  if (ec) return false;
  const auto rel = resolved.lexically_relative(base);
  // A result of "." is the root itself, reached through a link, and not a file in it.
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

std::expected<void, std::string> check_paths(const records::LocalManifest& manifest, const fs::path& exe_dir,
                                             const fs::path& folder) {
  // The key is a target below the executable's folder and the entry's path a source below the
  // update folder, so each is held to its own root. One bad entry refuses the whole manifest.
  for (const auto& [name, entry] : manifest.files) {
    if (!stays_inside(name, exe_dir)) return std::unexpected(say(text::kUnsafePath, name));
    if (!stays_inside(entry.path, folder)) return std::unexpected(say(text::kUnsafePath, entry.path));
  }
  return {};
}

std::expected<records::LocalManifest, std::string> read_manifest(const fs::path& folder) {
  // The folder comes first: whoever can write to it could swap the manifest, whatever the
  // manifest's own mode says.
  if (auto ok = check_trusted_folder(folder); !ok) return std::unexpected(ok.error());
  const auto path = folder / text::kManifestName;
  auto opened = read_opened(path);
  if (!opened) return std::unexpected(opened.error());
  if (!trusted(opened->st)) return std::unexpected(say(text::kOthersCanWrite, path.string()));
  auto manifest = records::LocalManifest::deserialize(opened->bytes);
  if (!manifest) return std::unexpected(say(text::kParse, text::kManifestName, manifest.error().to_string()));
  return std::move(*manifest);
}

// The suffix is added to the full name and replaces no extension: notes.txt is kept as
// notes.txt.old.
fs::path backup_of(const fs::path& target) { return fs::path(target.string() + ".old"); }

// Flushes the folder's entries so that a rename or removal in it lasts through a crash. This is
// best effort: failures are passed over.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// One target to undo. With a backup the old file is renamed back; without one the target is new
// and is removed.
struct Replaced {
  fs::path target;
  bool had_backup = false;
};

// Puts back what an install replaced, newest first.
void roll_back(const std::vector<Replaced>& replaced) {
  for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
    // Errors are dropped so that one target that cannot be restored does not stop the rest; the
    // caller reports the failure that led here.
    std::error_code ec;
    if (it->had_backup)
      fs::rename(backup_of(it->target), it->target, ec);
    else
      fs::remove(it->target, ec);
    sync_folder(it->target.parent_path());
  }
}

}  // namespace

std::string current_exe_error(std::string_view system_text) { return say(text::kCurrentExe, system_text); }
std::string current_exe_name_error() { return std::string(text::kNoFileName); }
std::string relaunch_error(const fs::path& program, std::string_view system_text) {
  return say(text::kRelaunch, program.string(), system_text);
}

void set_current_exe_for_testing(fs::path exe) {
  std::lock_guard lock(exe_mutex);
  exe_for_testing = std::move(exe);
}

std::expected<fs::path, std::string> current_exe() {
  {
    std::lock_guard lock(exe_mutex);
    if (!exe_for_testing.empty()) return exe_for_testing;
  }
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(current_exe_error(ec.message()));
  // Once an install has renamed the new file over the running one, the kernel names the old one like this; the
  // path is the installation's all the same.
  constexpr std::string_view kReplaced = " (deleted)";
  // "/opt/a/prog (deleted)" becomes "/opt/a/prog". relaunch_from takes the file name from this
  // path, and with the suffix left on it would look for a program that does not exist.
  if (auto text = path.string(); text.ends_with(kReplaced)) path = text.substr(0, text.size() - kReplaced.size());
  return path;
}

std::expected<fs::path, std::string> current_exe_dir() {
  auto exe = current_exe();
  if (!exe) return std::unexpected(exe.error());
  if (!exe->has_parent_path()) return std::unexpected(std::string(text::kNoParent));
  return exe->parent_path();
}

std::expected<std::string, std::string> file_sha256_hex(const fs::path& path) {
  auto opened = read_opened(path);
  if (!opened) return std::unexpected(opened.error());
  return base::crypto::sha256_hex(opened->bytes);
}

std::string platform_feed_url(std::string_view api_base) {
  while (api_base.ends_with('/')) api_base.remove_suffix(1);
  // The doubled braces are literal, since the text is joined and not formatted; they stay in the
  // result as written.
  return std::string(api_base) + "/public/desktop/releases/{{target}}/{{arch}}/{{current_version}}";
}

std::expected<std::optional<records::UpdateInfo>, std::string> check_local_feed(std::string_view folder,
                                                                                std::string_view running_version) {
  const fs::path dir(folder);
  // A folder called latest.json also counts as missing. The install has no such test and answers
  // with the failed read instead.
  if (!is_regular(dir / text::kManifestName))
    return std::unexpected(say(text::kFeedMissing, text::kManifestName, folder));
  auto manifest = read_manifest(dir);
  if (!manifest) return std::unexpected(manifest.error());
  // Only the check refuses an empty list; the install accepts it and goes straight to the
  // relaunch.
  if (manifest->files.empty()) return std::unexpected(std::string(text::kNoFiles));
  auto exe_dir = current_exe_dir();
  if (!exe_dir) return std::unexpected(exe_dir.error());
  if (auto safe = check_paths(*manifest, *exe_dir, dir); !safe) return std::unexpected(safe.error());
  bool due = false;
  for (const auto& [name, entry] : manifest->files) {
    const auto target = *exe_dir / name;
    if (!is_regular(target)) {
      due = true;
      break;
    }
    auto digest = file_sha256_hex(target);
    // An installed file that cannot be read ends the check with an error and is not taken for a
    // changed one.
    if (!digest) return std::unexpected(digest.error());
    if (!digests_match(*digest, entry.sha256)) {
      due = true;
      break;
    }
  }
  // The manifest's version plays no part in the decision: with equal digests a folder that says
  // 9.9.9 offers nothing, and with a differing one even the running version is offered.
  if (!due) return std::optional<records::UpdateInfo>();
  return std::optional<records::UpdateInfo>(
      records::UpdateInfo{std::string(running_version), manifest->version, manifest->notes, std::nullopt});
}

std::expected<void, std::string> install_from_local_feed(std::string_view folder) {
  const fs::path dir(folder);
  // Read and tested anew, with nothing carried over from an earlier check, because the folder may
  // have changed since.
  auto manifest = read_manifest(dir);
  if (!manifest) return std::unexpected(manifest.error());
  auto exe_dir = current_exe_dir();
  if (!exe_dir) return std::unexpected(exe_dir.error());
  if (auto safe = check_paths(*manifest, *exe_dir, dir); !safe) return std::unexpected(safe.error());

  // Every payload is checked and written beside its target before the first file is replaced.
  std::vector<std::pair<fs::path, base::fs::PendingReplacement>> staged;
  for (const auto& [name, entry] : manifest->files) {
    const auto source = dir / entry.path;
    const auto target = *exe_dir / name;
    if (!is_regular(source)) return std::unexpected(say(text::kFileMissing, source.string()));
    auto opened = read_opened(source);
    if (!opened) return std::unexpected(opened.error());
    if (!trusted(opened->st)) return std::unexpected(say(text::kOthersCanWrite, source.string()));
    // The digest is taken from the bytes in memory, the same ones that are staged below, so a
    // later change to the source file has no effect.
    if (!digests_match(base::crypto::sha256_hex(opened->bytes), entry.sha256))
      return std::unexpected(say(text::kMismatch, name));
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    base::fs::ReplaceOptions options;
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
    // 0755 payload is installed as 0755.
    options.mode = opened->st.st_mode & 07777;
    auto pending = base::fs::prepare_replacement(target, opened->bytes, options);
    if (!pending) return std::unexpected(say(text::kCopy, source.string(), target.string(), pending.error().system_text()));
    staged.emplace_back(target, std::move(*pending));
  }

  std::vector<Replaced> replaced;
  for (auto& [target, pending] : staged) {
    bool had = false;
    auto put = replace_keeping_backup(target, pending, had);
    // Once a backup exists the target is listed even if its commit failed, and roll_back renames
    // the backup over it. If the backup could not be made, the target is left out; listed without
    // a backup, it would be removed although it was never replaced.
    if (had || put) replaced.push_back({target, had});
    if (!put) {
      roll_back(replaced);
      return std::unexpected(put.error());
    }
  }
  // The new files are in place by now and stay there, whatever the relaunch answers.
  return relaunch_from(*exe_dir);
}

std::expected<void, std::string> replace_keeping_backup(const fs::path& target, base::fs::PendingReplacement& pending,
                                                        bool& had_backup) {
  had_backup = entry_exists(target);
  if (had_backup) {
    const auto backup = backup_of(target);
    std::error_code ec;
    // link() fails when the new name exists, so an older backup has to go first. If it cannot be
    // removed, the link reports the failure.
    fs::remove(backup, ec);
    if (::link(target.c_str(), backup.c_str()) != 0) {
      // Cleared so that the caller does not count on a backup that was not made.
      had_backup = false;
      return std::unexpected(say(text::kRename, target.string(), backup.string(), errno_text(errno)));
    }
  }
  // Until here both names lead to the same file. The commit gives the target's name to the new
  // content, and the backup keeps the old.
  auto committed = pending.commit();
  if (!committed)
    return std::unexpected(say(text::kCopy, pending.temp_path().string(), target.string(), committed.error().system_text()));
  return {};
}

std::expected<void, std::string> relaunch_from(const fs::path& exe_dir) {
  auto exe = current_exe();
  if (!exe) return std::unexpected(exe.error());
  if (!exe->has_filename()) return std::unexpected(current_exe_name_error());
  const auto program = exe_dir / exe->filename();
  // The new process is told this one's pid, so it knows which process to wait for.
  auto started = platform::ui::spawn_detached(
      program.string(), {}, {{std::string(platform::ui::kRelaunchAfterPid), std::to_string(::getpid())}}, exe_dir);
  if (!started) return std::unexpected(relaunch_error(program, started.error()));
  return {};
}

}  // namespace desktop::updates
