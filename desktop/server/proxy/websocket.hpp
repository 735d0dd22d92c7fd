// Platform websockets through the loopback server: each socket is accepted here and relayed message by message
// to the same path on the platform's websocket endpoint, with the user's session in its Cookie. Chat sockets of
// agents granted on this computer are recognised for the local chat.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "desktop/server/http.hpp"
#include "desktop/server/proxy/browser_socket.hpp"
#include "desktop/server/state.hpp"

namespace desktop::server::proxy {

namespace texts {
inline constexpr std::string_view bad_upgrade = "bad websocket upgrade";
}

// An authorized upgrade request: 101 and the socket's task, or 400 "bad websocket upgrade". `frame`: the target
// of the generated frame that asks, when a frame does.
base::rt::Task<Response> proxy_websocket(const LocalServerState& state, Request& request,
                                         const FrameTarget* frame = nullptr);

// The agent of a chat socket path: the segment after the last "/chat/ws/", as a UUID in any of its four forms.
std::optional<base::text::Uuid> local_chat_agent_id(std::string_view path);

// The agent of a generated frame's own chat socket: "/api/chat/ws/" and one segment holding the frame's agent
// id, the socket that its allow-list admits as that agent's. Any other path is no chat socket of the frame's,
// whatever it ends with.
std::optional<base::text::Uuid> frame_chat_agent_id(const FrameTarget& frame, std::string_view path);

// The agent whose chat socket this is, when the server runs in the application and the agent has applications
// granted on this computer: for the shell by the path alone, for a frame only its own agent's socket.
std::optional<base::text::Uuid> local_chat_agent(const LocalServerState& state, std::string_view path,
                                                 const FrameTarget* frame = nullptr);

// "http://" -> "ws://", "https://" -> "wss://"; any other text unchanged.
std::string websocket_url(std::string_view http_url);

}  // namespace desktop::server::proxy
