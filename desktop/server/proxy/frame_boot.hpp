// The script every HTML page of a generated frame loads: it makes the frame's requests carry its token, gives
// the frame a small boot object of its own and sends generated-file and external links to the shell.
#pragma once

#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/rt/task.hpp"
#include "desktop/server/http.hpp"
#include "desktop/server/state.hpp"

namespace desktop::server::proxy {

inline constexpr std::string_view kFrameBootPath = "/__velmor_generated_frame_boot.js";
inline constexpr std::string_view kFrameBootTag = "<script src=\"/__velmor_generated_frame_boot.js\"></script>";

// The tag before the first "</head>", or at the start; a body that is not UTF-8 or names the script already is
// given back as it is.
std::string inject_frame_boot_tag(std::string html);

}  // namespace desktop::server::proxy

namespace desktop::server::proxy {

namespace texts {
inline constexpr std::string_view frame_token_required = "generated frame token required";
}

// The script text around the frame boot object, with the backends array and the shell origin in it.
std::string generated_frame_boot_js(const base::json::Value& personal_backends, std::string_view shell_origin);

// GET /__velmor_generated_frame_boot.js: only to a request that presents a frame token.
base::rt::Task<Response> serve_generated_frame_boot_js(const LocalServerState& state, Request& request);

}  // namespace desktop::server::proxy
