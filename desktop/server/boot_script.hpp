// The desktop boot script: the boot object through which the web UI finds the desktop, and the handlers that
// send generated-file and outside links (and the same requests of generated frames) to the local API instead
// of letting the web view navigate.
#pragma once

#include <string>
#include <string_view>

#include "base/rt/task.hpp"
#include "desktop/server/http.hpp"
#include "desktop/server/state.hpp"

namespace desktop::server {

namespace texts {
inline constexpr std::string_view trusted_shell_required = "trusted Desktop shell required";
}

inline constexpr std::string_view kConnectPath = "/edge-connect";
inline constexpr std::string_view kGeneratedFrameOpenPath = "/edge/generated-frames/open";

// "window.__VELMOR_DESKTOP__=" and the boot object, ";", a line break and the handler script.
std::string desktop_boot_js(const LocalServerState& state);

// GET /__velmor_desktop_boot.js: the script for the shell with its boot cookie, anew for every request.
base::rt::Task<Response> serve_desktop_boot_js(const LocalServerState& state, Request& request);

}  // namespace desktop::server
