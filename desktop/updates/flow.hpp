// From a request to install an update to the end of the running application: check when nothing is known,
// download under a time limit, pause the PC's background work, install, and exit (or, after a failed install,
// bring the services back and say why).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/rt/task.hpp"
#include "desktop/records/updates.hpp"
#include "desktop/state/edge_state.hpp"

namespace platform::ui {
class Application;
}

namespace desktop::updates {

using AppPtr = std::shared_ptr<platform::ui::Application>;

inline constexpr std::chrono::seconds kDownloadLimit{1800};

namespace text {
inline constexpr std::string_view kAlreadyDownloading = "an update is already downloading; try again once it is ready";
inline constexpr std::string_view kNoUpdate = "no update is available";
inline constexpr std::string_view kDownloadTimedOut =
    "the download did not finish within {} minutes; check the connection and try again";
inline constexpr std::string_view kNoDownloadedUpdate = "no downloaded update to install";
inline constexpr std::string_view kInstallJoin = "update install join: {}";
inline constexpr std::string_view kClearDismissedFailed = "could not clear update_dismissed_version: {}";
inline constexpr std::string_view kNoLongerAvailable = "the update is no longer available";
inline constexpr std::string_view kNotWritable =
    "this installation cannot update itself: {} is not writable by this user; install the new version with the "
    "system's package manager";
}  // namespace text

// What the flow calls around the install. The product's steps unless the application keeps others (tests).
struct InstallSteps {
  std::function<base::rt::Task<std::expected<void, std::string>>(state::EdgeState&)> prepare;
  std::function<base::rt::Task<void>(state::EdgeState&)> restore;
  // Blocking: puts the downloaded update in place and starts the new instance.
  std::function<std::expected<void, std::string>(const state::DownloadedUpdate&)> install;
};

// The release's bytes (checked against its signature), or the local folder to install from.
base::rt::Task<std::expected<state::DownloadedUpdate, std::string>> download_update(
    AppPtr app, std::shared_ptr<state::EdgeState> state);

// Downloads `update` (just moved to downloading) within kDownloadLimit; leaves downloaded or failed.
base::rt::Task<std::expected<void, std::string>> download_with_deadline(records::UpdateInfo update, AppPtr app,
                                                                        std::shared_ptr<state::EdgeState> state);
// Installs what is downloaded; on success asks the application to exit with status 0.
base::rt::Task<std::expected<void, std::string>> install_downloaded(AppPtr app,
                                                                    std::shared_ptr<state::EdgeState> state);
// The whole road.
base::rt::Task<std::expected<void, std::string>> run_install(AppPtr app, std::shared_ptr<state::EdgeState> state);

// Whether this user may replace the running executable: its folder must be writable.
std::expected<void, std::string> ensure_installable();

// Blocking: the release's bytes over the running executable (the old one kept as "<exe>.old"), then the new
// instance started; or the local folder's install.
std::expected<void, std::string> install_update(const state::DownloadedUpdate& downloaded);

}  // namespace desktop::updates
