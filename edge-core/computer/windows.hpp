// The desktop test, window identity, listing and activation: the rules the computer backend runs before it
// touches any window, written once over the desktop primitives.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edge-core/computer/backend.hpp"
#include "platform/computer/desktop.hpp"

namespace edge::computer::windows {

using platform::computer::Desktop;
using platform::computer::WindowHandle;

// The text of a failed system call: "<function>: <message> (os error <code>)".
std::string win32_error(const platform::computer::Error& error);

// Whether the desktop takes input now. A failed query is an error; a locked screen is not.
Result<DesktopStatus> input_desktop_status(Desktop& desktop);
// The same test as a precondition: the locked screen's reason is the error.
Result<void> require_input_desktop(Desktop& desktop);

// "win32:" and the handle in lower-case hexadecimal without leading zeros.
std::string format_window_id(WindowHandle handle);
// The handle an id names; "invalid window id" unless it is "win32:" and a non-zero hexadecimal value of at most
// 64 bits (one leading "+" and leading zeros allowed).
Result<WindowHandle> parse_window_id(std::string_view window_id);

// The identity of a window, read now.
Result<WindowIdentity> window_identity(Desktop& desktop, WindowHandle handle);
// The revalidation every action runs before it touches a window: the window the identity names, as long as it
// still has that identity; otherwise "window identity changed before <action>".
Result<WindowHandle> verify_identity(Desktop& desktop, const WindowIdentity& expected, std::string_view action);

// The identities of the given windows in order; windows whose identity cannot be read are left out.
std::vector<WindowIdentity> collect_identities(Desktop& desktop, std::span<const WindowHandle> handles);
// The visible, titled top-level windows, topmost first.
Result<std::vector<WindowIdentity>> list_windows(Desktop& desktop);
// Brings the window to the foreground through the window manager, harder at each step; the identity read
// afterwards.
Result<WindowIdentity> activate_window(Desktop& desktop, const WindowIdentity& window);

}  // namespace edge::computer::windows
