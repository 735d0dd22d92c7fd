// The desktop's side of the daemon socket: one signed request and its checked reply per connection.
//
//   auto result = co_await ipc::send_request(node_key, ipc::request::Status{});  // the reply's `result`
//
// The socket is the node server's own ("<runtime folder>/velmor-edge-<24 hex>", from the node key). The connect
// does not wait: no socket, nobody listening and a full queue fail at once. The server must run as this user or
// as root (SO_PEERCRED) before anything is written to it. There is no time limit here; a caller that must not
// wait bounds the call, and abandoning it closes the connection at once.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/rt/task.hpp"
#include "edge-core/ipc/ipc.hpp"

namespace edge::ipc {

namespace client_text {
inline constexpr std::string_view kConnectFailed = "connect to Velmor runtime service failed: {}";
inline constexpr std::string_view kInvalidResponse = "invalid IPC response: {}";
inline constexpr std::string_view kPeerRefused = "the socket's server runs as uid {}, neither this user (uid {}) nor root";
}  // namespace client_text

// The reply's `result` (null when it has none) when the service answered `ok` true; else one line saying why not:
// the signing, connect, frame, parse and reply-check texts, or the service's own `error`.
base::rt::Task<std::expected<base::json::Value, std::string>> send_request(std::string node_key,
                                                                          DaemonRequest request);

}  // namespace edge::ipc
