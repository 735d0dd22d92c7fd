#include "edge-core/services/telegram.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/crypto/random.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/net/http_status.hpp"
#include "base/text/utf8.hpp"

namespace edge::services::telegram {

namespace json = base::json;
namespace net = base::net;

namespace {
// The most of an answer's body that is read; the bot API's answers are small.
constexpr std::size_t kReplyLimit = std::size_t{8} << 20;
}  // namespace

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
  auto answer = json::parse(*text);
  if (!answer) {
    co_return std::unexpected(
        EdgeError::telegram(fmt::format("{}: bad json: {}", method, answer.error().to_string())));
  }
  const auto status = sent->status();
  const json::Value* ok = answer->find("ok");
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
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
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

}  // namespace edge::services::telegram
