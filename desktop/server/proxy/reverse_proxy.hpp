// The platform's HTTP routes through the loopback server: who may reach the platform (the shell with its boot
// cookie, the sign-in callbacks, generated frames by token within their allow-list), the platform URL of a
// local path, and the reduced request that goes upstream with the desktop's cookies, its answer streamed back.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/rt/task.hpp"
#include "desktop/server/http.hpp"
#include "desktop/server/proxy/frame_target.hpp"
#include "desktop/server/state.hpp"

namespace desktop::server::proxy {

inline constexpr std::size_t kProxyBodyLimit = 67'108'864;

namespace texts {
inline constexpr std::string_view missing_authorization = "missing Desktop proxy authorization";
inline constexpr std::string_view frame_origin_required = "generated content requires the dedicated frame origin";
inline constexpr std::string_view frame_route_refused = "route is not available to generated Desktop frames";
inline constexpr std::string_view upstream_error = "upstream error: ";
}  // namespace texts

// The handler of every proxied route family ("/api", "/auth", "/v1", "/published-chat", "/apps").
base::rt::Task<Response> reverse_proxy(const LocalServerState& state, Request& request);

// The platform URL of a local request URI (path and query; token parameters dropped).
std::string upstream_url(const LocalServerState& state, std::string_view uri);
// Both without trailing "/": the builder is served by the platform itself.
bool builder_on_platform(std::string_view platform_base, std::string_view builder_base);
// "/published-chat/...", "/apps/...", and a builder project's preview.
bool is_generated_content_path(std::string_view path);
// Whether a frame of `target` may send `method` to `path`.
bool frame_may_access(const FrameTarget& target, std::string_view method, std::string_view path);

}  // namespace desktop::server::proxy
