// System-wide key combinations as X11 key grabs on the root window, over a display connection of their own whose
// events the GLib main loop reads. A combination is grabbed with and without NumLock and CapsLock, so it works
// whatever their state; a combination another client holds is refused; a held combination's auto-repeat is one
// press.
#pragma once

#include "platform/ui/shortcuts.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace platform::ui::gtk {

namespace text {
inline constexpr std::string_view kHeldElsewhere = "the key combination is used by another program";
inline constexpr std::string_view kConsoleSwitch = "the X server keeps this key combination for switching consoles";
}  // namespace text

// "Ctrl+Alt+K": the modifier mask (Ctrl ControlMask, Alt Mod1Mask, Shift ShiftMask) and the key's symbol; none
// for a text that names no combination (no key, an unknown modifier or key, a key twice).
struct Chord {
  unsigned modifiers = 0;
  unsigned long keysym = 0;
  friend bool operator==(const Chord&, const Chord&) = default;
};
std::optional<Chord> parse_chord(std::string_view accelerator);

// Presses and releases reach `handler` on the main loop's thread. `display` empty: $DISPLAY. The connection
// opens at the first registration.
std::unique_ptr<GlobalShortcuts> make_x11_shortcuts(ShortcutHandler handler, std::string display = {});

}  // namespace platform::ui::gtk
