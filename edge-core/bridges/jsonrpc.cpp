/*
 * Holds one JSON-RPC conversation with a child process, one message per line. A request stores a
 * one-shot sender in the shared `pending` map under its id and queues its line; the I/O task
 * writes that line, and the reader takes the sender out again when the response arrives. Whoever
 * removes the entry settles the request: the reader, the request itself when it gives up, or the
 * I/O task's final sweep. Everything else the child writes goes to the driver through a bounded
 * queue.
 */
#include "edge-core/bridges/jsonrpc.hpp"

#include "base/json/record.hpp"

namespace edge::bridges::jsonrpc {

namespace json = base::json;

const json::Record<JsonRpcError>& json_describe(json::Tag<JsonRpcError>) {
  // The order of the fields also gives the positions of the array form: [-1, "m"] reads as code -1
  // and message "m".
  static const json::Record<JsonRpcError> r("JsonRpcError", {
      json::field<&JsonRpcError::code>("code"),
      json::field<&JsonRpcError::message>("message"),
      json::field<&JsonRpcError::data>("data"),
  });
  return r;
}

json::Result<JsonRpcError> JsonRpcError::from_value(const json::Value& value) {
  return json::from_value<JsonRpcError>(value);
}

JsonRpcError response_error(const json::Value& error) {
  if (auto e = JsonRpcError::from_value(error)) return std::move(*e);
  return JsonRpcError{kInternalError, "malformed error object", std::nullopt};
}

}  // namespace edge::bridges::jsonrpc

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/rt/select.hpp"
#include "base/rt/task.hpp"
#include "base/text/whitespace.hpp"
#include "edge-core/redact/redact.hpp"

namespace edge::bridges::jsonrpc {

namespace rt = base::rt;

namespace detail {

namespace {

// A response's id: a JSON integer in the signed 64-bit range; strings, fractions, floating forms and larger
// integers name no request of ours.
std::optional<std::int64_t> response_id(const json::Value& id) {
  if (id.kind() == json::Kind::signed_integer) return id.as_i64();
  // The bound is checked before the cast: 9223372036854775808 is one above the signed maximum and
  // would turn into a negative id.
  if (id.kind() == json::Kind::unsigned_integer && id.as_u64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(id.as_u64());
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Waits for room; the receiver being gone stops the connection.
rt::Task<Step> forward(const rt::Sender<IncomingMessage>& incoming, IncomingMessage message) {
  // A full queue suspends the reader here, and responses further down the child's output wait with
  // it. That is why the driver has to keep draining.
  auto sent = co_await incoming.send(std::move(message));
  co_return sent ? Step::next : Step::stop;
}

// What the driver receives for a line, or nothing for a response (or a line to ignore).
std::optional<IncomingMessage> classify(const std::string& trimmed, const json::Result<json::Value>& parsed) {
  if (!parsed) return IncomingMessage{IncomingMessage::Output{redact::redact(trimmed)}};
  const json::Value& value = *parsed;
  const json::Value* method = value.find("method");
  // A method that is not text counts as absent, so {"method":5,"id":1} is handled as a response to
  // request 1.
  if (method && !method->is_string()) method = nullptr;
  const json::Value* id = value.find("id");
  const json::Value* p = value.find("params");
  json::Value params = p ? *p : json::Value();
  // The method is checked first: a line with both members is the child's own request, even if its
  // id equals one of ours. An id of null still counts as present.
  if (method && id) return IncomingMessage{IncomingMessage::Request{method->as_string(), *id, std::move(params)}};
  if (method) return IncomingMessage{IncomingMessage::Notification{method->as_string(), std::move(params)}};
  if (!id) return IncomingMessage{IncomingMessage::Output{redact::redact(trimmed)}};
  // Reached only for parsed JSON that has an id and no text method. parse_incoming relies on this
  // when it dereferences both without a check.
  return std::nullopt;
}

}  // namespace

rt::Task<Step> parse_incoming(std::string_view line, const rt::Sender<IncomingMessage>& incoming, Shared& shared) {
  const std::string trimmed(base::text::trim(line));
  if (trimmed.empty()) co_return Step::next;
  const auto parsed = json::parse(trimmed);
  if (auto message = classify(trimmed, parsed)) {
    IncomingMessage m = std::move(*message);
    const Step step = co_await forward(incoming, std::move(m));
    // Counted after the hand-over and before the next line is read, so a request woken by a later
    // response already finds this message in the count. The release pairs with the acquire in
    // incoming_sent().
    if (step == Step::next) shared.incoming_sent.fetch_add(1, std::memory_order_release);
    co_return step;
  }
  const json::Value& value = *parsed;
  const json::Value* id = value.find("id");
  const auto number = response_id(*id);
  if (!number) co_return Step::next;
  // The sender is moved out under the lock and used after it is released, so waking the request
  // never happens with the mutex held.
  std::optional<rt::OneshotSender<Shared::Outcome>> waiter;
  {
    std::lock_guard lock(shared.mutex);
    auto it = shared.pending.find(*number);
    // No entry means an id that was never used, was already answered, or belongs to a request that
    // timed out or was cancelled.
    if (it == shared.pending.end()) co_return Step::next;
    waiter.emplace(std::move(it->second));
    shared.pending.erase(it);
  }
  // Starts as a null Value, the variant's first alternative, so a reply with neither member, such
  // as {"id":1}, succeeds with null.
  Shared::Outcome outcome;
  // The error member wins over a result, and its mere presence decides: "error":null fails the
  // request as a malformed error object.
  if (const json::Value* error = value.find("error")) {
    outcome = response_error(*error);
  } else if (const json::Value* result = value.find("result")) {
    outcome = *result;
  }
  // A request that has gone away meanwhile simply never sees it.
  (void)waiter->send(std::move(outcome));
  co_return Step::next;
}

}  // namespace detail

namespace {

using detail::Shared;
using detail::Step;

// `failed` stands for a receiver that is gone as well as for a failed write. Only
// `handles_dropped` changes what the I/O task does next.
enum class Ended : std::uint8_t { output, handles_dropped, failed };

// Hands every line of the child's output on until it ends (or the driver stops listening).
rt::Task<Ended> read_loop(RuntimeChild& child, const rt::Sender<IncomingMessage>& incoming, Shared& shared) {
  while (auto line = co_await child.next_line()) {
    if (co_await detail::parse_incoming(*line, incoming, shared) == Step::stop) co_return Ended::failed;
  }
  co_return Ended::output;
}

// Writes what the handles queue until the last handle is dropped or a write fails.
rt::Task<Ended> write_loop(RuntimeChild& child, rt::Receiver<std::string>& outgoing) {
  while (auto message = co_await outgoing.recv()) {
    if (!co_await child.write_line(*message)) co_return Ended::failed;
  }
  co_return Ended::handles_dropped;
}

rt::Task<void> run_connection_io(RuntimeChild child, rt::Receiver<std::string> outgoing,
                                 rt::Sender<IncomingMessage> incoming, std::shared_ptr<Shared> shared) {
  // Reading and writing are separate loops: a single loop racing one read against one write could finish
  // both at once and drop the loser's line or message.
  auto ended = co_await rt::race(shared->cancel.cancelled(), read_loop(child, incoming, *shared),
                                 write_loop(child, outgoing));
  // Index 2 is the write loop. If it ended because the last handle was dropped, the child may
  // still have something to say, so reading goes on alone until its output ends or the connection
  // is cancelled. After a failed write there is no such second round.
  if (ended.index() == 2 && std::get<2>(ended) == Ended::handles_dropped) {
    auto drained = co_await rt::race(shared->cancel.cancelled(), read_loop(child, incoming, *shared));
    (void)drained;
  }

  std::map<std::int64_t, rt::OneshotSender<Shared::Outcome>> waiting;
  {
    std::lock_guard lock(shared->mutex);
    // Swapped out under the lock and cleared outside it. Destroying a sender without a value wakes
    // its request with an empty outcome, which request() reports as a crash.
    waiting.swap(shared->pending);
  }
  waiting.clear();
  // Closed goes out before the shutdown, so the driver hears of the end without waiting for the
  // child to exit.
  IncomingMessage closed{IncomingMessage::Closed{}};
  (void)co_await incoming.send(std::move(closed));
  co_await process::shutdown_child(std::move(child));
}

}  // namespace

std::pair<JsonRpcConnection, rt::Receiver<IncomingMessage>> JsonRpcConnection::spawn(RuntimeChild child) {
  auto shared = std::make_shared<Shared>();
  // Taken before the child moves into the task; the handles still need it to explain a crash.
  shared->stderr_tail = child.stderr_tail();
  auto [out_tx, out_rx] = rt::channel<std::string>(kOutgoingQueue);
  auto [in_tx, in_rx] = rt::channel<IncomingMessage>(kIncomingQueue);
  // The task holds the only receiver of outgoing lines, so once it has finished, sending through a
  // handle fails.
  rt::spawn(run_connection_io(std::move(child), std::move(out_rx), std::move(in_tx), shared));
  return {JsonRpcConnection(std::move(out_tx), std::move(shared)), std::move(in_rx)};
}

personal_runtimes::ProviderFailure JsonRpcConnection::crashed(std::string_view fallback) const {
  // The child's last line on standard error says more about a crash than a general text, so
  // `fallback` serves only when there is none.
  auto last = process::last_stderr_line(shared_->stderr_tail);
  return personal_runtimes::ProviderFailure(personal_runtimes::ProviderErrorCode::runtime_crashed,
                                            last ? std::string_view(*last) : fallback);
}

rt::Task<std::expected<void, personal_runtimes::ProviderFailure>> JsonRpcConnection::send_message(
    const json::Value& message) const {
  // The writer has no failure of its own: every Value has a JSON form (a number without one is written null).
  auto sent = co_await outgoing_.send(json::to_string(message));
  if (!sent) co_return std::unexpected(crashed("runtime is no longer accepting input"));
  co_return std::expected<void, personal_runtimes::ProviderFailure>{};
}

rt::Task<std::expected<json::Value, personal_runtimes::ProviderFailure>> JsonRpcConnection::request(
    std::string method, json::Value params, rt::Duration limit, rt::CancellationToken token) const {
  const std::int64_t id = shared_->next_id.fetch_add(1);
  auto [tx, rx] = rt::oneshot<Shared::Outcome>();
  {
    // Registered before the message is queued: a quick reply would otherwise find no entry and be
    // ignored, leaving the request to time out.
    std::lock_guard lock(shared_->mutex);
    shared_->pending.insert_or_assign(id, std::move(tx));
  }
  const auto forget = [&] {
    // Declared before the lock, so it is destroyed after the unlock and the sender's destructor
    // runs without the mutex.
    std::optional<rt::OneshotSender<Shared::Outcome>> dropped;
    std::lock_guard lock(shared_->mutex);
    if (auto it = shared_->pending.find(id); it != shared_->pending.end()) {
      dropped.emplace(std::move(it->second));
      shared_->pending.erase(it);
    }
  };
  json::Object message{{"id", json::Value(static_cast<long long>(id))}, {"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message.insert_or_assign("params", std::move(params));
  if (auto sent = co_await send_message(json::Value(std::move(message))); !sent) {
    forget();
    co_return std::unexpected(std::move(sent.error()));
  }
  // The sleep starts only now, so time spent waiting for room in the outgoing queue does not count
  // against `limit`.
  auto event = co_await rt::race(rx.recv(), rt::sleep(limit), token.cancelled());
  switch (event.index()) {
    case 0: {
      auto& outcome = std::get<0>(event);
      // An empty outcome means that the final sweep dropped the sender. In this branch the entry
      // has already left the map, so nothing needs forgetting.
      if (!outcome) co_return std::unexpected(crashed(fmt::format("runtime exited during {}", method)));
      if (auto* error = std::get_if<JsonRpcError>(&*outcome)) co_return std::unexpected(classify_rpc_error(method, *error));
      co_return std::move(std::get<json::Value>(*outcome));
    }
    case 1: {
      forget();
      // Truncates to whole seconds: 1500 ms is reported as 1s and 500 ms as 0s.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      co_return std::unexpected(
          personal_runtimes::ProviderFailure(personal_runtimes::ProviderErrorCode::provider_unavailable,
                                             fmt::format("{} timed out after {}s", method, seconds)));
    }
    default:
      // The child is not told. A reply that still comes finds no entry and is ignored.
      forget();
      co_return std::unexpected(personal_runtimes::ProviderFailure(personal_runtimes::ProviderErrorCode::turn_cancelled,
                                                                   fmt::format("{} cancelled", method)));
  }
}

rt::Task<std::expected<void, personal_runtimes::ProviderFailure>> JsonRpcConnection::notify(std::string method,
                                                                                            json::Value params) const {
  json::Value message(json::Object{{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}});
  co_return co_await send_message(message);
}

rt::Task<std::expected<void, personal_runtimes::ProviderFailure>> JsonRpcConnection::respond(json::Value id,
                                                                                             json::Value result) const {
  json::Value message(json::Object{{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
  co_return co_await send_message(message);
}

rt::Task<std::expected<void, personal_runtimes::ProviderFailure>> JsonRpcConnection::respond_error(
    json::Value id, std::int64_t code, std::string message) const {
  json::Object error{{"code", json::Value(static_cast<long long>(code))}, {"message", std::move(message)}};
  json::Value reply(json::Object{{"error", std::move(error)}, {"id", std::move(id)}, {"jsonrpc", "2.0"}});
  co_return co_await send_message(reply);
}

}  // namespace edge::bridges::jsonrpc
