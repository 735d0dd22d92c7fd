// Desktop mode of the executable: logging, the exit signals, the application context, the framework layer's
// backend and the shell's event loop.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/backend.hpp"

namespace app {

// The backend the environment asks for: the headless one under VELMOR_SHELL=headless, else the GTK one, which
// needs a display. The factory fails (and the start ends with status 101) when there is none to be had.
platform::ui::BackendFactory select_backend();

// Runs the desktop until it exits; the process's status (101 when it could not be built or set up).
int run_desktop(std::vector<std::string> args, platform::ui::BackendFactory factory);

// The local server's self-test (`--smoke-ui`): its line on standard output and status 0, or "smoke-ui failed: "
// and the failure on standard error and status 1.
int run_smoke_ui();

}  // namespace app
