// ACP connections and sessions: the runtime started in the session's folder, the "initialize" handshake, the
// session opened with one sign-in retry (or loaded), prompt turns, and the incoming loop that turns the
// runtime's updates into events and answers its permission and file requests under governance.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/rt/broadcast.hpp"
#include "base/rt/cancel.hpp"
#include "base/rt/channel.hpp"
#include "base/rt/task.hpp"
#include "base/rt/watch.hpp"
#include "edge-core/runtime_drivers/acp/acp.hpp"
#include "edge-core/runtime_drivers/acp/launch.hpp"
#include "edge-core/runtime_drivers/acp/system_prompt.hpp"
#include "edge-core/bridges/jsonrpc.hpp"
#include "edge-core/personal_runtimes/runtime.hpp"

namespace edge::personal_runtimes::acp {

inline constexpr std::size_t kEventCapacity = 512;
inline constexpr std::int64_t kPolicyError = -32000;

using EventSender = base::rt::BroadcastSender<NormalizedProviderEvent>;

// One runtime process with its connection and what it announced. Belongs to one session or one check;
// dropping it stops the connection and with it the process.
struct AcpConnection {
  bridges::jsonrpc::JsonRpcConnection rpc;
  base::rt::Receiver<bridges::jsonrpc::IncomingMessage> incoming;
  AcpAgentInfo info;

  AcpConnection(bridges::jsonrpc::JsonRpcConnection rpc, base::rt::Receiver<bridges::jsonrpc::IncomingMessage> incoming,
                AcpAgentInfo info)
      : rpc(std::move(rpc)), incoming(std::move(incoming)), info(std::move(info)) {}
  AcpConnection(AcpConnection&& other) noexcept
      : rpc(other.rpc),
        incoming(std::move(other.incoming)),
        info(std::move(other.info)),
        owns_(std::exchange(other.owns_, false)) {}
  AcpConnection& operator=(AcpConnection&&) = delete;
  ~AcpConnection();

  // Hands the connection to a session, which stops it itself.
  bridges::jsonrpc::JsonRpcConnection release() {
    owns_ = false;
    return rpc;
  }

 private:
  bool owns_ = true;
};

// {"clientCapabilities": {"fs": {"readTextFile", "writeTextFile"}, "terminal": false}, "clientInfo": {"name":
// "velmor_desktop", "title": "Velmor Desktop", "version"}, "protocolVersion": 1}.
base::json::Value initialize_params(std::string_view client_version);

// Starts the runtime in `folder` and performs the handshake (60 s).
base::rt::Task<std::expected<AcpConnection, ProviderFailure>> connect(const AcpSettings& settings,
                                                                      std::filesystem::path folder, bool writable,
                                                                      base::rt::CancellationToken token);

// "session/new" (120 s); after an authentication failure one "authenticate" with the default (else the
// first) auth method and one more "session/new".
base::rt::Task<std::expected<base::json::Value, ProviderFailure>> new_session_with_sign_in(
    const AcpConnection& connection, base::json::Value params, base::rt::CancellationToken token);

// {"args", "command", "env": [{"name", "value"}], "name"} of each server.
base::json::Value mcp_servers_json(std::span<const McpServerEntry> servers);
// "cwd", "mcpServers" and, for a runtime that takes its instructions as a "_meta" key, "_meta".
base::json::Value new_session_params(const RuntimeDescriptor& d, const SessionSpec& spec);
// The text block first (also when empty), then one image block per image.
base::json::Value prompt_blocks(const TurnInput& input);
// "stopReason" and "usage" of a "session/prompt" reply.
TurnOutcome read_prompt_result(const base::json::Value& result);

// What the incoming loop answers with: the session's governance, its cloud tools' names and its events.
struct IncomingContext {
  std::shared_ptr<const GovernanceContext> governance;
  std::shared_ptr<const std::vector<std::string>> tool_names;
  PersonalProvider provider = PersonalProvider::grok;
};

// Answers one request of the runtime with exactly one reply.
base::rt::Task<void> handle_runtime_request(const bridges::jsonrpc::JsonRpcConnection& rpc, const EventSender& events,
                                            const IncomingContext& context, base::json::Value id, std::string method,
                                            base::json::Value params);

// Until the runtime's output ends (then runtime_exited, expected when the run was cancelled), the channel
// closes or `stop` is cancelled. `handled` counts the messages taken and dealt with.
base::rt::Task<void> run_incoming_loop(IncomingContext context,
                                       base::rt::Receiver<bridges::jsonrpc::IncomingMessage> incoming,
                                       bridges::jsonrpc::JsonRpcConnection rpc, EventSender events,
                                       base::rt::CancellationToken stop, base::rt::WatchSender<std::uint64_t> handled);

// The names of the run's cloud tools, in definition order.
std::vector<std::string> session_tools(const SessionSpec& spec);

class AcpSession final : public RuntimeSession {
 public:
  AcpSession(std::string id, AcpConnection connection, const SessionSpec& spec, PersonalProvider provider,
             std::optional<system_prompt_file::FolderClaim> claim, base::rt::CancellationToken token);
  ~AcpSession() override;

  std::string provider_session_id() const override { return id_; }
  base::rt::BroadcastReceiver<NormalizedProviderEvent> subscribe() override { return events_.subscribe(); }
  Outcome<TurnOutcome> run_turn(TurnInput input) override;
  Outcome<void> interrupt() override;
  base::rt::Task<void> close() override;

  // Whether the session still holds its instructions folder.
  bool holds_folder_claim() const;

 private:
  const std::string id_;
  bridges::jsonrpc::JsonRpcConnection rpc_;
  EventSender events_;
  std::set<std::string> capabilities_;
  base::rt::CancellationToken token_;  // the session's child of the run's cancellation
  base::rt::CancellationToken stop_;   // ends the incoming loop
  mutable std::mutex claim_mutex_;
  std::optional<system_prompt_file::FolderClaim> claim_;
  base::rt::WatchReceiver<std::uint64_t> handled_;  // messages the incoming loop has dealt with

  // Waits until the incoming loop has dealt with the first `sent` messages (or has ended).
  base::rt::Task<void> caught_up(std::uint64_t sent) const;
};

// Start and resume of a session; the instructions file (when the runtime reads one) comes first.
base::rt::Task<std::expected<std::shared_ptr<RuntimeSession>, ProviderFailure>> new_session(const AcpSettings& settings,
                                                                                            SessionSpec spec);
base::rt::Task<std::expected<std::shared_ptr<RuntimeSession>, ProviderFailure>> load_session(
    const AcpSettings& settings, std::string provider_session_id, SessionSpec spec);

// For a runtime that reads its instructions from the workspace: the file brought into line and the folder
// claimed, an audit record of a write. None for the other runtimes.
base::rt::Task<std::expected<std::optional<system_prompt_file::FolderClaim>, ProviderFailure>>
write_session_instructions(const AcpSettings& settings, const SessionSpec& spec);

}  // namespace edge::personal_runtimes::acp
