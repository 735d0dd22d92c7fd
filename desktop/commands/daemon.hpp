// The desktop's requests to the installed runtime service over the daemon socket (edge-core/ipc/client.hpp).
// `status`, `pause` and `resume` must be answered within 3 seconds; `reload`, `drain` and the service commands
// wait as long as the service takes, and a caller that must not wait bounds them itself.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/rt/task.hpp"
#include "desktop/state/edge_state.hpp"
#include "edge-core/ipc/ipc.hpp"

namespace desktop::commands {

inline constexpr std::chrono::seconds kDaemonReplyLimit{3};
namespace text {
inline constexpr std::string_view kDaemonTimedOut = "Velmor runtime service did not respond within 3 seconds";
}

using DaemonResult = std::expected<base::json::Value, std::string>;

// One exchange, dropped (its connection closed) when it has not finished 3 seconds after the call began. A reply
// complete at the deadline still counts.
base::rt::Task<DaemonResult> daemon_request_with_timeout(std::string node_key, edge::ipc::DaemonRequest request);

// Copies the node key under the configuration lock (released before any traffic), then sends `request` with
// the limit for `status`, `pause` and `resume` and without one for every other kind.
base::rt::Task<DaemonResult> daemon_request(state::EdgeState& state, edge::ipc::DaemonRequest request);

}  // namespace desktop::commands
