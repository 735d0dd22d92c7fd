// The answers of the local API's routes and the lookup of the desktop they act on, shared by every /edge
// router: success is compact JSON, every failure plain text whose whole body the page shows.
//
//   if (auto refused = boot_cookie_refusal(state, request)) co_return std::move(*refused);
//   auto desktop = desktop_runtime(state);
//   if (!desktop) co_return std::move(desktop.error());
//   co_return json_reply(base::json::Object{{"paused", true}});
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "desktop/server/http.hpp"
#include "desktop/server/state.hpp"

namespace desktop::state {
struct EdgeState;
}

namespace desktop::server {

namespace texts {
inline constexpr std::string_view runtime_unavailable = "desktop runtime unavailable";
inline constexpr std::string_view runtime_not_ready = "desktop runtime not ready";
}  // namespace texts

inline constexpr std::string_view kJsonContentType = "application/json";

// A value written compactly; its objects come out in byte order of their keys.
Response json_reply(const base::json::Value& value, std::uint16_t status = 200);
// Text that is JSON already (a record written in its declared member order).
Response json_text_reply(std::string json, std::uint16_t status = 200);
// A record in its declared member order; 500 with the writer's text should it not write.
template <class T>
Response record_reply(const T& record, std::uint16_t status = 200) {
  auto written = base::json::write(record);
  if (!written) return Response::text(500, written.error().to_string());
  return json_text_reply(std::move(*written), status);
}
// The status and the message as the whole plain-text body.
Response text_reply(std::uint16_t status, std::string_view message);

// 403 "boot cookie required" for a request without the boot cookie; none when it has it.
std::optional<Response> boot_cookie_refusal(const LocalServerState& state, const Request& request);

// The desktop a route acts on. The application is none in a server started without it (the self-test's), and
// its shared state is missing until set-up has registered it.
struct DesktopRuntime {
  std::shared_ptr<platform::ui::Application> app;
  std::shared_ptr<state::EdgeState> edge;
};
// 503 "desktop runtime unavailable" without the application.
std::expected<std::shared_ptr<platform::ui::Application>, Response> desktop_app(const LocalServerState& state);
// desktop_app, then 503 "desktop runtime not ready" without the shared state.
std::expected<DesktopRuntime, Response> desktop_runtime(const LocalServerState& state);
// The boot-cookie refusal, then desktop_runtime: the start of every route that acts on the desktop's state.
std::expected<DesktopRuntime, Response> guarded_runtime(const LocalServerState& state, const Request& request);

}  // namespace desktop::server
