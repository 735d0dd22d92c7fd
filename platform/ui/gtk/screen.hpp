// The window that has the focus, for the placement of windows that follow the user: asked of the X11 layer of
// computer use (the window manager's active window), whatever program owns it.
#pragma once

#include "platform/computer/desktop.hpp"
#include "platform/ui/screen.hpp"

#include <expected>
#include <string>

namespace platform::ui::gtk {

// The focused window's rectangle in physical pixels of the whole desktop; an error where X11 sees no focused
// window (none has the focus, or the session's windows are not X11's).
std::expected<Rect, std::string> foreground_rect(platform::computer::Desktop& desktop);

}  // namespace platform::ui::gtk
