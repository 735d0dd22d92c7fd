// The folder-watch trigger: a recursive watch of a granted folder that reports the files changed in each burst
// of activity, once the folder has been quiet for the debounce interval.
//
//   FolderWatchTrigger trigger(canonical_folder, "*.pdf", 750ms);
//   ... co_await trigger.run(events, cancel) ...      // "3 file(s) changed", "files": sorted, one per line
//
// Changes come from a watcher on a thread of its own: inotify, one watch per folder, added by hand as folders
// appear (with a scan of what a new folder already holds); when the system's watch limit is reached, at the
// start or for a folder that appears later, a watcher that polls modification times and sizes every 250 ms
// (after a late switch, what the unwatched folder holds is reported as changed). Neither follows a link out of the watched folder, so a
// link neither shows names from outside it nor makes the walk loop.
//
// Only created and modified paths count (renames give both names); a path counts when its name is valid text,
// does not begin with ".", no component is "_velmor_output", it is not a directory, and the glob (tested
// against the name alone: `*`, `?`, `[...]` with `!`, `{a,b}`; case-sensitive, the backslash an ordinary
// character) matches it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edge-core/error.hpp"
#include "edge-core/services/trigger.hpp"

namespace edge::services::watcher {

// A compiled file-name pattern.
class Glob {
 public:
  // The pattern, or the reason it does not compile.
  static std::expected<Glob, std::string> compile(std::string_view pattern);
  // Whether `name` (valid UTF-8) matches the whole pattern.
  bool matches(std::string_view name) const;

 private:
  // The pattern with its brace alternatives spelt out, each as code points.
  std::vector<std::u32string> alternatives_;
};

// Whether a changed path counts as a changed file (the rules above, in that order; the directory test last
// but one, the glob last). No glob: every name passes.
bool glob_match(const std::filesystem::path& path, const Glob* glob);

// The Config error "poll watch {path}: {message}" of a folder that the polling watcher cannot watch.
EdgeError poll_watch_error(const std::filesystem::path& path, std::string_view message);

// What a watcher reports, on its own thread.
enum class ChangeKind { create, modify, remove, access, other, any };
struct ChangeEvent {
  ChangeKind kind = ChangeKind::any;
  std::vector<std::filesystem::path> paths;
};
// Why a folder cannot be watched.
struct WatchFailure {
  std::string message;
  bool limit_reached = false;  // the system's limit on watches
  // While watching: the folder that appeared and could not be watched in full (its files may have gone
  // unreported); empty for other troubles.
  std::filesystem::path folder;
};

// Called once per event, or with what went wrong while watching.
using ChangeHandler = std::function<void(std::expected<ChangeEvent, WatchFailure>)>;

// A recursive watch of one folder; the handler runs on the watcher's thread until the watcher is destroyed.
class ChangeWatcher {
 public:
  virtual ~ChangeWatcher() = default;
  virtual std::expected<void, WatchFailure> watch_recursive(const std::filesystem::path& folder) = 0;
  // Reports what the system had noticed up to this call, then stops: the handler is not called afterwards.
  virtual void finish() = 0;
};

// The inotify watcher, or the message of inotify_init1.
std::expected<std::unique_ptr<ChangeWatcher>, std::string> native_watcher(ChangeHandler handler);
// The polling watcher: every `interval` it compares each entry's modification time and size with the last
// round. It follows a link only to a place inside the watched folder and walks no folder twice.
std::expected<std::unique_ptr<ChangeWatcher>, std::string> polling_watcher(ChangeHandler handler,
                                                                          std::chrono::milliseconds interval);

// The polling watcher's interval after a fallback.
inline constexpr std::chrono::milliseconds poll_interval{250};

struct FolderWatchOptions {
  // Makes the native watch fail as if the system's watch limit were reached (tests of the fallback).
  bool simulate_watch_limit = false;
};

class FolderWatchTrigger final : public supervisor::TriggerSource {
 public:
  FolderWatchTrigger(std::filesystem::path path, std::optional<std::string> glob, std::chrono::milliseconds debounce,
                     FolderWatchOptions options = {})
      : path_(std::move(path)), glob_(std::move(glob)), debounce_(debounce), options_(options) {}

  // Ends with success when cancelled or when the channel closes; fails when the glob does not compile or the
  // folder cannot be watched at all.
  base::rt::Task<std::expected<void, EdgeError>> run(supervisor::EventSender events,
                                                     base::rt::CancellationToken cancel) const override;

 private:
  std::filesystem::path path_;
  std::optional<std::string> glob_;
  std::chrono::milliseconds debounce_;
  FolderWatchOptions options_;
};

}  // namespace edge::services::watcher
