// The operations on the update record of the shared state: the check's outcomes, the download's steps, the
// tray's label and what the local API reads. Each takes the one lock of the part it touches, acts and lets go;
// none waits and none persists anything.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/value.hpp"
#include "desktop/records/updates.hpp"
#include "desktop/state/edge_state.hpp"

namespace desktop::updates {

inline constexpr std::string_view kLogTarget = "velmor_desktop_lib::updates";

// Why a check runs; only a manual check shows a dismissed version again.
enum class UpdateCheckReason { Startup, Periodic, Resume, Manual };
std::string_view reason_name(UpdateCheckReason reason);

// Why a download cannot begin; each caller says it in its own words.
enum class BeginDownloadError { AlreadyDownloading, AlreadyDownloaded, NoUpdate };

struct StatusSnapshot {
  // "idle", "no_feed", "available", "downloading", "downloaded" or "failed".
  std::string state;
  std::optional<records::UpdateInfo> available;
  std::optional<std::string> error;  // only while failed
  friend bool operator==(const StatusSnapshot&, const StatusSnapshot&) = default;
};

std::string_view state_name(const state::UpdateState& state);
bool is_downloading_or_downloaded(const state::UpdateState& state);

// The progress of the running download or install; copies share the one record.
class UpdateProgress {
 public:
  explicit UpdateProgress(std::shared_ptr<state::Guarded<std::optional<records::UpdateProgress>>> progress)
      : progress_(std::move(progress)) {}
  explicit UpdateProgress(const state::EdgeState& state) : UpdateProgress(state.update_progress) {}

  // One received chunk: counts it and records the announced total (every chunk repeats it).
  void add_downloaded(std::uint64_t length, std::optional<std::uint64_t> total);
  void mark_done();
  std::optional<records::UpdateProgress> snapshot() const;
  void set(std::optional<records::UpdateProgress> progress);

  // {"downloaded":…,"total":…,"installing":…,"done":…}; null when no download or install runs.
  static base::json::Value serialize(const std::optional<records::UpdateProgress>& progress);

 private:
  std::shared_ptr<state::Guarded<std::optional<records::UpdateProgress>>> progress_;
};

// A view of the state's update parts; copies share them.
class UpdateStatus {
 public:
  explicit UpdateStatus(const state::EdgeState& state)
      : status_(state.update_status), updated_from_(state.updated_from), progress_(state) {}

  // The update of available, downloading and downloaded, or the one a failure kept.
  std::optional<records::UpdateInfo> pending_version() const;
  // "Update available ({})", "Downloading update ({})" or "Restart to update ({})"; none otherwise.
  std::optional<std::string> tray_label() const;
  StatusSnapshot snapshot() const;
  bool is_available_version(std::string_view version) const;
  // The state's variant index, read without copying its payload.
  std::size_t state_index() const;
  bool is_downloading_or_downloaded() const;

  // Each leaves downloading and downloaded alone (false then); true when it replaced the state.
  bool set_no_feed();
  bool set_check_failed(std::string_view error);
  bool apply_check_result(const std::optional<records::UpdateInfo>& result, UpdateCheckReason reason,
                          std::string_view dismissed_version);

  // Available, or failed with a kept update: that update, now downloading.
  std::expected<records::UpdateInfo, BeginDownloadError> begin_download();
  // True once per available version: marks it announced.
  bool take_unannounced_available();
  // Downloaded: its content, and the state becomes idle; otherwise none.
  std::optional<std::pair<records::UpdateInfo, state::DownloadedUpdate>> take_downloaded();
  void set_state(state::UpdateState state);

  // The end of the last check that asked the feed.
  void record_check(base::text::Timestamp at);
  std::optional<base::text::Timestamp> last_check() const;

  std::optional<std::string> updated_from() const;
  void set_updated_from(std::optional<std::string> version);

  UpdateProgress& progress() { return progress_; }
  const UpdateProgress& progress() const { return progress_; }

 private:
  std::shared_ptr<state::Guarded<state::UpdateStatus>> status_;
  std::shared_ptr<state::Guarded<std::optional<std::string>>> updated_from_;
  UpdateProgress progress_;
};

// The label of `state` as the tray shows it (UpdateStatus::tray_label without the lock).
std::optional<std::string> tray_label(const state::UpdateState& state);

}  // namespace desktop::updates
