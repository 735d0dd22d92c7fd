// A local update folder: "latest.json" (the LocalManifest) and the files it lists, with their SHA-256. The
// check compares the installed files with the digests; the install copies the listed files over the
// installation and starts the new instance. Everything here blocks; callers run it on a blocking task.
//
// Nothing in the folder is signed, so the folder itself must be trustworthy: it and its manifest (and at
// install each payload) must belong to this user or root and be writable by no one else, and no name or path
// may leave the executable's folder or the update folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/files.hpp"
#include "desktop/records/updates.hpp"

namespace desktop::updates {

namespace text {
inline constexpr std::string_view kFeedMissing = "local update feed missing {} in {}";
inline constexpr std::string_view kRead = "read {}: {}";
inline constexpr std::string_view kParse = "parse {}: {}";
inline constexpr std::string_view kNoFiles = "local update manifest has no files";
inline constexpr std::string_view kCurrentExe = "current_exe: {}";
inline constexpr std::string_view kNoParent = "current_exe has no parent directory";
inline constexpr std::string_view kNoFileName = "current_exe has no file name";
inline constexpr std::string_view kFileMissing = "feed file missing: {}";
inline constexpr std::string_view kMismatch = "sha256 mismatch for {}: feed file was changed after publish";
inline constexpr std::string_view kRename = "rename {} \xE2\x86\x92 {}: {} (is another process locking the file?)";
inline constexpr std::string_view kCopy = "copy {} \xE2\x86\x92 {}: {}";
inline constexpr std::string_view kRelaunch = "relaunch {}: {}";
inline constexpr std::string_view kUnsafePath = "local update manifest has an unsafe path: {}";
inline constexpr std::string_view kOthersCanWrite = "{} can be changed by other users; refusing to use it";
inline constexpr std::string_view kManifestName = "latest.json";
}  // namespace text

// An update when an installed file differs from the folder's digest (or is missing); none when all match.
std::expected<std::optional<records::UpdateInfo>, std::string> check_local_feed(std::string_view folder,
                                                                                std::string_view running_version);
// Copies the folder's files over the installation (each checked first, the replaced ones kept as "<name>.old",
// all put back when one fails), then starts the new instance. Success: it has been started.
std::expected<void, std::string> install_from_local_feed(std::string_view folder);

// The platform's release feed below its API base: trailing "/" removed, the placeholder path appended.
std::string platform_feed_url(std::string_view api_base);

std::expected<std::filesystem::path, std::string> current_exe_dir();
std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& path);

std::string current_exe_error(std::string_view system_text);
std::string current_exe_name_error();
std::string relaunch_error(const std::filesystem::path& program, std::string_view system_text);

// The running executable; tests point it elsewhere (empty: /proc/self/exe again).
void set_current_exe_for_testing(std::filesystem::path exe);
std::expected<std::filesystem::path, std::string> current_exe();

}  // namespace desktop::updates

namespace desktop::updates {
// Starts the executable of that name in `exe_dir` (no arguments, `exe_dir` its working folder) as a process of
// its own that waits for this one to end before it takes over.
std::expected<void, std::string> relaunch_from(const std::filesystem::path& exe_dir);
// Puts the prepared new content in place of `target`, keeping the previous file as "<target>.old" (an older
// backup removed): the previous file is linked to the backup first, so `target` is never missing.
// Fails with the link's or the rename's text; `had_backup` says whether a previous file was kept.
std::expected<void, std::string> replace_keeping_backup(const std::filesystem::path& target,
                                                        base::fs::PendingReplacement& pending, bool& had_backup);
}  // namespace desktop::updates
