// Generated frames: the route that opens one on a frame host of its own with a new frame token, the validation
// of what it may show, and how a request of a frame presents its token (a header, the query or the Referer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <expected>

#include "base/rt/clock.hpp"
#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "desktop/server/boot_script.hpp"
#include "desktop/server/http.hpp"
#include "desktop/records/frame_request.hpp"
#include "desktop/server/proxy/frame_target.hpp"
#include "desktop/server/state.hpp"

namespace desktop::server::proxy {

inline constexpr std::string_view kFrameOpenPath = kGeneratedFrameOpenPath;

// A backslash, a "." or ".." segment, or "%2e", "%2f", "%5c" in any case: unsafe. Nothing is decoded first.
bool is_safe_frame_path(std::string_view path);

// The scheme and port of the frame origin: http or https with a port other than the scheme's default.
std::optional<std::pair<std::string, std::uint16_t>> frame_origin_parts(const LocalServerState& state);

// The only token parameter of a Referer on the requesting frame host's own origin.
std::optional<std::string> frame_token_from_referer(const LocalServerState& state, const Request& request);

struct PresentedToken {
  std::string token;
  FrameTarget target;
};
// The token a frame-host request presents, found unexpired in the table (its life then starts again at `now`)
// and minted for the very host the request names.
std::optional<PresentedToken> presented_frame_token(const LocalServerState& state, const Request& request,
                                                    base::rt::Instant now);

}  // namespace desktop::server::proxy

namespace desktop::server::proxy {

namespace texts {
inline constexpr std::string_view untrusted_open = "generated frames require the trusted Desktop shell";
inline constexpr std::string_view invalid_frame_request = "invalid generated frame request";
inline constexpr std::string_view frame_origin_unavailable = "generated frame origin is unavailable";
inline constexpr std::string_view not_relative = "generated frame target must be a relative Desktop path";
inline constexpr std::string_view invalid_target = "generated frame target is invalid";
inline constexpr std::string_view not_allowed = "generated frame target is not allowed";
inline constexpr std::string_view wrong_family = "published target has the wrong path family";
inline constexpr std::string_view no_published_segment = "published target must identify one published agent or team";
inline constexpr std::string_view team_needs_resource = "published team requires a team resource id";
inline constexpr std::string_view agent_without_resource = "published agent must not carry a team resource id";
inline constexpr std::string_view system_without_resource = "system agent must not carry a resource id";
inline constexpr std::string_view system_under_apps = "system agent target must be under /apps/<slug>/";
inline constexpr std::string_view system_agent_mismatch = "system agent target does not match its agent";
inline constexpr std::string_view preview_agent_mismatch = "preview target does not match its agent";
inline constexpr std::string_view builder_without_resource = "builder preview must not carry a team resource id";
inline constexpr std::string_view team_preview_needs_resource = "team preview requires a team resource id";
inline constexpr std::string_view team_preview_mismatch = "team preview target does not match its team";
}  // namespace texts

// The namespace under which the platform derives its system agents' ids from their app slugs (a build setting).
const base::text::Uuid& system_agent_namespace();

// The target of a frame request, or the message of its refusal; `expires_at` is left for the mint.
std::expected<FrameTarget, std::string_view> validate_frame_target(const records::FrameTargetQuery& request,
                                                                  const base::text::Uuid& system_namespace);

// From the shell page's own frame: the boot cookie, a Referer on the shell origin, no other Origin, and a
// Sec-Fetch-Dest of "iframe" when there is one.
bool is_trusted_frame_open_request(const LocalServerState& state, const Request& request);

// GET /edge/generated-frames/open: 307 to the frame URL with a new token.
base::rt::Task<Response> open_generated_frame(const LocalServerState& state, Request& request);

}  // namespace desktop::server::proxy
