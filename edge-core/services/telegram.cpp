/*
 * Speaks to the Telegram Bot API and turns polled messages into service events. A call goes
 * through call_api, which posts JSON, checks the answer and yields either its "result" or an error
 * carrying the method's name; send_message and get_updates are built on it. The trigger's loop
 * feeds get_updates through parse_updates, drops updates without text or from chats not on its
 * list, and passes the rest through message_event into the event channel. Its offset and back-off
 * live only inside one run, so a new run starts polling from 0 again. Client copies share one
 * immutable state holding the token, base address and HTTP client.
 */
#include "edge-core/services/telegram.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include <utility>
#include <vector>

#include "base/crypto/random.hpp"
#include "base/log/log.hpp"
#include "base/rt/select.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/net/http_status.hpp"
#include "base/text/utf8.hpp"
#include "edge-core/services/texts.hpp"

namespace edge::services::telegram {

namespace json = base::json;
namespace net = base::net;

namespace {
// The most of an answer's body that is read; the bot API's answers are small.
constexpr std::size_t kReplyLimit = std::size_t{8} << 20;
}  // namespace

// Copies of a client point to one State, so the token's bytes are wiped when the last copy goes.
// With copying deleted, a State cannot be duplicated and leave a second token behind.
struct TelegramClient::State {
  State(std::string token, std::string base_url)
      : token(std::move(token)),
        base_url(std::move(base_url)),
        http(net::HttpClientOptions{.timeout = request_timeout}) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { base::crypto::wipe(token); }

  std::string token;
  std::string base_url;
  net::HttpClient http;
};

const std::string& TelegramClient::token() const { return state_->token; }
const std::string& TelegramClient::base_url() const { return state_->base_url; }
const net::HttpClient& TelegramClient::http() const { return state_->http; }

TelegramClient client_new(std::string token, std::optional<std::string> base_url) {
  return TelegramClient(std::make_shared<const TelegramClient::State>(
      std::move(token), base_url ? std::move(*base_url) : std::string(default_base_url)));
}

std::string method_url(const TelegramClient& client, std::string_view method) {
  return fmt::format("{}/bot{}/{}", client.base_url(), client.token(), method);
}

base::rt::Task<std::expected<json::Value, EdgeError>> call_api(const TelegramClient& client, std::string method,
                                                               json::Value body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = method_url(client, method);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::to_string(body);
  auto sent = co_await client.http().send(std::move(request));
  // The URL holds the token; HttpError texts never carry it, and the request (with its URL) is gone by now.
  if (!sent) co_return std::unexpected(EdgeError::telegram(fmt::format("{}: {}", method, sent.error().text())));
  auto text = co_await sent->read_all(kReplyLimit);
  if (!text) {
    co_return std::unexpected(EdgeError::telegram(fmt::format("{}: bad json: {}", method, text.error().text())));
  }
  // Parsing comes before the status check because an error's "description" is in the body. A 502
  // with an HTML page therefore ends as "bad json", without its status in the text.
  auto answer = json::parse(*text);
  if (!answer) {
    co_return std::unexpected(
        EdgeError::telegram(fmt::format("{}: bad json: {}", method, answer.error().to_string())));
  }
  const auto status = sent->status();
  const json::Value* ok = answer->find("ok");
  // Both signs of success are required: a 200 with "ok": false fails, and so does "ok": "true",
  // since a string is not a boolean.
  if (status >= 200 && status <= 299 && ok != nullptr && ok->is_bool() && ok->as_bool()) {
    const json::Value* result = answer->find("result");
    co_return result != nullptr ? *result : json::Value();
  }
  const json::Value* description = answer->find("description");
  co_return std::unexpected(EdgeError::telegram(
      fmt::format("{}: {}: {}", method, net::status_text(status),
                  description != nullptr && description->is_string() ? description->as_string() : "unknown error")));
}

base::rt::Task<std::expected<void, EdgeError>> send_message(const TelegramClient& client, std::int64_t chat_id,
                                                            std::string text) {
  // The pieces are views into `text`, which is taken by value and so lives in the coroutine until
  // the last piece is sent.
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  // The body runs at least once, so an empty text still gives one empty piece and one message.
  // Cutting counts whole characters, not bytes: 5000 letters become 4096 and 904.
  do {
    std::string_view piece = base::text::take_scalars(rest, message_limit);
    pieces.push_back(piece);
    rest.remove_prefix(piece.size());
  } while (!rest.empty());
  for (std::string_view piece : pieces) {
    json::Value body(json::Object{{"chat_id", json::Value(static_cast<long long>(chat_id))},
                                  {"text", json::Value(piece.empty() ? std::string_view("(empty)") : piece)}});
    std::string method = "sendMessage";
    auto sent = co_await call_api(client, std::move(method), std::move(body));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  co_return std::expected<void, EdgeError>{};
}

namespace {

// A JSON integer that fits a signed 64-bit value, else 0.
std::int64_t id_of(const json::Value* v) {
  if (v == nullptr) return 0;
  if (v->kind() == json::Kind::signed_integer) return v->as_i64();
  // An unsigned value passes up to 9223372036854775807; a larger one such as 18446744073709551615
  // becomes 0 instead of wrapping to a negative id.
  if (v->kind() == json::Kind::unsigned_integer &&
      v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->as_u64());
  }
  return 0;
}

// Accepts null and non-objects, so lookups can be nested: a missing "chat" makes the lookup of its
// "id" null too, and id_of turns that into 0.
const json::Value* member(const json::Value* v, std::string_view name) {
  return v != nullptr && v->is_object() ? v->find(name) : nullptr;
}

}  // namespace

std::vector<TelegramUpdate> parse_updates(const json::Value& result) {
  std::vector<TelegramUpdate> updates;
  if (!result.is_array()) return updates;
  for (const json::Value& element : result.as_array()) {
    TelegramUpdate update;
    update.update_id = id_of(member(&element, "update_id"));
    if (const json::Value* message = member(&element, "message")) {
      update.chat_id = id_of(member(member(message, "chat"), "id"));
      const json::Value* from = member(message, "from");
      const json::Value* name = member(from, "username");
      // The first name is tried only when "username" is absent. A username of the wrong type, such
      // as 17, is not replaced by it and gives "unknown".
      if (name == nullptr) name = member(from, "first_name");
      update.from = name != nullptr && name->is_string() ? name->as_string() : "unknown";
      const json::Value* text = member(message, "text");
      if (text != nullptr && text->is_string()) update.text = text->as_string();
    }
    // Elements without a usable message are kept as well, because the trigger needs their
    // update_id to move its offset past them.
    updates.push_back(std::move(update));
  }
  return updates;
}

base::rt::Task<std::expected<std::vector<TelegramUpdate>, EdgeError>> get_updates(const TelegramClient& client,
                                                                                   std::int64_t offset,
                                                                                   std::int64_t timeout) {
  json::Value body(json::Object{{"offset", json::Value(static_cast<long long>(offset))},
                                {"timeout", json::Value(static_cast<long long>(timeout))},
                                {"allowed_updates", json::Value(json::Array{json::Value("message")})}});
  std::string method = "getUpdates";
  auto result = co_await call_api(client, std::move(method), std::move(body));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return parse_updates(*result);
}

supervisor::TriggerEvent message_event(const TelegramUpdate& update) {
  supervisor::TriggerEvent event;
  // Only the display text is cut: 81 characters become 80 and the marker, while 80 stay whole. The
  // "message" variable below keeps the full text.
  event.text = fmt::format("@{}: {}", update.from,
                           base::text::truncate_text(update.text, texts::event_text_chars, texts::cut_marker));
  event.variables.emplace("message", update.text);
  event.variables.emplace("chat_id", std::to_string(update.chat_id));
  event.variables.emplace("from", update.from);
  return event;
}

base::rt::Task<std::expected<void, EdgeError>> TelegramTrigger::run(supervisor::EventSender events,
                                                                    base::rt::CancellationToken cancel) const {
  namespace rt = base::rt;
  std::int64_t offset = 0;
  std::int64_t backoff = 1;
  for (;;) {
    auto poll = get_updates(client_, offset, poll_timeout_seconds);
    auto stop = cancel.cancelled();
    // Racing the poll against the token lets a stop end a long poll at once instead of after up to
    // 25 seconds. Index 1 means the token won, and the run ends with success.
    auto polled = co_await rt::race(std::move(poll), std::move(stop));
    if (polled.index() == 1) co_return std::expected<void, EdgeError>{};
    auto& updates = std::get<0>(polled);
    if (!updates) {
      // The error texts carry no URL, so the token never reaches the log.
      base::log::warn(texts::log_target,
                      fmt::format(fmt::runtime(texts::telegram_poll_error), updates.error().display(), backoff));
      // The wait also watches the token; an empty result ends the run, otherwise it holds the
      // next, longer delay.
      auto next = co_await supervisor::back_off(backoff, max_backoff_seconds, cancel);
      if (!next) co_return std::expected<void, EdgeError>{};
      backoff = *next;
      continue;
    }
    // One good poll resets the delay, so the next failure waits 1 second again however long the
    // earlier ones were.
    backoff = 1;
    for (const TelegramUpdate& update : *updates) {
      // Saturates at the largest id instead of overflowing.
      const std::int64_t past = update.update_id == std::numeric_limits<std::int64_t>::max() ? update.update_id
                                                                                           : update.update_id + 1;
      // Moved before the filters below, so skipped updates are not fetched again. Ids 5, 6, 7 and
      // 9 leave the offset at 10, and the maximum keeps it from going back if ids arrive out of
      // order.
      offset = std::max(offset, past);
      // Checked before the chat list, so photos and updates without a message are passed over
      // without a log line, whichever chat they come from.
      if (update.text.empty()) continue;
      if (std::find(allowed_chat_ids_.begin(), allowed_chat_ids_.end(), update.chat_id) == allowed_chat_ids_.end()) {
        base::log::info(texts::log_target, fmt::format(fmt::runtime(texts::telegram_disallowed_chat), update.chat_id));
        continue;
      }
      // Waits while the channel is full. The token is not watched here, so a stop must also drop
      // the receiver, which makes the emit fail and ends the run.
      auto sent = co_await supervisor::emit_event(events, message_event(update));
      if (!sent) co_return std::expected<void, EdgeError>{};
    }
  }
}

}  // namespace edge::services::telegram
