// The Telegram Bot API client of the services: one call rule for every method (a JSON body POSTed to
// "{base}/bot{token}/{method}"), and the sending of a text in pieces of at most 4096 characters.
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

#include "base/json/value.hpp"
#include "base/net/http_client.hpp"
#include "base/rt/task.hpp"
#include "edge-core/error.hpp"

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

}  // namespace edge::services::telegram
