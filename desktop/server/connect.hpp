// The connect pages: where the user points the desktop at another platform server before signing in. A new
// server URL is written into the configuration and the application restarts, since the session and the
// sign-in flow are tied to the server's host.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/rt/task.hpp"
#include "desktop/server/http.hpp"
#include "desktop/server/state.hpp"
#include "edge-core/config/config.hpp"

namespace desktop::state {
struct EdgeState;
}

namespace desktop::server {

namespace texts {
inline constexpr std::string_view open_from_shell = "open Velmor Desktop from the app shell first";
inline constexpr std::string_view url_required = "Server URL is required.";
inline constexpr std::string_view url_scheme = "URL must start with https:// or http://";
inline constexpr std::string_view could_not_save = "Could not save: ";
inline constexpr std::string_view save_join = "config save join: ";
}  // namespace texts

// "&", "<", ">" replaced ("&" first); double quotes stay.
std::string escape_html_text(std::string_view text);
// "&", the double quote and "<" replaced ("&" first); ">" stays.
std::string escape_html_attribute(std::string_view text);

std::string edge_connect_html(std::string_view server_url, std::optional<std::string_view> message);
std::string restarting_html();

// Loads "node.json" (the defaults when it is missing), sets `velmor_base_url` and saves it; blocking. The error
// is the display text of what failed.
std::expected<void, std::string> save_platform_url(const edge::config::EdgePaths& paths, const std::string& url);

// The same change made through the configuration lock of the shared state: the state's URL set, the
// configuration saved, and the old URL put back when the save fails.
base::rt::Task<std::expected<void, std::string>> save_platform_url_locked(std::shared_ptr<state::EdgeState> edge,
                                                                          std::string url);

// GET /edge-connect.
base::rt::Task<Response> edge_connect_page(const LocalServerState& state, Request& request);
// POST /edge-connect.
base::rt::Task<Response> edge_connect_submit(const LocalServerState& state, Request& request);

}  // namespace desktop::server
