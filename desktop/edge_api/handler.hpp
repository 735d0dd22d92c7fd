// What the /edge handlers share beside the server's reply helpers: the state a handler is given, and blocking
// work awaited without holding a runtime thread.
#pragma once

#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/rt/blocking.hpp"
#include "base/rt/task.hpp"
#include "desktop/server/extract.hpp"
#include "desktop/server/http.hpp"
#include "desktop/server/replies.hpp"
#include "desktop/server/state.hpp"

namespace desktop::edge_api {

using server::Request;
using server::Response;

inline constexpr std::string_view kLogTarget = "velmor_desktop_lib::edge_api";

namespace text {
inline constexpr std::string_view kTaskFailed = "background task failed";
}  // namespace text

// The local server's state, which it hands every request.
inline const server::LocalServerState& server_state(const Request& request) {
  return request.state<server::LocalServerState>();
}

// `f` on the runtime's blocking workers; 500 "background task failed" when it ends without a result.
template <class F, class R = std::invoke_result_t<F&>>
base::rt::Task<std::expected<R, Response>> blocking(F f) {
  auto done = co_await base::rt::spawn_blocking(std::move(f));
  if (!done) co_return std::unexpected(server::text_reply(500, text::kTaskFailed));
  co_return std::move(*done);
}


}  // namespace desktop::edge_api
