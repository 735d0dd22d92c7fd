// System-wide key combinations through the desktop portal's GlobalShortcuts interface (version 1), for Wayland
// sessions: there an X11 key grab of XWayland sees keys only while an X11 window has the focus, which is no
// emergency stop. Each combination is a portal session of its own holding one shortcut whose preferred trigger is
// the combination (a session binds only once, and closing it releases its shortcut). The portal may bind other
// keys than asked for; the combination then counts as not registered, says which keys the desktop bound instead,
// and a press of those keys is still reported under it.
#pragma once

#include "platform/display_session.hpp"
#include "platform/ui/shortcuts.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ui::gtk {

namespace portal_text {
inline constexpr std::string_view kNoPortal = "this session offers no global shortcut portal";
inline constexpr std::string_view kNoAnswer = "the desktop's shortcut portal did not answer in time";
inline constexpr std::string_view kDeclined = "the desktop's shortcut portal was told not to bind it";
inline constexpr std::string_view kRefused = "the desktop's shortcut portal refused it";
inline constexpr std::string_view kNothingBound = "the desktop's shortcut portal bound no keys for it";
inline constexpr std::string_view kBoundInstead = "the desktop bound the stop to {} instead";
inline constexpr std::string_view kBoundUnnamed = "the desktop bound the stop to keys it does not name";
inline constexpr std::string_view kPortalGone = "the desktop's shortcut portal stopped";
}  // namespace portal_text

// The shortcut the portal is asked to bind, and what it shows the user beside it.
inline constexpr std::string_view kPortalShortcutId = "emergency-stop";
inline constexpr std::string_view kPortalShortcutDescription = "Stop all agents on this computer";

// The trigger that the XDG shortcuts format gives a combination: "CTRL+ALT+k" for "Ctrl+Alt+K", "CTRL+SHIFT+F12"
// for "Ctrl+Shift+F12"; none for a text that names no combination.
std::optional<std::string> preferred_trigger(std::string_view accelerator);

// Whether a portal's description of a trigger ("Ctrl+Alt+K", "Alt+Ctrl+K", "CTRL+ALT+k") names the combination.
bool trigger_names(std::string_view description, std::string_view accelerator);

struct PortalOptions {
  // The bus the portal is on; empty: the session bus.
  std::string bus_address;
  // How long one request of the portal may take to be answered (the portal may ask the user).
  std::chrono::milliseconds answer_limit = std::chrono::seconds(10);
};

// Presses and releases reach `handler` on the thread of the default main loop. The bus is connected at the
// first registration.
std::unique_ptr<GlobalShortcuts> make_portal_shortcuts(ShortcutHandler handler, PortalOptions options = {});

// What a session of this kind offers: the portal in a Wayland session, the X11 key grab otherwise.
std::unique_ptr<GlobalShortcuts> make_session_shortcuts(ShortcutHandler handler, SessionKind kind);

}  // namespace platform::ui::gtk
