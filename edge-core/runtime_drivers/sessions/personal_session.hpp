// A live runtime session for a personal model run: the run's connection and workspace checked, the session
// already running for the same run reused, or a new one started (resuming the provider's earlier conversation
// when the run asks for it), with the run's cloud tools offered through a bridge of their own. Also the two
// background tasks that serve one MCP bridge connection: the cloud-tool bridge of a run and the bridge of a
// delegated task.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/rt/cancel.hpp"
#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/bridges/bridge_transport.hpp"
#include "edge-core/personal_runtimes/manager.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/personal_runtimes/runtime.hpp"

namespace edge::bridges::mcp_bridge {
struct BridgeSessionContext;
}  // namespace edge::bridges::mcp_bridge

namespace edge::personal_runtimes {

struct PersonalSession {
  std::shared_ptr<RuntimeSession> session;
  // The provider's conversation was resumed, or a live session was reused while a resume was asked for.
  bool resumed = false;
  // A resume was asked for, but a new conversation was started: the run's earlier context is gone.
  bool resume_replaced = false;
};

namespace manager {

inline constexpr std::string_view kLogTarget = "velmor_edge_core::personal_runtimes::manager";

// The session of run `spec.session_key`. The spec's `mcp_servers` are replaced by the cloud-tool bridge's entry
// (none without a bridge launch or without cloud tools) and its `cloud_tools` by `cloud_tools`. Failures:
// session_not_found "this personal connection no longer exists on the selected device", "this personal
// connection does not belong to the signed-in user and device", "this run id is already bound to another
// personal session"; authentication_required "{name} is not connected on this device"; the workspace check's;
// turn_cancelled "the personal model run was cancelled before provider startup"; the driver's. A resume that
// fails with session_not_found or unsupported_capability starts a new conversation when
// `allow_fresh_fallback` is set.
base::rt::Task<std::expected<PersonalSession, ProviderFailure>> start_personal_session(
    std::shared_ptr<PersonalRuntimeManager> manager, SessionSpec spec, std::string user_id, std::string device_id,
    const GovernanceContext& governance, std::shared_ptr<bridges::CloudToolExecutor> cloud_tools,
    base::text::Uuid connection_id, std::optional<std::string> resume_session_id, bool allow_fresh_fallback);

// Serve one bridge connection to its end and log a failure at debug level ("cloud-tool MCP bridge session
// ended: {}" and "MCP bridge session ended: {}"). They own the pipe and the token.
base::rt::Task<void> cloud_tool_bridge_session_task(
    bridges::bridge_transport::BridgePipe pipe, std::string token,
    std::shared_ptr<const bridges::mcp_bridge::BridgeSessionContext> context, base::rt::CancellationToken cancel);
base::rt::Task<void> mcp_bridge_session_task(bridges::bridge_transport::BridgePipe pipe, std::string token,
                                             std::shared_ptr<const bridges::mcp_bridge::BridgeSessionContext> context,
                                             base::rt::CancellationToken cancel);

// The bridge entry for `executable` and a fresh token, with the session that waits for the runtime's
// `mcp-bridge` client spawned in the background on a child of `cancel`; nothing when the pipe cannot be made
// (logged as a warning: `unavailable` followed by the failure).
std::optional<McpServerEntry> launch_bridge(const std::filesystem::path& executable,
                                            std::shared_ptr<const bridges::mcp_bridge::BridgeSessionContext> context,
                                            const base::rt::CancellationToken& cancel, bool cloud_tools,
                                            std::string_view unavailable);

}  // namespace manager

}  // namespace edge::personal_runtimes
