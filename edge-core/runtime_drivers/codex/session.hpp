// Codex threads and turns: the session of one thread on its own app-server child, the parameters that open or
// reopen the thread, and the pump that handles everything the runtime sends while the session lives
// (notifications become events and turn outcomes, the runtime's requests are answered after governance).
// The control connection's smaller loop keeps its account state from three notifications.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/rt/broadcast.hpp"
#include "base/rt/cancel.hpp"
#include "base/rt/channel.hpp"
#include "base/rt/task.hpp"
#include "edge-core/runtime_drivers/codex/events.hpp"
#include "edge-core/bridges/jsonrpc.hpp"
#include "edge-core/bridges/runtime_process.hpp"
#include "edge-core/personal_runtimes/runtime.hpp"

namespace edge::personal_runtimes::codex {

inline constexpr std::size_t kEventCapacity = 512;
// Outcomes that arrive before their turn is registered, kept for the turn that is about to register.
inline constexpr std::size_t kEarlyOutcomes = 16;
inline constexpr std::string_view kLogTarget = "velmor_edge_core::personal_runtimes::codex";

inline constexpr std::string_view kNoThreadId = "thread/start returned no thread id";
inline constexpr std::string_view kNoTurnId = "turn/start returned no turn id";
inline constexpr std::string_view kNoCompletion = "the turn ended without a completion notification";
inline constexpr std::string_view kRuntimeExited = "the Codex runtime exited";
inline constexpr std::string_view kNoCloudTools = "this model turn has no cloud tools";

// Where the pump hands each turn its outcome. Shared by the session and its pump; the mutex is held only for
// one lookup, insertion or removal.
struct TurnTable {
  std::mutex mutex;
  std::map<std::string, base::rt::OneshotSender<TurnOutcome>> waiting;
  // Outcomes of turns not (yet) registered, newest last; the runtime may finish a turn before the turn/start
  // reply has been read.
  std::deque<std::pair<std::string, TurnOutcome>> early;
  // Set when the runtime has exited: a turn registering afterwards gets it at once.
  std::optional<TurnOutcome> exited;
};

// What a turn about to wait finds: its outcome when it has already arrived, else the receiver to wait on.
std::variant<TurnOutcome, base::rt::OneshotReceiver<TurnOutcome>> register_turn(TurnTable& table,
                                                                                const std::string& turn_id);
void forget_turn(TurnTable& table, const std::string& turn_id);
// Delivers an outcome to its turn, or keeps it for a turn that registers later (the oldest kept is dropped
// beyond kEarlyOutcomes).
void deliver_outcome(TurnTable& table, std::string turn_id, TurnOutcome outcome);

// The account facts of one control connection, kept by its notification loop.
struct CodexAccountState {
  std::optional<std::string> account_label;
  std::optional<std::string> plan_label;
  std::optional<std::string> pending_login_id;
  std::map<std::string, UsageWindow> usage_windows;
  bool signed_in = false;
  std::optional<bool> login_succeeded;
};
struct SharedAccountState {
  std::mutex mutex;
  CodexAccountState state;
};

// The parameters of thread/start (no thread id) and thread/resume (with it).
base::json::Value thread_params(const std::optional<std::string>& thread_id, const SessionSpec& spec);
// The cloud tools as dynamic tool entries, in the run's order.
base::json::Value serialize_dynamic_tools(const bridges::CloudToolExecutor& tools);
// The `input` of turn/start: the text, then each image as a data address.
base::json::Value turn_input_items(const TurnInput& input);

// What the pump works with, shared with its session.
struct PumpContext {
  bridges::jsonrpc::JsonRpcConnection connection;
  base::rt::BroadcastSender<NormalizedProviderEvent> events;
  std::shared_ptr<TurnTable> turns;
  base::rt::CancellationToken token;  // the session's; cancelled when the program itself stops the session
  bridges::process::StderrTailHandle stderr_tail;
  std::shared_ptr<const GovernanceContext> governance;
  std::shared_ptr<bridges::CloudToolExecutor> cloud_tools;
};

// Reads every incoming message of a session until the runtime exits.
base::rt::Task<void> run_session_pump(PumpContext context,
                                      base::rt::Receiver<bridges::jsonrpc::IncomingMessage> incoming);
// Keeps the control connection's account state; cancels `token` when it ends. Never answers a request.
base::rt::Task<void> run_notification_loop(base::rt::Receiver<bridges::jsonrpc::IncomingMessage> incoming,
                                           std::shared_ptr<SharedAccountState> account,
                                           base::rt::CancellationToken token);
// Applies one control-connection notification to the account state.
void apply_account_notification(CodexAccountState& state, std::string_view method, const base::json::Value& params);

// The answer to one request of the runtime (a tool call is answered by its own task); governance decides
// approvals. nullopt for "item/tool/call", which the caller hands to handle_dynamic_tool_call.
struct RequestAnswer {
  std::optional<base::json::Value> result;
  std::optional<std::string> error_message;  // -32601 with this text
};
base::rt::Task<std::optional<RequestAnswer>> answer_request(const GovernanceContext* governance,
                                                            const std::string& method, const base::json::Value& params);
base::rt::Task<void> handle_dynamic_tool_call(bridges::jsonrpc::JsonRpcConnection connection, base::json::Value id,
                                              base::json::Value params,
                                              std::shared_ptr<bridges::CloudToolExecutor> tools);

// One thread on its own app-server child.
class CodexSession : public RuntimeSession {
 public:
  CodexSession(std::string thread_id, bridges::jsonrpc::JsonRpcConnection connection,
               base::rt::BroadcastSender<NormalizedProviderEvent> events, base::rt::CancellationToken token,
               std::shared_ptr<TurnTable> turns);
  ~CodexSession() override;

  std::string provider_session_id() const override { return thread_id_; }
  base::rt::BroadcastReceiver<NormalizedProviderEvent> subscribe() override { return events_.subscribe(); }
  Outcome<personal_runtimes::TurnOutcome> run_turn(TurnInput input) override;
  Outcome<void> interrupt() override;
  base::rt::Task<void> close() override;

 private:
  void publish(NormalizedProviderEvent event) const { (void)events_.send(std::move(event)); }
  ProviderFailure fail_turn(ProviderFailure failure) const;

  const std::string thread_id_;
  const bridges::jsonrpc::JsonRpcConnection connection_;
  const base::rt::BroadcastSender<NormalizedProviderEvent> events_;
  const base::rt::CancellationToken token_;
  const std::shared_ptr<TurnTable> turns_;
  mutable std::mutex current_mutex_;
  std::optional<std::string> current_turn_;
};

// Builds the session on a handshaken connection whose thread is open and starts its pump.
std::shared_ptr<CodexSession> spawn_session_pump(std::string thread_id, PumpContext context,
                                                 base::rt::Receiver<bridges::jsonrpc::IncomingMessage> incoming);

}  // namespace edge::personal_runtimes::codex
