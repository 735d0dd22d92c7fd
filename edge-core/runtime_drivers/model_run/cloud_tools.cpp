/*
 * Carries a runtime's tool call out to the platform and the answer back. check_tool_call parks a
 * oneshot sender in the pending map under the call id, emits the event and suspends; apply_control
 * later takes that sender out and sends the result through it. The interrupt token, fired by a
 * cancel control or by an abort, ends the wait without a result. The mutex guards the pending map
 * and is released before any wait or send.
 */
#include "edge-core/runtime_drivers/model_run/cloud_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <optional>
#include <utility>

#include "base/rt/select.hpp"
#include "base/text/utf8.hpp"
#include "edge-core/runtime_drivers/model_run/send.hpp"

namespace edge::personal_runtimes::model_run {

namespace rt = base::rt;

ModelRunCloudTools::ModelRunCloudTools(base::text::Uuid run_id, std::vector<CloudToolDefinition> tools,
                                       CloudEventSink sink, rt::CancellationToken interrupt)
    : tools_(std::move(tools)),
      sink_(std::move(sink)),
      interrupt_(std::move(interrupt)),
      run_id_(run_id),
      pending_(0, KeyedHash{base::crypto::random_siphash_key()}) {}

std::shared_ptr<ModelRunCloudTools> make_cloud_tools(base::text::Uuid run_id, std::vector<CloudToolDefinition> tools,
                                                     CloudEventSink sink, rt::CancellationToken interrupt) {
  auto state = std::make_shared<ModelRunCloudTools>(run_id, std::move(tools), std::move(sink), std::move(interrupt));
  // Weak, because an owning pointer to itself would keep the object alive forever.
  state->self_ = state;
  return state;
}

std::size_t ModelRunCloudTools::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

rt::Task<std::expected<CloudToolResult, ProviderFailure>> ModelRunCloudTools::call(bridges::CloudToolCall call) {
  // The coroutine holds this strong reference across its waits, so the state stays alive even if
  // the other owners let go.
  auto self = self_.lock();
  assert(self && "made with make_cloud_tools");
  co_return co_await check_tool_call(std::move(self), std::move(call.call_id), std::move(call.name),
                                     std::move(call.arguments));
}

rt::Task<std::expected<CloudToolResult, ProviderFailure>> check_tool_call(std::shared_ptr<ModelRunCloudTools> state,
                                                                          std::string call_id, std::string name,
                                                                          base::json::Value arguments) {
  using Code = ProviderErrorCode;
  // Counted in characters, not bytes: 255 letters and one two-byte character make 257 bytes but
  // 256 characters, and pass.
  const auto chars = base::text::count_scalars(call_id);
  if (chars == 0 || chars > kMaxToolCallIdChars) {
    co_return std::unexpected(ProviderFailure(Code::protocol_mismatch, texts::kBadCallId));
  }
  if (!arguments.is_object()) co_return std::unexpected(ProviderFailure(Code::protocol_mismatch, texts::kArgumentsNotObject));
  const auto& tools = state->tools_;
  // The name must match exactly, including case.
  if (std::none_of(tools.begin(), tools.end(), [&](const CloudToolDefinition& t) { return t.name == name; })) {
    co_return std::unexpected(ProviderFailure(Code::policy_denied, fmt::format(fmt::runtime(texts::kToolNotAvailable), name)));
  }

  auto [sender, receiver] = rt::oneshot<CloudToolResult>();
  {
    std::lock_guard lock(state->mutex_);
    // Looked up and inserted under one lock, so two calls racing with the same id cannot both
    // register. Only waiting calls count: an id is free again once its entry is gone.
    if (state->pending_.contains(call_id)) {
      co_return std::unexpected(
          ProviderFailure(Code::protocol_mismatch, fmt::format(fmt::runtime(texts::kDuplicateCallId), call_id)));
    }
    state->pending_.emplace(call_id, std::move(sender));
  }
  // Registered before it is announced, so that a result the platform sends at once finds its entry.
  auto sequence = relay_cloud_events(state->sink_, run_events::ToolCall{call_id, name, std::move(arguments)});
  // Without the event no answer can come, so the entry is taken out again before the failure is
  // returned.
  if (!sequence) {
    std::lock_guard lock(state->mutex_);
    state->pending_.erase(call_id);
    co_return std::unexpected(std::move(sequence.error()));
  }

  auto outcome = co_await rt::race(receiver.recv(), state->interrupt_.cancelled());
  {
    std::lock_guard lock(state->mutex_);
    // Finds nothing when apply_control delivered the result, as it removed the entry itself; after
    // an interrupt this is the removal.
    state->pending_.erase(call_id);
  }
  // Index 0 without a value means the sender was destroyed unused; that ends in the same failure
  // as the interrupt.
  if (outcome.index() == 0) {
    if (auto& got = std::get<0>(outcome); got) co_return std::move(*got);
  }
  co_return std::unexpected(ProviderFailure(Code::turn_cancelled, texts::kTurnEndedBeforeResult));
}

void abort_pending_tool_calls(ModelRunCloudTools& state) {
  // Fired before the swap, so a call that registers after the swap finds the token already
  // cancelled and does not stay waiting.
  state.interrupt_.cancel();
  // Swapping maps swaps their hashers too, so the spare one gets the same key and pending_ stays
  // keyed.
  decltype(state.pending_) dropped(0, state.pending_.hash_function());
  {
    std::lock_guard lock(state.mutex_);
    dropped.swap(state.pending_);
  }
  // The senders go here, outside the lock: each waiting call wakes to a closed channel.
}

std::expected<void, ProviderFailure> apply_control(ModelRunCloudTools& state,
                                                   const run_records::PersonalModelRunControl& control) {
  using Code = ProviderErrorCode;
  // Both kinds of control carry these two fields, and they are checked before the kind is looked
  // at, so a cancel meant for another run fires nothing.
  const auto [version, run_id] = std::visit([](const auto& c) { return std::pair(c.protocol_version, c.run_id); }, control);
  if (version != kModelRunProtocolVersion) {
    return std::unexpected(ProviderFailure(
        Code::protocol_mismatch, fmt::format(fmt::runtime(texts::kControlProtocol), version, kModelRunProtocolVersion)));
  }
  if (run_id != state.run_id_) return std::unexpected(ProviderFailure(Code::protocol_mismatch, texts::kControlForAnotherRun));
  if (std::holds_alternative<run_records::PersonalModelCancel>(control)) {
    // The pending map is left alone: each waiting call wakes through its race and removes its own
    // entry.
    state.interrupt_.cancel();
    return {};
  }
  const auto& result = std::get<run_records::PersonalModelToolResult>(control);
  // Moved out under the lock and used after it, so the woken caller does not meet a held mutex. As
  // the entry goes at once, a second result for the same id is refused as no longer pending.
  std::optional<rt::OneshotSender<CloudToolResult>> waiting;
  {
    std::lock_guard lock(state.mutex_);
    if (auto it = state.pending_.find(result.call_id); it != state.pending_.end()) {
      waiting.emplace(std::move(it->second));
      state.pending_.erase(it);
    }
  }
  if (!waiting) {
    return std::unexpected(
        ProviderFailure(Code::session_not_found, fmt::format(fmt::runtime(texts::kToolCallNotPending), result.call_id)));
  }
  // A caller that has gone away meanwhile is no failure: the result is dropped.
  (void)waiting->send(CloudToolResult{result.content, result.images, result.success});
  return {};
}

}  // namespace edge::personal_runtimes::model_run
