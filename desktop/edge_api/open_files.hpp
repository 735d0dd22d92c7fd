// Handing links and generated files over to the user's programs: which web links may leave the web view, and
// the folder where generated files wait for the program that opens them.
//
// The folder is the user's own cache folder, not a fixed name in the shared "/tmp", where another user could
// plant the folder or a link in its place; it must be a real folder of ours before anything is written there.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace desktop::edge_api {

// Generated files are opened up to this size.
inline constexpr std::uint64_t kGeneratedFileLimit = 104'857'600;
// Saved files older than this are removed at the next open.
inline constexpr std::chrono::seconds kOpenFileMaxAge{3600};
inline constexpr std::string_view kOpenFilesFolderName = "velmor-open-files";

// The link as the URL standard serializes it, or the refusal: "invalid URL: {}" or
// "refusing to open a {}: URL externally" for a scheme other than http and https.
std::expected<std::string, std::string> open_external_url(std::string_view text);

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// "$XDG_CACHE_HOME/velmor-open-files", else "~/.cache/velmor-open-files".
std::filesystem::path open_files_folder(const EnvLookup& env);
std::filesystem::path open_files_folder();

// The open folder, for the steps below; closed with it.
class OpenFilesFolder {
 public:
  // Creates the folder (0700) with its parents, and opens it only when it is a folder of this user and no link.
  // The error is the system's text or what is wrong with the folder.
  static std::expected<OpenFilesFolder, std::string> open(const std::filesystem::path& folder);

  OpenFilesFolder(OpenFilesFolder&& other) noexcept;
  OpenFilesFolder& operator=(OpenFilesFolder&&) = delete;
  ~OpenFilesFolder();

  const std::filesystem::path& path() const { return path_; }

  // Removes the regular files last written before `now` less kOpenFileMaxAge; folders, links and anything
  // unreadable stay. Failures end or skip the pruning quietly.
  void prune(std::chrono::system_clock::time_point now) const;

  // Writes `content` as `name` (0600, replacing a file of that name, never following a link) and answers the
  // saved file's path; the error is the system's text.
  std::expected<std::filesystem::path, std::string> save(const std::string& name, std::string_view content) const;

 private:
  OpenFilesFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace desktop::edge_api
