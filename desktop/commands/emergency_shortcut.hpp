// The emergency shortcut: a system-wide key combination, chosen from a short fixed list, whose press engages
// the kill switch and brings `main` to the front.
#pragma once

#include <memory>
#include <string_view>

#include "base/rt/task.hpp"
#include "desktop/records/account.hpp"
#include "desktop/state/edge_state.hpp"
#include "platform/ui/app.hpp"

namespace desktop::commands {

namespace emergency_shortcut {

inline constexpr std::string_view kLogTarget = "velmor_desktop_lib::emergency_shortcut";

namespace text {
inline constexpr std::string_view kUnsupported = "unsupported saved emergency shortcut";
inline constexpr std::string_view kUnavailable = "emergency shortcut unavailable; shown in Desktop settings";
// The reason the settings page gives for a saved shortcut outside the list.
inline constexpr std::string_view kNotAChoice = "it is not one of the shortcuts Velmor Desktop offers";
}  // namespace text

// The saved shortcut, or the default when none is saved.
std::string configured(const edge::config::NodeConfig& config);

// Registers the saved (or default) shortcut once at start, reading the configuration without its locks (no
// other task runs yet). Failures are logged; no other shortcut is tried.
void register_at_startup(platform::ui::Application& app, state::EdgeState& state);

// Why `shortcut` is not registered, as the settings page shows it until it is registered; any part of the
// desktop that finds a shortcut unavailable records its reason here. Callers hold the shortcut gate, except
// the start-up, when no other task runs.
void record_refusal(state::EdgeState& state, std::string shortcut, std::string reason);
void clear_refusal(state::EdgeState& state, const std::string& shortcut);

// What the settings page shows, read under the shortcut gate and then the configuration lock: with the saved
// shortcut inactive, the reason recorded for it.
base::rt::Task<records::EmergencyShortcutStatus> status(std::shared_ptr<state::EdgeState> state,
                                                        platform::ui::GlobalShortcuts& shortcuts);

}  // namespace emergency_shortcut

namespace text {
inline constexpr std::string_view kHotkeyEngaged = "kill switch engaged via global hotkey";
inline constexpr std::string_view kHotkeyFailed = "hotkey kill switch: {}";
}  // namespace text
// A press that could not pause is told under the desktop's own target, an engaged one under the commands'.
inline constexpr std::string_view kHotkeyFailedLogTarget = "velmor_desktop_lib";

// One press of the shortcut: the pause of the kill switch, saved. Never resumes.
base::rt::Task<void> hotkey_kill_switch(std::shared_ptr<platform::ui::Application> app);

}  // namespace desktop::commands
