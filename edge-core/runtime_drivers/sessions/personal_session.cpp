/*
 * Opens the provider session for a personal run, or hands back the one already live under the same
 * session key. The connection is checked for existence, owner, status and workspace before
 * anything is started. The run's cloud tools are then offered through a bridge that is served in
 * the background, a runtime is picked by provider, and a session is resumed or started on it. The
 * manager's table of active sessions ties calls together: it is consulted before the start and
 * filled after it.
 */
#include "edge-core/runtime_drivers/sessions/personal_session.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/rt/select.hpp"
#include "edge-core/runtime_drivers/acp/driver.hpp"
#include "edge-core/bridges/cloud_tool_executor.hpp"
#include "edge-core/personal_runtimes/governance.hpp"
#include "edge-core/bridges/mcp_bridge.hpp"

namespace edge::personal_runtimes::manager {

namespace rt = base::rt;
namespace bt = bridges::bridge_transport;
using Started = std::expected<PersonalSession, ProviderFailure>;

namespace texts {
constexpr std::string_view kConnectionGone = "this personal connection no longer exists on the selected device";
constexpr std::string_view kNotYours = "this personal connection does not belong to the signed-in user and device";
constexpr std::string_view kAlreadyBound = "this run id is already bound to another personal session";
constexpr std::string_view kCancelled = "the personal model run was cancelled before provider startup";
constexpr std::string_view kCloudBridgeUnavailable = "cloud-tool MCP bridge unavailable: {}";
constexpr std::string_view kCloudBridgeEnded = "cloud-tool MCP bridge session ended: {}";
constexpr std::string_view kBridgeEnded = "MCP bridge session ended: {}";
}  // namespace texts

namespace {

// Serves one bridge connection to its end; an error is only logged, as nobody awaits the result.
// `ended` is a format string chosen at run time, so fmt cannot check it while compiling: it must
// ask for no more than the one argument.
rt::Task<void> serve_bridge(bt::BridgePipe pipe, std::string token,
                            std::shared_ptr<const bridges::mcp_bridge::BridgeSessionContext> context,
                            rt::CancellationToken cancel, std::string_view ended) {
  auto served = co_await bt::serve_bridge_connection(std::move(pipe), std::move(context), token, std::move(cancel));
  if (!served) base::log::debug(kLogTarget, fmt::format(fmt::runtime(ended), served.error().display()));
}

}  // namespace

rt::Task<void> cloud_tool_bridge_session_task(bt::BridgePipe pipe, std::string token,
                                              std::shared_ptr<const bridges::mcp_bridge::BridgeSessionContext> context,
                                              rt::CancellationToken cancel) {
  co_await serve_bridge(std::move(pipe), std::move(token), std::move(context), std::move(cancel),
                        texts::kCloudBridgeEnded);
}

rt::Task<void> mcp_bridge_session_task(bt::BridgePipe pipe, std::string token,
                                       std::shared_ptr<const bridges::mcp_bridge::BridgeSessionContext> context,
                                       rt::CancellationToken cancel) {
  co_await serve_bridge(std::move(pipe), std::move(token), std::move(context), std::move(cancel), texts::kBridgeEnded);
}

// Creates the pipe, starts serving it and returns the server entry the runtime needs to connect.
// On a pipe failure it logs a warning and returns nothing, so the caller can go on without the
// bridge.
std::optional<McpServerEntry> launch_bridge(const std::filesystem::path& executable,
                                            std::shared_ptr<const bridges::mcp_bridge::BridgeSessionContext> context,
                                            const rt::CancellationToken& cancel, bool cloud_tools,
                                            std::string_view unavailable) {
  std::string token = bt::new_bridge_token();
  auto pipe = bt::create_bridge_pipe(token);
  if (!pipe) {
    base::log::warn(kLogTarget, fmt::format(fmt::runtime(unavailable), pipe.error().display()));
    return std::nullopt;
  }
  // Nothing waits for the bridge: it ends with the runtime's connection or with the owner's cancellation.
  auto serve = cloud_tools ? &cloud_tool_bridge_session_task : &mcp_bridge_session_task;
  (void)rt::spawn(serve(std::move(*pipe), token, std::move(context), cancel.child()));
  return bridges::mcp_bridge::bridge_server_entry(executable.string(), std::move(token));
}

// Returns the session with two flags: whether it counts as resumed, and whether a fresh one
// replaced a failed resume. `governance` is held by reference, so it must outlive the awaited
// call.
rt::Task<Started> start_personal_session(std::shared_ptr<PersonalRuntimeManager> manager, SessionSpec spec,
                                         std::string user_id, std::string device_id,
                                         const GovernanceContext& governance,
                                         std::shared_ptr<bridges::CloudToolExecutor> cloud_tools,
                                         base::text::Uuid connection_id, std::optional<std::string> resume_session_id,
                                         bool allow_fresh_fallback) {
  auto connection = manager->store()->get(connection_id);
  if (!connection) co_return std::unexpected(ProviderFailure(ProviderErrorCode::session_not_found, texts::kConnectionGone));
  // Shares the error code of a missing connection; only the message tells the two apart.
  if (connection->user_id != user_id || connection->device_id != device_id) {
    co_return std::unexpected(ProviderFailure(ProviderErrorCode::session_not_found, texts::kNotYours));
  }
  if (connection->status != ConnectionStatus::connected) {
    co_return std::unexpected(not_connected_failure(connection->provider));
  }
  if (auto workspace = governance::check_task_workspace(governance, spec.workspace); !workspace) {
    co_return std::unexpected(std::move(workspace.error()));
  }

  // Built before the start so that it can be compared with a live session. Its `session` stays
  // null until one has been opened, and then the same object is registered.
  ActiveSession identity{.user_id = user_id,
                         .device_id = device_id,
                         .agent_id = spec.agent_id,
                         .session_key = spec.session_key,
                         .connection_id = connection->id,
                         .session = nullptr};
  // Reuse needs the same identity as well as the same key. It returns before a bridge or runtime
  // is made, and counts as resumed only if the caller passed a resume id.
  if (auto live = co_await manager->active_session(spec.session_key)) {
    if (!live->same_identity(identity)) {
      co_return std::unexpected(ProviderFailure(ProviderErrorCode::session_not_found, texts::kAlreadyBound));
    }
    co_return PersonalSession{live->session, resume_session_id.has_value(), false};
  }

  // Whatever the caller listed, the runtime gets the run's own cloud-tool bridge or no MCP server at all.
  std::vector<McpServerEntry> servers;
  const auto launch = manager->bridge_launch();
  // A null executor counts as an empty tool list, and without tools or launch settings no bridge
  // is made.
  const auto definitions = cloud_tools ? cloud_tools->definitions() : std::vector<bridges::CloudToolDefinition>{};
  if (launch && !definitions.empty()) {
    auto context = std::make_shared<bridges::mcp_bridge::BridgeSessionContext>();
    context->user_id = user_id;
    context->device_id = device_id;
    context->agent_id = spec.agent_id;
    context->task_id = spec.session_key;
    context->connection_id = connection->id;
    context->governance = governance;
    context->tool_provider = std::make_shared<bridges::mcp_bridge::CloudToolGroup>(cloud_tools);
    // The allowed capabilities come from the same definitions that decided whether to open the
    // bridge, one for each tool.
    for (const auto& d : definitions)
      context->allowed_capabilities.push_back(bridges::mcp_bridge::cloud_tool_capability(d.name));
    context->ungoverned = true;
    // No entry means the pipe could not be made: the session still starts, just without cloud
    // tools.
    if (auto entry = launch_bridge(launch->executable, std::move(context), governance.cancel, true,
                                   texts::kCloudBridgeUnavailable)) {
      servers.push_back(std::move(*entry));
    }
  }
  spec.mcp_servers = std::move(servers);
  spec.cloud_tools = cloud_tools;

  const auto cancelled = [] { return ProviderFailure(ProviderErrorCode::turn_cancelled, texts::kCancelled); };
  if (governance.cancel.is_cancelled()) co_return std::unexpected(cancelled());

  std::shared_ptr<PersonalRuntime> runtime;
  if (connection->provider == PersonalProvider::minimax) {
    // A driver of its own, bound to this connection's key, whichever MiniMax connection the shared key source
    // serves at the moment.
    auto driver = std::make_shared<acp::AcpDriver>(store::RuntimeHomes(manager->runtime_root()),
                                                   PersonalProvider::minimax, manager->client_version());
    runtime = acp::set_shared_handler(
        std::move(driver),
        std::make_shared<const MinimaxKeySource>(session_minimax_key(manager->store(), connection->id)));
  } else {
    auto found = manager->runtime_for(connection->provider);
    if (!found) co_return std::unexpected(std::move(found.error()));
    runtime = std::move(*found);
  }
  // Checked again so that a cancellation arriving while the runtime was being obtained stops the
  // run before a provider session is opened.
  if (governance.cancel.is_cancelled()) co_return std::unexpected(cancelled());

  PersonalSession out;
  if (resume_session_id) {
    // `spec` is passed without a move because the fallback below may still need it for a fresh
    // start.
    auto resumed = co_await runtime->resume_session(*resume_session_id, spec);
    if (resumed) {
      out = {std::move(*resumed), true, false};
    } else {
      // The code is copied first, since the error itself may be moved out below. Only a missing
      // session or an unsupported resume can lead to a fresh start, and only if the caller allows
      // it; a rate_limited failure, say, goes straight back.
      const auto code = resumed.error().code;
      const bool fresh = allow_fresh_fallback &&
                         (code == ProviderErrorCode::session_not_found || code == ProviderErrorCode::unsupported_capability);
      if (!fresh) co_return std::unexpected(std::move(resumed.error()));
      auto started = co_await runtime->start_session(std::move(spec));
      if (!started) co_return std::unexpected(std::move(started.error()));
      out = {std::move(*started), false, true};
    }
  } else {
    auto started = co_await runtime->start_session(std::move(spec));
    if (!started) co_return std::unexpected(std::move(started.error()));
    out = {std::move(*started), false, false};
  }

  // Reached only after a successful resume or start, so a failed attempt leaves no entry in the
  // table for later calls to find.
  identity.session = out.session;
  co_await manager->insert_active_session(std::move(identity));
  co_return out;
}

}  // namespace edge::personal_runtimes::manager
