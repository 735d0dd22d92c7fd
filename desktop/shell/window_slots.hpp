// The shell's part of the window services: its slots filled from them.
#pragma once

#include <memory>

#include "desktop/state/window_services.hpp"

namespace desktop::shell {

struct ShellSlots;

// Fills the shell's slots with the deep links, the emergency shortcut, the last-run version, the tray menu's
// actions, the close-to-tray notice and the hotkey's kill switch; the deep-link step, the first of set-up,
// also puts `services` into the managed state. The caller sets `services->app` once the application exists.
void add_window_slots(ShellSlots& slots, std::shared_ptr<state::WindowServices> services);

}  // namespace desktop::shell
