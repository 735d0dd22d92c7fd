/*
 * Runs one Codex thread over a JSON-RPC connection. CodexSession sends the requests, while a
 * separate pump task reads what comes back: it publishes events, answers approval requests through
 * governance and starts tool calls as tasks of their own. The two meet in the TurnTable, where the
 * pump files each turn's outcome by id and run_turn waits for it, whichever comes first. The
 * shared cancellation token tells a requested stop from a crash, so it must be cancelled before
 * the connection is. A second, independent loop keeps the account state up to date.
 */
#include "edge-core/runtime_drivers/codex/session.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/rt/select.hpp"
#include "base/text/time.hpp"
#include "base/text/whitespace.hpp"
#include "edge-core/activity/activity.hpp"
#include "edge-core/personal_runtimes/governance.hpp"
#include "edge-core/personal_runtimes/instruction_channel.hpp"
#include "edge-core/redact/redact.hpp"

namespace edge::personal_runtimes::codex {

namespace json = base::json;
namespace rt = base::rt;
using bridges::jsonrpc::IncomingMessage;
using namespace std::chrono_literals;

namespace {

// Bounds only the reply to turn/start or turn/interrupt. The reply to turn/start carries the
// turn's id and not its result, which has the longer limit below.
constexpr auto kTurnRequestLimit = 120s;
// Thirty minutes; a turn without an outcome by then is reported as turn_cancelled.
constexpr auto kTurnOutcomeLimit = 1800s;
constexpr std::string_view kTaskWorkspace = "the task workspace";
// The JSON-RPC code for a method that is not available.
constexpr std::int64_t kMethodNotFound = -32601;

// A missing key and a value of another type both give null. The pointer refers into `value` and is
// valid only as long as that is.
const std::string* string_at(const json::Value& value, std::string_view key) {
  const json::Value* v = value.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

// --- turn table -------------------------------------------------------------------------------------------

std::variant<TurnOutcome, rt::OneshotReceiver<TurnOutcome>> register_turn(TurnTable& table,
                                                                        const std::string& turn_id) {
  // The search for an early outcome, the exit check and the new waiting entry form one step under
  // the lock. If the lock were released in between, the pump could file the outcome as early after
  // the search, and the turn would wait for something that had already come.
  std::lock_guard lock(table.mutex);
  for (auto it = table.early.begin(); it != table.early.end(); ++it) {
    if (it->first == turn_id) {
      TurnOutcome outcome = std::move(it->second);
      table.early.erase(it);
      return outcome;
    }
  }
  // The stored outcome is copied, not moved, because every turn registered after the exit gets the
  // same answer.
  if (table.exited) return *table.exited;
  auto [tx, rx] = rt::oneshot<TurnOutcome>();
  // Registering an id again replaces its sender, so the earlier receiver can no longer be served.
  table.waiting.insert_or_assign(turn_id, std::move(tx));
  return std::move(rx);
}

void forget_turn(TurnTable& table, const std::string& turn_id) {
  // Declared before the lock and therefore destroyed after it, so whatever the sender's destructor
  // sets off runs without the mutex held.
  std::optional<rt::OneshotSender<TurnOutcome>> dropped;
  std::lock_guard lock(table.mutex);
  if (auto it = table.waiting.find(turn_id); it != table.waiting.end()) {
    dropped.emplace(std::move(it->second));
    table.waiting.erase(it);
  }
}

void deliver_outcome(TurnTable& table, std::string turn_id, TurnOutcome outcome) {
  std::lock_guard lock(table.mutex);
  if (auto it = table.waiting.find(turn_id); it != table.waiting.end()) {
    auto sender = std::move(it->second);
    // The entry goes with the first outcome. If a final "error" is followed by "turn/completed"
    // for the same turn, the second finds no waiter and lands in the early list.
    table.waiting.erase(it);
    (void)sender.send(std::move(outcome));
    return;
  }
  // After an exit nobody needs early outcomes, since register_turn answers from `exited`.
  if (table.exited) return;
  table.early.emplace_back(std::move(turn_id), std::move(outcome));
  // The oldest entry goes first. The bound matters because outcomes of turns that nobody registers
  // are never collected.
  if (table.early.size() > kEarlyOutcomes) table.early.pop_front();
}

// --- thread parameters ------------------------------------------------------------------------------------

json::Value serialize_dynamic_tools(const bridges::CloudToolExecutor& tools) {
  json::Array out;
  for (const auto& tool : tools.definitions()) {
    out.emplace_back(json::Object{{"description", tool.description},
                                  {"inputSchema", tool.parameters},
                                  {"name", tool.name},
                                  {"type", "function"}});
  }
  return json::Value(std::move(out));
}

json::Value thread_params(const std::optional<std::string>& thread_id, const SessionSpec& spec) {
  // Without cloud tools "dynamicTools" is sent as an explicit null, not left out.
  json::Object params{
      {"approvalPolicy", "never"},
      {"cwd", spec.workspace.string()},
      {"dynamicTools", spec.cloud_tools ? serialize_dynamic_tools(*spec.cloud_tools) : json::Value()},
      {"sandbox", spec.workspace_writable ? "workspace-write" : "read-only"},
  };
  // Instructions go out only when a new thread is started. For an existing thread they are not
  // sent, even if the spec holds some.
  if (thread_id) {
    params.insert_or_assign("threadId", *thread_id);
  } else if (spec.instructions) {
    params.insert_or_assign(std::string(kCodexInstructionsParameter), *spec.instructions);
  }
  if (spec.model) {
    // A model of only white space counts as no model, and the key is then left out.
    const std::string_view model = base::text::trim(*spec.model);
    if (!model.empty()) params.insert_or_assign("model", std::string(model));
  }
  return json::Value(std::move(params));
}

json::Value turn_input_items(const TurnInput& input) {
  json::Array items;
  // The text item comes first and is present even for empty text. Image data is placed in the URL
  // as it is, so it must already be base64: type image/png with data iVBO gives
  // "data:image/png;base64,iVBO".
  items.emplace_back(json::Object{{"text", input.text}, {"text_elements", json::Array{}}, {"type", "text"}});
  for (const auto& image : input.images) {
    items.emplace_back(
        json::Object{{"type", "image"}, {"url", fmt::format("data:{};base64,{}", image.mime_type, image.data)}});
  }
  return json::Value(std::move(items));
}

// --- the pump ---------------------------------------------------------------------------------------------

namespace {

// Allowed only when governance allows; a refusal and a failed decision both refuse.
rt::Task<bool> govern_action(const GovernanceContext* context, std::string_view action, std::string_view target,
                             RiskClass risk, governance::TargetKind kind = governance::TargetKind::text) {
  // Without a governance context nobody can allow the action, so it is refused.
  if (context == nullptr) co_return false;
  // Every risk other than read is passed on as true, so write and execute are not told apart at
  // this point.
  auto decided = co_await governance::decide_provider_action(*context, action, target, risk != RiskClass::read, kind);
  co_return decided.has_value();
}

// Every file of a patch must be allowed; its keys are paths, relative ones inside the workspace.
rt::Task<bool> govern_patch(const GovernanceContext* context, const json::Value& params) {
  const json::Value* changes = params.find("fileChanges");
  // A patch that names no files is put to governance once, for the whole workspace. Without this
  // branch the loop below would have nothing to ask and would allow the patch.
  if (changes == nullptr || !changes->is_object() || changes->as_object().empty()) {
    co_return co_await govern_action(context, "apply patch", kTaskWorkspace, RiskClass::write);
  }
  for (const auto& [file, change] : changes->as_object()) {
    const bool allowed =
        co_await govern_action(context, "apply patch", file, RiskClass::write, governance::TargetKind::path);
    // The answer covers the whole patch, so the first refusal settles it and the remaining files
    // are not asked about.
    if (!allowed) co_return false;
  }
  co_return true;
}

// The protocol has two vocabularies: methods starting with "item/" expect accept or decline, while
// applyPatchApproval and execCommandApproval expect approved or denied. A word from the wrong set
// would not be a valid answer.
json::Value decision(bool allowed, bool item_method) {
  if (item_method) return json::Object{{"decision", allowed ? "accept" : "decline"}};
  return json::Object{{"decision", allowed ? "approved" : "denied"}};
}

rt::Task<json::Value> refuse_permission_widening(const GovernanceContext* context, const json::Value& params) {
  // The context decides only whether the refusal is recorded and shown. The answer is the same
  // with or without it: an empty set of permissions.
  if (context != nullptr) {
    // The requested permissions pass through redaction before they are recorded, because they are
    // free-form JSON from the runtime.
    const json::Value* permissions = params.find("permissions");
    const std::string target =
        permissions != nullptr ? redact::redact(json::to_string(*permissions)) : std::string("additional permissions");
    const std::optional<std::string_view> rule = "not_grantable";
    co_await governance::record_decision(*context, "provider_permission_widening", target, "denied", rule);
    if (context->activity) {
      activity::publish(*context->activity, governance::activity_source(*context),
                        activity::ActivityKind::of(activity::ActivityKind::Type::info),
                        fmt::format("{} asked to widen its permissions; Velmor refused", display_name(context->provider)));
    }
  }
  co_return json::Value(json::Object{{"permissions", json::Object{}}, {"scope", "turn"}});
}

}  // namespace

// An empty result means a tool call, which the caller must run and answer itself. Otherwise
// exactly one of `result` and `error_message` is set, and the pump reads error_message unchecked
// when there is no result, so a new branch must set one of them. Both references must outlive the
// awaits, which holds because the pump keeps the message until the answer is ready.
rt::Task<std::optional<RequestAnswer>> answer_request(const GovernanceContext* governed, const std::string& method,
                                                      const json::Value& params) {
  RequestAnswer answer;
  if (method == "applyPatchApproval") {
    const bool allowed = co_await govern_patch(governed, params);
    answer.result = decision(allowed, false);
  } else if (method == "execCommandApproval") {
    // Here the command may be an array of words: ["git", "status"] is judged as "git status". The
    // item method below takes only a string, and anything else is judged under the plain word
    // "command".
    const json::Value* command = params.find("command");
    const std::string target = command != nullptr ? command_text(*command) : std::string("command");
    const bool allowed = co_await govern_action(governed, "run command", target, RiskClass::execute);
    answer.result = decision(allowed, false);
  } else if (method == "item/fileChange/requestApproval") {
    const std::string* root = string_at(params, "grantRoot");
    const std::string target = root != nullptr ? *root : std::string(kTaskWorkspace);
    const bool allowed = co_await govern_action(governed, "apply patch", target, RiskClass::write);
    answer.result = decision(allowed, true);
  } else if (method == "item/commandExecution/requestApproval") {
    const std::string* command = string_at(params, "command");
    const std::string target = command != nullptr ? *command : std::string("command");
    const bool allowed = co_await govern_action(governed, "run command", target, RiskClass::execute);
    answer.result = decision(allowed, true);
  } else if (method == "item/permissions/requestApproval") {
    answer.result = co_await refuse_permission_widening(governed, params);
  } else if (method == "item/tool/requestUserInput") {
    // Questions to the user are answered at once with no answers, so the runtime does not wait for
    // one.
    answer.result = json::Value(json::Object{{"answers", json::Object{}}});
  } else if (method == "mcpServer/elicitation/request") {
    answer.result = json::Value(json::Object{{"action", "decline"}, {"content", json::Value()}});
  } else if (method == "currentTime/read") {
    answer.result = json::Value(json::Object{{"currentTimeAt", json::Value(static_cast<long long>(base::text::now_utc().secs))}});
  } else if (method == "item/tool/call") {
    // Left to the pump, which starts a separate task for it.
    co_return std::nullopt;
  } else {
    answer.error_message = fmt::format("{} is not available in Velmor", method);
  }
  co_return answer;
}

// Runs detached from the pump, so it takes its arguments by value; references into the pump's
// message would dangle once the next message is read.
rt::Task<void> handle_dynamic_tool_call(bridges::jsonrpc::JsonRpcConnection connection, json::Value id,
                                        json::Value params, std::shared_ptr<bridges::CloudToolExecutor> tools) {
  // A failed call still goes out as a normal JSON-RPC result, with success false and the reason as
  // its only content item.
  const auto failed = [](std::string text) {
    return json::Value(json::Object{
        {"contentItems", json::Array{json::Value(json::Object{{"text", std::move(text)}, {"type", "inputText"}})}},
        {"success", false}});
  };
  json::Value answer;
  if (!tools) {
    answer = failed(std::string(kNoCloudTools));
  } else {
    // Fields that are missing or of the wrong type keep the call's default values, and the
    // executor is still asked.
    bridges::CloudToolCall call;
    if (const std::string* s = string_at(params, "callId")) call.call_id = *s;
    if (const std::string* s = string_at(params, "tool")) call.name = *s;
    if (const json::Value* a = params.find("arguments")) call.arguments = *a;
    auto result = co_await tools->call(std::move(call));
    if (result) {
      // A tool can run and yet report failure, so success comes from its result and not from the
      // fact that the call returned.
      answer = json::Value(json::Object{{"contentItems", dynamic_tool_output(*result)}, {"success", result->success}});
    } else {
      answer = failed(result.error().message);
    }
  }
  (void)co_await connection.respond(std::move(id), std::move(answer));
}

namespace {

void fail_waiting_turns(PumpContext& context) {
  if (context.token.is_cancelled()) {
    // A stop the program asked for: the waiting turns end as cancelled, not as a crash.
    std::map<std::string, rt::OneshotSender<TurnOutcome>> dropped;
    // The senders are swapped out under the lock and destroyed after it is released. Their
    // receivers get no value, which run_turn reports as turn_cancelled. `exited` stays empty on
    // this path; a turn registered later still ends, because its wait also watches the cancelled
    // token.
    std::lock_guard lock(context.turns->mutex);
    dropped.swap(context.turns->waiting);
    context.turns->early.clear();
    return;
  }
  // The last line the runtime wrote to stderr becomes the message, with a fixed text if there was
  // none.
  const auto last = bridges::process::last_stderr_line(context.stderr_tail);
  TurnOutcome crashed{ProviderFailure(ProviderErrorCode::runtime_crashed,
                                      last ? std::string_view(*last) : kRuntimeExited),
                      true};
  std::map<std::string, rt::OneshotSender<TurnOutcome>> waiting;
  {
    // Emptying `waiting` and setting `exited` must share one lock. A turn that registers just
    // before is among those swapped out, and one that registers just after gets the crash at once,
    // so none is left waiting. The sends follow without the lock.
    std::lock_guard lock(context.turns->mutex);
    waiting.swap(context.turns->waiting);
    context.turns->early.clear();
    context.turns->exited = crashed;
  }
  for (auto& [id, sender] : waiting) (void)sender.send(crashed);
}

}  // namespace

// Handles messages strictly one after another, so events keep the order in which the runtime sent
// them. The loop ends at the message that says the connection closed, or when the channel has no
// more.
rt::Task<void> run_session_pump(PumpContext context, rt::Receiver<IncomingMessage> incoming) {
  while (auto message = co_await incoming.recv()) {
    if (auto* n = std::get_if<IncomingMessage::Notification>(&message->value)) {
      // Turn ends are tried first and go to the table only, not to the listeners. run_turn
      // publishes the matching event once it has the outcome.
      if (auto completed = parse_turn_completed(n->method, n->params)) {
        deliver_outcome(*context.turns, std::move(completed->first), std::move(completed->second));
        continue;
      }
      for (auto& event : map_item_notification(n->method, n->params)) (void)context.events.send(std::move(event));
    } else if (auto* r = std::get_if<IncomingMessage::Request>(&message->value)) {
      // Approvals are awaited in place, so later messages wait until governance has decided.
      auto answer = co_await answer_request(context.governance.get(), r->method, r->params);
      if (!answer) {
        // A tool may run for long, and awaiting it here would hold up the turn's events and its
        // outcome. The id is copied and the parameters are moved, because the message is gone
        // after this round.
        rt::spawn(handle_dynamic_tool_call(context.connection, r->id, std::move(r->params), context.cloud_tools));
      } else if (answer->result) {
        (void)co_await context.connection.respond(r->id, std::move(*answer->result));
      } else {
        (void)co_await context.connection.respond_error(r->id, kMethodNotFound, std::move(*answer->error_message));
      }
    } else if (auto* o = std::get_if<IncomingMessage::Output>(&message->value)) {
      base::log::debug(kLogTarget, o->line, {{"runtime", "codex"}});
    } else {
      // The waiting turns are settled before the exit event goes out, so a listener that sees
      // RuntimeExited finds the table already dealt with.
      fail_waiting_turns(context);
      (void)context.events.send(NormalizedProviderEvent{events::RuntimeExited{std::nullopt, context.token.is_cancelled()}});
      co_return;
    }
  }
}

// Does no locking itself; the caller must hold the mutex that guards `state`.
void apply_account_notification(CodexAccountState& state, std::string_view method, const json::Value& params) {
  if (method == "account/updated") {
    const json::Value* account = params.find("account");
    state.account_label = account_label(account);
    state.plan_label = plan_label(account);
    // A missing account and a JSON null both mean signed out.
    state.signed_in = account != nullptr && !account->is_null();
  } else if (method == "account/login/completed") {
    const std::string* login_id = string_at(params, "loginId");
    // With no login pending, any completion applies. With one pending, only a completion carrying
    // the same id does, so the late end of an earlier attempt cannot change the state.
    const bool applies = !state.pending_login_id || (login_id != nullptr && *login_id == *state.pending_login_id);
    if (!applies) return;
    const json::Value* success = params.find("success");
    // Only a boolean true is success; a missing or differently typed value counts as a failed
    // login and also clears signed_in.
    const bool ok = success != nullptr && success->is_bool() && success->as_bool();
    state.login_succeeded = ok;
    state.signed_in = ok;
  } else if (method == "account/rateLimits/updated") {
    // Windows are merged by id: an update that carries only "codex_primary" leaves a stored
    // "codex_secondary" as it was.
    for (auto& window : parse_rate_limits(params)) state.usage_windows.insert_or_assign(window.id, std::move(window));
  }
}

rt::Task<void> run_notification_loop(rt::Receiver<IncomingMessage> incoming, std::shared_ptr<SharedAccountState> account,
                                     rt::CancellationToken token) {
  while (auto message = co_await incoming.recv()) {
    if (std::holds_alternative<IncomingMessage::Closed>(message->value)) break;
    if (auto* n = std::get_if<IncomingMessage::Notification>(&message->value)) {
      // Held for one notification at a time and released before the next wait, so readers of the
      // state are not blocked while the connection is quiet.
      std::lock_guard lock(account->mutex);
      apply_account_notification(account->state, n->method, n->params);
    }
  }
  // Reached both on a close message and at the end of the channel, so holders of this token learn
  // in either case that no more updates will come.
  token.cancel();
}

// --- the session ------------------------------------------------------------------------------------------

CodexSession::CodexSession(std::string thread_id, bridges::jsonrpc::JsonRpcConnection connection,
                           rt::BroadcastSender<NormalizedProviderEvent> events, rt::CancellationToken token,
                           std::shared_ptr<TurnTable> turns)
    : thread_id_(std::move(thread_id)),
      connection_(std::move(connection)),
      events_(std::move(events)),
      token_(std::move(token)),
      turns_(std::move(turns)) {}

CodexSession::~CodexSession() {
  // A session dropped without close still stops its runtime.
  token_.cancel();
  // Comes after the token for a reason: if the pump saw the connection close while the token was
  // still live, it would report a crash.
  connection_.cancel();
}

// Every failing path of run_turn returns through here, which gives listeners one TurnFailed for
// each failed turn.
ProviderFailure CodexSession::fail_turn(ProviderFailure failure) const {
  publish(NormalizedProviderEvent{events::TurnFailed{failure.code, failure.message, failure.retryable}});
  return failure;
}

// TurnStarted goes out before the request, and each path to a return then publishes either
// TurnFailed or TurnCompleted, so listeners can pair them even when turn/start itself fails.
Outcome<personal_runtimes::TurnOutcome> CodexSession::run_turn(TurnInput input) {
  publish(NormalizedProviderEvent{events::TurnStarted{}});
  json::Value params(json::Object{{"input", turn_input_items(input)}, {"threadId", thread_id_}});
  auto started = co_await connection_.request("turn/start", std::move(params), kTurnRequestLimit, token_);
  if (!started) co_return std::unexpected(fail_turn(std::move(started.error())));
  const json::Value* id = pointer(*started, "/turn/id");
  if (id == nullptr || !id->is_string()) {
    co_return std::unexpected(fail_turn(ProviderFailure(ProviderErrorCode::protocol_mismatch, kNoTurnId)));
  }
  const std::string turn_id = id->as_string();

  // The id is known only from the reply, and by now the pump may already have seen the turn end.
  // The variant holds that outcome directly in such a case, and a receiver otherwise.
  auto registered = register_turn(*turns_, turn_id);
  {
    // There is one slot for the current turn, and interrupt() addresses whatever was stored last.
    // Until this point an interrupt finds no turn and does nothing.
    std::lock_guard lock(current_mutex_);
    current_turn_ = turn_id;
  }
  std::optional<TurnOutcome> outcome;
  if (auto* ready = std::get_if<TurnOutcome>(&registered)) {
    outcome = std::move(*ready);
  } else {
    auto& receiver = std::get<rt::OneshotReceiver<TurnOutcome>>(registered);
    // The first of three ends the wait: the outcome, the time limit or a stop of the session. The
    // receiver can also finish without a value when its sender was dropped, hence the second test;
    // `outcome` then stays empty.
    auto waited = co_await rt::race(receiver.recv(), rt::sleep(kTurnOutcomeLimit), token_.cancelled());
    if (waited.index() == 0 && std::get<0>(waited)) outcome = std::move(*std::get<0>(waited));
  }
  // After a timeout or a stop the waiting entry may still be in the table and has to go. After a
  // normal delivery it is already gone and this does nothing.
  forget_turn(*turns_, turn_id);
  {
    std::lock_guard lock(current_mutex_);
    current_turn_.reset();
  }

  if (!outcome) {
    co_return std::unexpected(fail_turn(ProviderFailure(ProviderErrorCode::turn_cancelled, kNoCompletion)));
  }
  // Checked before `interrupted`, because a crash sets both and must be reported as a failure, not
  // as a cancelled turn.
  if (outcome->failure) co_return std::unexpected(fail_turn(std::move(*outcome->failure)));
  // An interrupted turn is a successful return with the status cancelled. Only failures and
  // missing outcomes become errors.
  personal_runtimes::TurnOutcome done{outcome->interrupted ? TurnStatus::cancelled : TurnStatus::completed,
                                      std::nullopt};
  publish(NormalizedProviderEvent{events::TurnCompleted{done.status, std::nullopt}});
  co_return done;
}

Outcome<void> CodexSession::interrupt() {
  std::optional<std::string> turn;
  {
    // The id is copied out so that the mutex is not held across the request below.
    std::lock_guard lock(current_mutex_);
    turn = current_turn_;
  }
  // Nothing to interrupt counts as success.
  if (!turn) co_return std::expected<void, ProviderFailure>{};
  json::Value params(json::Object{{"threadId", thread_id_}, {"turnId", *turn}});
  // Its own token: stopping the session must not stop the interrupt that is meant to end the turn.
  const rt::CancellationToken own;
  auto answered = co_await connection_.request("turn/interrupt", std::move(params), kTurnRequestLimit, own);
  // A good reply means only that the request was accepted. run_turn itself returns when the turn's
  // outcome arrives through the pump.
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  co_return std::expected<void, ProviderFailure>{};
}

rt::Task<void> CodexSession::close() {
  // First the token, then the connection, as in the destructor, so that the pump treats the close
  // as a requested stop.
  token_.cancel();
  connection_.cancel();
  publish(NormalizedProviderEvent{events::RuntimeExited{std::nullopt, true}});
  co_return;
}

std::shared_ptr<CodexSession> spawn_session_pump(std::string thread_id, PumpContext context,
                                                 rt::Receiver<IncomingMessage> incoming) {
  // The session copies its parts from the context before the context is moved into the pump; the
  // other order would hand it moved-from members. The pump keeps no reference to the session, so
  // the session can be destroyed first, and its destructor then cancels the connection the pump
  // reads from.
  auto session = std::make_shared<CodexSession>(std::move(thread_id), context.connection, context.events,
                                                context.token, context.turns);
  rt::spawn(run_session_pump(std::move(context), std::move(incoming)));
  return session;
}

}  // namespace edge::personal_runtimes::codex
