// Who may reach what: the request guard in front of every route, the tests of where a request comes from (the
// shell host, a frame host), the boot cookie and the boot parameter through which the shell window gets it.
//
// The tests read only the request and the state's fixed texts; whatever they cannot read (a missing header, one
// that is not visible ASCII, an unreadable frame origin) fails them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/rt/task.hpp"
#include "desktop/server/http.hpp"
#include "desktop/server/state.hpp"

namespace desktop::server {

namespace texts {
inline constexpr std::string_view shell_required = "route requires the trusted Desktop shell";
inline constexpr std::string_view invalid_host = "invalid Desktop loopback host";
inline constexpr std::string_view boot_cookie_required = "boot cookie required";
inline constexpr std::string_view foreign_origin = "request from another origin refused";
}  // namespace texts

// Tab and the bytes 0x20 to 0x7E only.
bool visible_ascii(std::string_view text);
// The first line of a header, if it is visible ASCII.
std::optional<std::string_view> readable_header(const Request& request, std::string_view name);

// "edge={token}; Path=/; HttpOnly; SameSite=Strict".
std::string boot_cookie(std::string_view boot_token);

bool is_simple_token(std::string_view text);
// "/edge", "/edge/...", "/edge-connect", "/__velmor_desktop_boot.js".
bool is_shell_only_path(std::string_view path);

bool is_desktop_shell_host(const LocalServerState& state, const Request& request);
bool is_generated_frame_host(const LocalServerState& state, const Request& request);
// From the shell host, with the `edge` cookie holding the boot token in the first Cookie header.
bool has_boot_cookie(const LocalServerState& state, const Request& request);
// The query's first "boot=" piece carries the boot token, exactly as sent.
bool query_has_boot_token(std::string_view target, const LocalServerState& state);

// The port of the frame origin: an http or https URL naming a port other than its scheme's default.
std::optional<std::uint16_t> frame_origin_port(std::string_view frame_origin);

// Whether a request that can change something (any method but GET and HEAD, or a websocket upgrade) was made by
// a page of another origin than the one of the host it is sent to: the shell's own origin on the shell host, the
// frame host's on a frame host. A request without Origin (the desktop itself, a command-line client) and one to
// a sign-in callback, which an identity provider posts to, are not.
bool from_foreign_origin(const LocalServerState& state, const Request& request, bool shell_host);

// The layer around every route: shell-only paths from the shell host alone, no host but the shell's and the
// frame hosts, and no request that changes something from a page of another origin.
base::rt::Task<Response> guard_middleware(const LocalServerState& state, Request& request, Next next);
// The guard's answer to a request it refuses; none for one it lets through.
std::optional<Response> guard_refusal(const LocalServerState& state, const Request& request);
// guard_middleware over the router's state, for a router's layer: it hands on the next step's task, which must
// not refer to the Next object itself (the router's does not).
Middleware guard_layer();

}  // namespace desktop::server
