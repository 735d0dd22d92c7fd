// JSON-RPC 2.0 as spoken with runtime children: one message per line of compact JSON on the child's standard
// streams.
//
//   auto [rpc, incoming] = jsonrpc::JsonRpcConnection::spawn(std::move(child));   // inside the runtime
//   auto result = co_await rpc.request("initialize", params, 60s, token);
//   while (auto message = co_await incoming.recv()) ...                           // keep draining it
//
// After spawn one I/O task owns the child: it writes what the handles queue, hands the child's responses to
// the requests that wait for them and everything else to the single receiver of incoming messages. Handles are
// cheap to copy and share everything. Cancelling the connection's token stops the task; when the last handle
// is dropped the task keeps reading the child's output until it ends. Either way the task fails the requests
// still waiting, sends Closed, and shuts the child down (input closed, 5 s, then killed).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/rt/cancel.hpp"
#include "base/rt/channel.hpp"
#include "base/rt/clock.hpp"
#include "edge-core/bridges/runtime_process.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"

namespace edge::bridges::jsonrpc {

// The error object of a failed response.
struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<base::json::Value> data;  // null counts as absent

  // An object by member, or an array of `code`, `message` and optionally `data`.
  static base::json::Result<JsonRpcError> from_value(const base::json::Value& value);

  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

// The failure that an error reply of `method` stands for (see classify_rpc_error in provider_failure.hpp).
inline personal_runtimes::ProviderFailure classify_rpc_error(std::string_view method, const JsonRpcError& error) {
  return personal_runtimes::classify_rpc_error(method, error.code, error.message, error.data);
}

// Internal error code of JSON-RPC 2.0.
inline constexpr std::int64_t kInternalError = -32603;

// The `error` member of a received response; one that is not an error object is taken as an internal error
// with the message "malformed error object", so a runtime's broken reply still fails its request.
JsonRpcError response_error(const base::json::Value& error);

inline constexpr std::size_t kOutgoingQueue = 64;
inline constexpr std::size_t kIncomingQueue = 256;

// What the runtime sends that is not a response to one of our requests, in the order it arrived.
struct IncomingMessage {
  struct Notification {
    std::string method;
    base::json::Value params;  // null when absent
    friend bool operator==(const Notification&, const Notification&) = default;
  };
  struct Request {
    std::string method;
    base::json::Value id;  // exactly as received, null included
    base::json::Value params;
    friend bool operator==(const Request&, const Request&) = default;
  };
  // A line that is no message for the driver (not JSON, or JSON with neither a text "method" nor an "id"):
  // the trimmed line, redacted.
  struct Output {
    std::string line;
    friend bool operator==(const Output&, const Output&) = default;
  };
  // The I/O task has stopped; nothing follows.
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };

  std::variant<Notification, Request, Output, Closed> value;
  friend bool operator==(const IncomingMessage&, const IncomingMessage&) = default;
};

namespace detail {

// What the handles and the I/O task share.
struct Shared {
  using Outcome = std::variant<base::json::Value, JsonRpcError>;
  std::mutex mutex;  // guards pending, held for one insertion, removal or the final clear
  std::map<std::int64_t, base::rt::OneshotSender<Outcome>> pending;
  std::atomic<std::int64_t> next_id{1};
  std::atomic<std::uint64_t> incoming_sent{0};  // messages handed to the receiver of incoming messages
  process::StderrTailHandle stderr_tail;
  base::rt::CancellationToken cancel;
};

enum class Step : std::uint8_t { next, stop };

// Classifies one line of the child's output: a response goes to its waiting request, anything else to
// `incoming`. Stop when the receiver of incoming messages is gone.
base::rt::Task<Step> parse_incoming(std::string_view line, const base::rt::Sender<IncomingMessage>& incoming,
                                    Shared& shared);

}  // namespace detail

class JsonRpcConnection {
 public:
  // Starts the I/O task, which owns the child from now on. Never fails.
  static std::pair<JsonRpcConnection, base::rt::Receiver<IncomingMessage>> spawn(RuntimeChild child);

  // Sends a request (ids 1, 2, 3, ... per connection; "params" left out when null) and waits, from the moment
  // it is queued, for its response, at most `limit`, until `token` is cancelled. Failures: the classified
  // error reply; runtime_crashed with the child's last standard-error line, else "runtime exited during
  // {method}"; provider_unavailable "{method} timed out after {whole seconds}s"; turn_cancelled "{method}
  // cancelled".
  base::rt::Task<std::expected<base::json::Value, personal_runtimes::ProviderFailure>> request(
      std::string method, base::json::Value params, base::rt::Duration limit, base::rt::CancellationToken token) const;
  // "params" is always written, null included.
  base::rt::Task<std::expected<void, personal_runtimes::ProviderFailure>> notify(std::string method,
                                                                                 base::json::Value params) const;
  // Replies to a request of the runtime, its id written back as received.
  base::rt::Task<std::expected<void, personal_runtimes::ProviderFailure>> respond(base::json::Value id,
                                                                                  base::json::Value result) const;
  base::rt::Task<std::expected<void, personal_runtimes::ProviderFailure>> respond_error(base::json::Value id,
                                                                                        std::int64_t code,
                                                                                        std::string message) const;
  // Queues one message, waiting while 64 are queued. Once the connection has ended: runtime_crashed with the
  // child's last standard-error line, else "runtime is no longer accepting input".
  base::rt::Task<std::expected<void, personal_runtimes::ProviderFailure>> send_message(
      const base::json::Value& message) const;

  // How many messages the I/O task has handed to the receiver of incoming messages so far. Read once a
  // response has arrived, it counts every message the runtime wrote before that response: the receiver has
  // seen all the runtime said up to the response once it has taken that many.
  std::uint64_t incoming_sent() const { return shared_->incoming_sent.load(std::memory_order_acquire); }

  // Stops the connection; shared by every handle and the I/O task.
  const base::rt::CancellationToken& cancel_token() const { return shared_->cancel; }
  void cancel() const { shared_->cancel.cancel(); }

 private:
  JsonRpcConnection(base::rt::Sender<std::string> outgoing, std::shared_ptr<detail::Shared> shared)
      : outgoing_(std::move(outgoing)), shared_(std::move(shared)) {}

  personal_runtimes::ProviderFailure crashed(std::string_view fallback) const;

  base::rt::Sender<std::string> outgoing_;
  std::shared_ptr<detail::Shared> shared_;
};

}  // namespace edge::bridges::jsonrpc
