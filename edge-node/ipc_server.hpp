// The daemon socket: the desktop's remote control of a running node.
//
// The socket is "<runtime folder>/velmor-edge-<24 hex>", named from the node key, in an owner-only folder and
// itself owner-only. Every accepted peer is checked with SO_PEERCRED against the owner's uid (or root) before
// anything is read from it. A connection carries exactly one request: a 4-byte little-endian length (1 to
// 1 MiB) and a JSON AuthenticatedRequest, answered by one frame of the same form holding a signed
// AuthenticatedResponse. A request that fails any check gets no reply: the connection is closed and the
// reason logged as "rejected daemon IPC request: {}", at most once a second for each reason (the next line of
// that reason counts those left out).
//
// Every connection reads its request concurrently under a deadline of its own (five seconds from the accept), so
// no client, silent or slow, delays the request of another. Up to 256 connections are open at once; a client
// past that is closed at once, without a reply, and the node serves on.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "base/rt/cancel.hpp"
#include "base/rt/task.hpp"
#include "edge-core/ipc/socket_frame.hpp"
#include "edge-core/ipc/ipc.hpp"

namespace node::ipc_server {

// Answers one verified request with its reply body ({"ok":true,...} or {"ok":false,"error":...}).
using RequestHandler = std::function<base::rt::Task<base::json::Value>(edge::ipc::DaemonRequest)>;

struct ServerOptions {
  // Open connections; a client past them is turned away at the accept.
  std::size_t max_connections = 256;
  // From the accept to the last byte of the request.
  std::chrono::milliseconds read_deadline{5000};
  // The folder of the socket; none: the checked runtime folder (platform::sockets::runtime_dir).
  std::optional<std::filesystem::path> socket_dir;
};

using edge::ipc::max_request_bytes;

// Serves until `shutdown` is cancelled, then returns success; connections in progress finish on their own. Ends
// early with an error only when the socket itself fails: "create named-pipe security descriptor failed: {}" (an
// owner SID that names no Unix user), "create daemon named pipe failed: {}" (the socket cannot be made, or
// another live server holds it) or "named-pipe connect failed: {}" (accepting fails).
base::rt::Task<std::expected<void, std::string>> serve(std::string node_key, std::string owner_sid,
                                                       RequestHandler handler, base::rt::CancellationToken shutdown,
                                                       ServerOptions options = {});

}  // namespace node::ipc_server
