// The Telegram Bot API client of the services: one call rule for every method (a JSON body POSTed to
// "{base}/bot{token}/{method}"), the sending of a text in pieces of at most 4096 characters, the getUpdates
// long poll, and the trigger that turns each text message from an allowed chat into an event.
//
// The bot token is a secret: it travels only in the request path, and no error text, log line, activity event
// or audit record ever contains it (the HTTP client's errors carry no URL, and nothing here adds one).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/net/http_client.hpp"
#include "base/rt/task.hpp"
#include "base/rt/cancel.hpp"
#include "edge-core/error.hpp"
#include "edge-core/services/trigger.hpp"

namespace edge::services::telegram {

inline constexpr std::string_view default_base_url = "https://api.telegram.org";
// Every request, connecting and the whole answer included; room for a 25-second long poll.
inline constexpr std::chrono::milliseconds request_timeout{40'000};
// The most characters (Unicode scalar values) one message may hold.
inline constexpr std::size_t message_limit = 4096;

// Immutable; copies share the token and the HTTP client.
class TelegramClient {
 public:
  const std::string& token() const;
  const std::string& base_url() const;
  const base::net::HttpClient& http() const;

 private:
  friend TelegramClient client_new(std::string token, std::optional<std::string> base_url);
  struct State;
  explicit TelegramClient(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// A client for `token`; `base_url` (used as given, nothing trimmed) replaces the public endpoint. No network.
TelegramClient client_new(std::string token, std::optional<std::string> base_url = std::nullopt);

// "{base_url}/bot{token}/{method}". Holds the token: never log it or put it into an error.
std::string method_url(const TelegramClient& client, std::string_view method);

// Calls `method` with `body` and returns the answer's "result" (null when it has none). Failures are Telegram
// errors: "{method}: {transport failure}", "{method}: bad json: {reader error}" (the body is read as JSON
// before the status is looked at) or "{method}: {status}: {description}" for a status outside 2xx or an "ok"
// that is not true ("unknown error" without a string "description"). Nothing is retried.
base::rt::Task<std::expected<base::json::Value, EdgeError>> call_api(const TelegramClient& client,
                                                                     std::string method, base::json::Value body);

// Sends `text` to `chat_id` as messages of at most 4096 characters each, one after another; an empty piece
// goes out as "(empty)". The first failure stops the sending and is returned.
base::rt::Task<std::expected<void, EdgeError>> send_message(const TelegramClient& client, std::int64_t chat_id,
                                                            std::string text);

// One element of a getUpdates result.
struct TelegramUpdate {
  std::int64_t update_id = 0;
  std::int64_t chat_id = 0;  // 0 without a message or a chat id
  std::string from;          // the username, else the first name, else "unknown"; empty without a message
  std::string text;          // empty when the message has no text

  friend bool operator==(const TelegramUpdate&, const TelegramUpdate&) = default;
};

// The updates of a getUpdates result in order; a result that is not an array has none. Members that are
// missing or of another type take the defaults above.
std::vector<TelegramUpdate> parse_updates(const base::json::Value& result);

// getUpdates with {"offset", "timeout" (seconds of long poll), "allowed_updates": ["message"]}.
base::rt::Task<std::expected<std::vector<TelegramUpdate>, EdgeError>> get_updates(const TelegramClient& client,
                                                                                   std::int64_t offset,
                                                                                   std::int64_t timeout);

// The trigger polls with this long-poll time and backs off 1, 2, 4, ... seconds after failed polls, at most 30.
inline constexpr std::int64_t poll_timeout_seconds = 25;
inline constexpr std::int64_t max_backoff_seconds = 30;

// The event of a text message: "@{from}: {text cut to 80 characters, with "…"}", and the variables "message"
// (the whole text), "chat_id" (decimal) and "from".
supervisor::TriggerEvent message_event(const TelegramUpdate& update);

// Long-polls the bot's updates and emits one event per text message from an allowed chat (an empty list allows
// none). Every update moves the offset past it, skipped ones too. A failed poll is logged with its back-off and
// retried; the run ends, with success, only when cancelled or when the channel closes.
class TelegramTrigger final : public supervisor::TriggerSource {
 public:
  TelegramTrigger(TelegramClient client, std::vector<std::int64_t> allowed_chat_ids)
      : client_(std::move(client)), allowed_chat_ids_(std::move(allowed_chat_ids)) {}

  base::rt::Task<std::expected<void, EdgeError>> run(supervisor::EventSender events,
                                                     base::rt::CancellationToken cancel) const override;

 private:
  TelegramClient client_;
  std::vector<std::int64_t> allowed_chat_ids_;
};

}  // namespace edge::services::telegram
