// Platform websockets through the loopback server: chat sockets of agents granted on this computer go to the
// local chat, every other socket is relayed message by message to the platform with the user's session.
#pragma once

#include <optional>
#include <string_view>

#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "desktop/server/http.hpp"
#include "desktop/server/state.hpp"

namespace desktop::server::proxy {

namespace texts {
inline constexpr std::string_view bad_upgrade = "bad websocket upgrade";
}

// An authorized upgrade request: 101 and the socket's task, or 400 "bad websocket upgrade".
base::rt::Task<Response> proxy_websocket(const LocalServerState& state, Request& request);

}  // namespace desktop::server::proxy
