// The display going away under a running desktop: the X server ends (a connection of ours breaks), or the web
// engine's sandboxed processes can no longer reach it (its socket file is gone, and a new web process then
// fails at its start, which the engine reports as a fatal error of this process). Either way the toolkit or the
// engine would end the process on the spot (status 1 without a word of ours, or a trap with a core dump);
// watched, the loss goes to one handler instead, which ends the process itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ui::gtk {

// The socket file of an X display on this machine (":N", ":N.S", "unix:N"), which the web engine's sandbox
// hands its processes; none for a display name of another form (another host, a path).
std::optional<std::filesystem::path> local_display_socket(std::string_view display);

// Whether a new client on this machine, the web engine's sandboxed processes among them, can still reach
// `display`: its socket file is there (for a local display) and the server takes a connection.
bool display_reachable(const std::string& display);

// Called with the display's name, on whichever thread met the loss; it must not return.
using DisplayLostHandler = void (*)(const std::string& display);

// From now on, once per process (the first call counts): a broken connection to the X server, and a fatal
// error of the web engine or the toolkit that comes while `display` is out of reach, go to `on_lost`. A fatal
// error while the display is fine is left as it was: a fault of its own, with its core dump.
void watch_display_loss(std::string display, DisplayLostHandler on_lost);

}  // namespace platform::ui::gtk
