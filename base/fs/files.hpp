// Files the program owns: whole-file replacement through a temporary file, owner-only folders and files,
// whole-file reads and appending writers. Every file created here is created 0600, every folder 0700.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace base::fs {

// A failed file or folder operation: the path on which it failed and the system's error.
struct Error {
  std::filesystem::path path;
  std::error_code code;

  // The system's own text for `code`, such as "No such file or directory".
  std::string system_text() const { return code.message(); }
  // "{path}: {system text}".
  std::string message() const;
  bool not_found() const { return code == std::errc::no_such_file_or_directory; }
};

// Temporary names beside a target, always in the target's folder so that the rename stays on one file system.
// `target` with its extension replaced by `extension`: ("node.json", "json.tmp") -> "node.json.tmp".
std::filesystem::path temp_path_with_extension(const std::filesystem::path& target, std::string_view extension);
// Whether a temporary name begins with ".": folder watchers and listings pass over such names, so a write into
// a folder that someone watches never shows its temporary file.
enum class TempName : std::uint8_t { plain, hidden };

// `target` with its extension replaced by `prefix` and a new random UUID, so that concurrent writers never share
// a name: ("secrets.json", "tmp-") -> "secrets.tmp-<36 characters>", or ".secrets.tmp-<36 characters>" hidden.
std::filesystem::path temp_path_unique(const std::filesystem::path& target, std::string_view prefix = "tmp-",
                                       TempName name = TempName::plain);

// The temporary files named by temp_path_unique(target, prefix, name) that are in the target's folder now.
std::vector<std::filesystem::path> find_temps(const std::filesystem::path& target, std::string_view prefix = "tmp-",
                                              TempName name = TempName::plain);
// Removes the temporary files named by temp_path_unique(target, prefix, name) that writers killed before their
// rename left behind. Only for a caller that holds the lock under which every such file is written, so that none
// of them can still be in use. Links among them are removed, never followed; failures are ignored.
void remove_stale_temps(const std::filesystem::path& target, std::string_view prefix = "tmp-",
                        TempName name = TempName::plain);

struct Owner {
  unsigned uid = 0;
  unsigned gid = 0;
};

struct ReplaceOptions {
  // The temporary file; empty means temp_path_unique(target).
  std::filesystem::path temp_path;
  // Create the temporary file as new (failing when it exists), or create or truncate it.
  bool create_new = true;
  // Force the content to the disk before the rename.
  bool flush = true;
  // Remove the temporary file when writing or renaming fails.
  bool remove_temp_on_failure = true;
  // The permission bits of the new content. Files of the program stay 0600; a file of the user's that is
  // replaced keeps the bits it had.
  unsigned mode = 0600;
  // The owner and group the new content gets, for a file replaced in place of one that another user owns.
  // Where they cannot be given, the set-user-ID and set-group-ID bits are left out of `mode`: a set-id file
  // never ends up with another owner than the one it had.
  std::optional<Owner> owner;
};

// Replaces `target` whole: writes `content` to the temporary file (created with `mode`), optionally forces it to the
// disk, renames it over `target` in one step and then forces the folder's entry to the disk. The target keeps its
// old content on every failure. The error names the temporary file when creating or writing it fails, the target
// when the rename fails, and the folder when syncing the folder fails (the new content is then in place but may
// not survive a crash). The folder must exist.
std::expected<void, Error> replace_file(const std::filesystem::path& target, std::string_view content,
                                        const ReplaceOptions& options = {});

// The same in two steps, for a writer that must have the new content on the disk before it does something else
// and puts it in place after: prepare_replacement writes (and flushes) the temporary file, commit() renames it
// over the target. A replacement dropped without a commit removes its temporary file (when the options say so).
class PendingReplacement {
 public:
  PendingReplacement(PendingReplacement&& other) noexcept;
  PendingReplacement& operator=(PendingReplacement&&) = delete;
  PendingReplacement(const PendingReplacement&) = delete;
  PendingReplacement& operator=(const PendingReplacement&) = delete;
  ~PendingReplacement();

  const std::filesystem::path& temp_path() const { return temp_; }
  // The rename and the sync of the folder, with replace_file's errors. At most once.
  std::expected<void, Error> commit();

 private:
  friend std::expected<PendingReplacement, Error> prepare_replacement(const std::filesystem::path&, std::string_view,
                                                                      const ReplaceOptions&);
  PendingReplacement(std::filesystem::path target, std::filesystem::path temp, bool remove_temp)
      : target_(std::move(target)), temp_(std::move(temp)), remove_temp_(remove_temp) {}
  std::filesystem::path target_;
  std::filesystem::path temp_;
  bool remove_temp_ = true;
  bool done_ = false;
};
std::expected<PendingReplacement, Error> prepare_replacement(const std::filesystem::path& target,
                                                             std::string_view content,
                                                             const ReplaceOptions& options = {});

// The same inside the open folder `dir_fd`: `name` is a name in it, and the temporary file (`temp_path`, a name
// in the same folder; empty means temp_path_unique(name)) is created, renamed and removed there, so that a
// folder renamed or swapped for a link meanwhile cannot send the write elsewhere. Errors name `name`.
std::expected<void, Error> replace_file_at(int dir_fd, const std::filesystem::path& name, std::string_view content,
                                           const ReplaceOptions& options = {});

// Opens `path` below the folder `dir_fd` without following any link (the last component included) and without
// leaving the folder, whatever is renamed meanwhile: a link anywhere on the way fails with ELOOP, a way out
// with EXDEV. "." is the folder itself. The descriptor is close-on-exec; -1 with errno on failure.
int open_beneath(int dir_fd, const std::filesystem::path& path, int flags, unsigned mode = 0);

// Creates `dir` and every missing parent, each new one 0700; an existing folder is left as it is. The error
// names the folder that could not be created (or the path that exists but is no folder).
std::expected<void, Error> create_private_dirs(const std::filesystem::path& dir);

// Writes all of `data` to `fd`, repeating short and interrupted writes. 0, or the system's error (EIO when the
// descriptor takes nothing).
int write_all_fd(int fd, std::string_view data);
// Appends everything `fd` still gives to `out`, repeating interrupted reads. 0, or the system's error.
int read_all_fd(int fd, std::string& out);

// The whole content of a file. A missing file gives an Error whose not_found() is true.
std::expected<std::string, Error> read_file(const std::filesystem::path& path);

// Creates `path` 0600 if it is missing (an existing file keeps its content and mode). For files that another
// writer (a log sink) opens afterwards.
std::expected<void, Error> touch_private_file(const std::filesystem::path& path);

// A file open for appending, created 0600 when missing; every write goes to the end, also with other writers.
class AppendFile {
 public:
  static std::expected<AppendFile, Error> open(const std::filesystem::path& path);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Writes all of `data`, repeating short writes.
  std::expected<void, Error> write_all(std::string_view data);
  // Forces what was written to the disk.
  std::expected<void, Error> sync();
  const std::filesystem::path& path() const { return path_; }

 private:
  AppendFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace base::fs
