// What the tray's menu does, how its update entry and the icon's tooltip follow the self-update, and the notice
// the first close of `main` shows (closing only hides it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/rt/task.hpp"
#include "desktop/state/edge_state.hpp"
#include "desktop/updates/status.hpp"
#include "platform/ui/app.hpp"

namespace desktop::shell {

namespace text {
inline constexpr std::string_view kTrayTooltipWithLabel = "Velmor Desktop — {}";
inline constexpr std::string_view kUpdateItemIdle = "Update available";
inline constexpr std::string_view kNoticeSaveFailed = "could not persist close-to-tray notice flag: {}";
inline constexpr std::string_view kNoticeTitle = "Still running in the tray";
inline constexpr std::string_view kNoticeMessage =
    "Velmor Desktop keeps running in the system tray, so agents and background work continue.\n\nReopen it by "
    "clicking the tray icon. To exit completely, right-click the tray icon and choose \"Quit Velmor Desktop\".";
// Where no tray shows the icon, with the tray's reason in place of {}.
inline constexpr std::string_view kNoTrayNoticeTitle = "Still running";
inline constexpr std::string_view kNoTrayNoticeMessage =
    "Velmor Desktop keeps running, so agents and background work continue. There is no tray icon to reopen it "
    "from: {}.\n\nTo reopen this window, start Velmor Desktop again. To exit completely, choose \"Quit Velmor "
    "Desktop\" in Settings.";
// The reason when the tray icon could not be made at all.
inline constexpr std::string_view kNoTrayIcon = "the tray icon could not be made";
}  // namespace text

namespace updates {
// The update entry's label for a state: none while idle, without a feed or failed.
using ::desktop::updates::tray_label;
// A failed check: the error, keeping the update that the previous state knew.
state::UpdateState failed_keeping_update(const state::UpdateState& previous, std::string error);
}  // namespace updates

// A click on a menu entry, by its id; unknown ids change nothing.
void on_tray_menu_event(platform::ui::Application& app, const std::string& item_id);

// The update entry (enabled exactly with a label) and the tooltip, from the update state.
void refresh_tray_update(platform::ui::Application& app, const state::EdgeState& state);

// From now on, each change of the update status that the update flow or the local API announces refreshes the
// update entry and the tooltip of `app`'s tray (nothing once the application is gone).
void follow_update_status(const std::shared_ptr<platform::ui::Application>& app, state::EdgeState& state);

// Once per configuration: the flag saved, then the notice (shown also when the save failed). Where nothing
// shows the tray icon, the notice says so, with the tray's reason, and points to starting the desktop again and
// to Settings instead of the icon.
base::rt::Task<void> close_to_tray_notice(std::shared_ptr<platform::ui::Application> app);

}  // namespace desktop::shell
