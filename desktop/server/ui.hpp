// The embedded web UI as the shell window gets it: the boot parameter exchanged for the boot cookie, the files
// with their media types, client-side routes answered with "index.html", and every HTML page carrying the tag
// that loads the desktop boot script. Also the start-up's check that the embedded index page can work at all.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/task.hpp"
#include "desktop/app_config/web_ui.hpp"
#include "desktop/server/http.hpp"
#include "desktop/server/state.hpp"

namespace desktop::server {

inline constexpr std::string_view kDesktopBootPath = "/__velmor_desktop_boot.js";
inline constexpr std::string_view kDesktopBootTag = R"(<script src="/__velmor_desktop_boot.js"></script>)";
inline constexpr std::string_view kUiLabel = "platform";

// The Content-Type of a path by its extension (letter case ignored); "application/octet-stream" when unknown.
std::string_view media_type(std::string_view path);

// The entry whose path equals `path` (with "\" read as "/"), byte for byte.
const app_config::WebUiFile* find_asset(const app_config::WebUi& ui, std::string_view path);

// The boot tag before the first "</head>" (else at the very start), unless the page names the script already
// or is not UTF-8.
std::string inject_desktop_boot_tag(std::string_view html);

// The shell pages' policy, with the frame hosts of this server allowed as frames.
std::string shell_ui_csp(const LocalServerState& state);

// The local scripts, style sheets and assets a page refers to, sorted, without repeats.
std::vector<std::string> referenced_assets(std::string_view html);

// Nothing when "index.html" is there, has the #root mount point and every file it refers to is embedded;
// else the message that says what is missing.
std::expected<void, std::string> check_embedded_index(const app_config::WebUi& ui);

// The router's fallback: every request no route takes.
base::rt::Task<Response> serve_ui(const LocalServerState& state, Request& request);

}  // namespace desktop::server
