// The tray's two ways into the self-update, with every dialog they show, and the start-up task that remembers
// which version ran last.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/rt/task.hpp"
#include "platform/ui/app.hpp"

namespace desktop::shell {

namespace text {
inline constexpr std::string_view kUpdatesTitle = "Updates";
inline constexpr std::string_view kNotReady = "Desktop runtime is not ready yet.";
inline constexpr std::string_view kCheckFailed =
    "Update check unavailable: {}\n\nOpen avatar menu → Desktop app, or set a local feed (~/Velmor-Update-Feed) "
    "after publish-local-update.";
inline constexpr std::string_view kNoFeed = "This server does not publish desktop updates.";
inline constexpr std::string_view kUpToDate = "Velmor Desktop is up to date.";
inline constexpr std::string_view kPromptWithNotes = "Update available: {} → {}.\n\n{}\n\nInstall now? The app will restart.";
inline constexpr std::string_view kPrompt = "Update available: {} → {}.\n\nInstall now? The app will restart.";
inline constexpr std::string_view kInstallFailed = "Update failed: {}";
inline constexpr std::string_view kInstall = "Install";
inline constexpr std::string_view kLater = "Later";
inline constexpr std::string_view kRestartFailed = "restart to update failed: {}";
inline constexpr std::string_view kLastRunSaveFailed = "could not persist last_run_version: {}";
}  // namespace text

inline constexpr std::string_view kUpdatesLogTarget = "velmor_desktop_lib::updates";

// "Check for updates…": the check, then its dialog; an update found is offered for install.
base::rt::Task<void> check_for_updates_menu_task(std::shared_ptr<platform::ui::Application> app);
// The install prompt's answer: only "Install" starts the install.
void on_install_prompt_answer(std::shared_ptr<platform::ui::Application> app, const std::optional<std::string>& answer);
base::rt::Task<void> install_update_task(std::shared_ptr<platform::ui::Application> app);

namespace updates {
// The update entry: installs a downloaded update, else shows `main`, where the page shows the update.
base::rt::Task<void> restart_to_update_task(std::shared_ptr<platform::ui::Application> app);
// At every start: the running version saved as the last run one; the one before it, when it differs and is
// not empty, becomes `updated_from`.
base::rt::Task<void> record_last_run_version(std::shared_ptr<platform::ui::Application> app, std::string version);
}  // namespace updates

}  // namespace desktop::shell
