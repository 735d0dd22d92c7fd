/*
 * Turns route results into responses and gathers the desktop objects a route needs. Each lookup
 * hands its failure back as a finished Response, so a chain stops at the first one and the route
 * can return it unchanged.
 */
#include "desktop/server/replies.hpp"

#include "base/json/writer.hpp"
#include "desktop/server/guards.hpp"
#include "desktop/state/edge_state.hpp"
#include "platform/ui/app.hpp"

namespace desktop::server {

Response json_reply(const base::json::Value& value, std::uint16_t status) {
  return json_text_reply(base::json::to_string(value), status);
}

Response json_text_reply(std::string json, std::uint16_t status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", std::string(kJsonContentType));
  r.body = std::move(json);
  return r;
}

// The message is copied, so the caller's view need not outlive the call.
Response text_reply(std::uint16_t status, std::string_view message) { return Response::text(status, std::string(message)); }

std::optional<Response> boot_cookie_refusal(const LocalServerState& state, const Request& request) {
  if (has_boot_cookie(state, request)) return std::nullopt;
  return text_reply(403, texts::boot_cookie_required);
}

std::expected<std::shared_ptr<platform::ui::Application>, Response> desktop_app(const LocalServerState& state) {
  if (!state.app) return std::unexpected(text_reply(503, texts::runtime_unavailable));
  return state.app;
}

std::expected<DesktopRuntime, Response> desktop_runtime(const LocalServerState& state) {
  auto app = desktop_app(state);
  if (!app) return std::unexpected(std::move(app.error()));
  auto edge = (*app)->try_state<state::EdgeState>();
  if (!edge) return std::unexpected(text_reply(503, texts::runtime_not_ready));
  // The result shares ownership, so both objects stay alive while a route holds it, even across a
  // co_await.
  return DesktopRuntime{std::move(*app), std::move(edge)};
}

std::expected<DesktopRuntime, Response> guarded_runtime(const LocalServerState& state, const Request& request) {
  // Checked before the lookup, so a request without the cookie gets 403 even when the desktop
  // would answer 503.
  if (auto refused = boot_cookie_refusal(state, request)) return std::unexpected(std::move(*refused));
  return desktop_runtime(state);
}

}  // namespace desktop::server
