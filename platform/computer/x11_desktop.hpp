// The desktop of an X11 display.
//
// - Windows: the window manager's client list in stacking order (_NET_CLIENT_LIST_STACKING, topmost first), or
//   the root's children when no window manager runs; titles from _NET_WM_NAME, else WM_NAME.
// - Process ids as the server measured them (the X-Resource extension); _NET_WM_PID, which any client can set,
//   only where the server cannot say. Executables from /proc/<pid>/exe.
// - Activation through the window manager's _NET_ACTIVE_WINDOW requests, as an application and as a pager, or
//   by raising the window and setting the input focus.
// - Pixels from the root window (through a shared memory segment where the server offers one, else XGetImage);
//   input through XTEST: keys through a fixed virtual-key table, and characters the keyboard map lacks through
//   spare key codes, mapped to them and restored a second after their last use (clients read a key's meaning
//   only when they handle its event).
// - The screen counts as locked while the screen saver is on (MIT-SCREEN-SAVER), or while logind says the
//   session is locked (where the process runs in a logind session).
//
// The display is connected on first use, so that a process without a display can hold the desktop; each
// primitive then fails with the text of XOpenDisplay. A broken connection is opened again by the next call.
#pragma once

#include <memory>
#include <string>

#include "platform/computer/desktop.hpp"

namespace platform::computer {

// The display named `display`, or $DISPLAY when empty.
std::shared_ptr<Desktop> open_x11_desktop(std::string display = {});

}  // namespace platform::computer
