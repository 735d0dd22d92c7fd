// The MCP bridge on the node's side: the reply envelopes, the server entry handed to a runtime, and the session
// that serves one runtime's `mcp-bridge` client: the token first, then initialize, ping, tools/list and
// tools/call, one request at a time. Every tool call passes the control-plane check, the capability filter and
// (for a delegated task) governance before its group runs it; a failed call is a tool result marked as an
// error, never a JSON-RPC error.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/rt/cancel.hpp"
#include "base/rt/task.hpp"
#include "edge-core/bridges/bridge_transport.hpp"
#include "edge-core/bridges/mcp_tools.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/personal_runtimes/runtime.hpp"
#include "edge-core/personal_runtimes/store.hpp"

namespace edge::bridges::mcp_bridge {

inline constexpr std::string_view kServerName = "velmor";
inline constexpr std::string_view kBridgeArgument = "mcp-bridge";
inline constexpr std::string_view kTokenVariable = "VELMOR_MCP_BRIDGE_TOKEN";
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
// The version `initialize` gives in `serverInfo`: a wire value that runtimes see, not the program's own version.
inline constexpr std::string_view kServerVersion = "0.1.0";
inline constexpr std::int64_t kMethodNotFound = -32601;

// What one bridge serves, built once by its owner and shared read-only with the session.
struct BridgeSessionContext {
  std::string user_id;
  std::string device_id;
  std::string agent_id;
  std::string task_id;
  base::text::Uuid connection_id;
  personal_runtimes::GovernanceContext governance;
  std::shared_ptr<const McpToolProvider> tool_provider;
  std::vector<std::string> allowed_capabilities;  // a tool is served only when its capability is listed
  bool ungoverned = false;  // the cloud-tool bridge of a personal model run: no governance decision per call
};

// {"id", "jsonrpc": "2.0", "result"} and {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}; the id as
// received.
base::json::Value result_reply(base::json::Value id, base::json::Value result);
base::json::Value error_reply(base::json::Value id, std::int64_t code, std::string_view message);

// name "velmor", the command, args ["mcp-bridge"], env [("VELMOR_MCP_BRIDGE_TOKEN", token)].
personal_runtimes::McpServerEntry bridge_server_entry(std::string command, std::string token);
// {"args", "command", "env": [{"name", "value"}], "name"}.
base::json::Value server_entry_json(const personal_runtimes::McpServerEntry& entry);

// Kimi and MiniMax may only be used once the user has switched on unverified integrations; nothing when the
// provider may be used.
std::optional<personal_runtimes::ProviderFailure> unverified_integrations_error(
    personal_runtimes::PersonalProvider provider, bool unverified_integrations_enabled);

// The tools the session may serve, in the group's order.
std::vector<McpToolDefinition> allowed_tools(const BridgeSessionContext& context);

// {"description", "inputSchema", "name"} of each definition, in order.
std::vector<base::json::Value> tool_list_entries(std::vector<McpToolDefinition> definitions);

// The label in front of a failed call's message: "velmor_offline", "outside_workspace", "denied_by_policy",
// "approval_timed_out", "tool_failed".
std::string_view failure_label(personal_runtimes::ProviderErrorCode code);

// The result of `initialize`.
base::json::Value initialize_result();

// Serves one connected client to its end. Nothing is written before the token is accepted. Ends normally on
// cancellation, on the end of input or a read error after the handshake, and on a failed write; with
// runtime_crashed when the client goes before authenticating, policy_denied "bridge authentication failed"
// for a wrong token.
base::rt::Task<std::expected<void, personal_runtimes::ProviderFailure>> serve_session(
    bridge_transport::Stream stream, std::shared_ptr<const BridgeSessionContext> context, std::string_view token,
    base::rt::CancellationToken cancel);

}  // namespace edge::bridges::mcp_bridge
