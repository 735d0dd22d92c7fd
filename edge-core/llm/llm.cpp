/*
 * Carries one model call over HTTP: post_json describes the request, send_with_retry repeats it
 * until an answer is final, and read_response turns that answer into JSON or an error. Final does
 * not mean successful: a 400 or a last 503 leaves send_with_retry as an ordinary response, and
 * read_response judges the status. The label travels along so that error texts name the client.
 * complete_cancellable wraps a whole client call, so a cancellation ends retry waits too.
 */
#include "edge-core/llm/llm.hpp"

#include <boost/asio.hpp>
#include <fmt/core.h>

#include <limits>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/net/http_status.hpp"
#include "base/rt/cancel.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/select.hpp"
#include "base/text/utf8.hpp"

namespace asio = boost::asio;

namespace edge::llm {

namespace {

namespace texts {
constexpr const char* kTransport = "{}: {}";            // label, transport error
constexpr const char* kStatus = "{}: {}: {}";           // label, status, body
constexpr const char* kBadJson = "{}: bad response json: {}";  // label, parser error
}  // namespace texts

// Rate limiting and server errors may pass with time; any other status, such as 400 or 404, is
// final on its first answer.
bool retryable_status(std::uint16_t status) { return status == 429 || (status >= 500 && status <= 599); }

// The pause before attempt n + 1 (n counted from 0) when the peer named none.
std::chrono::milliseconds backoff(unsigned n) { return std::chrono::milliseconds(500) * (1u << n); }

}  // namespace

asio::awaitable<std::expected<LlmResponse, EdgeError>> complete_cancellable(
    const LlmClient& client, const LlmRequest& request, const base::rt::CancellationToken& token) {
  auto call = client.complete(request);
  auto raced = co_await base::rt::with_cancellation(token, std::move(call));
  // An empty race result means that the token won; an error of the call itself sits inside raced
  // and is passed on unchanged.
  if (!raced) co_return std::unexpected(EdgeError::cancelled());
  co_return std::move(*raced);
}

base::net::HttpClient http_client() {
  base::net::HttpClientOptions options;
  options.timeout = kAttemptTimeout;
  return base::net::HttpClient(std::move(options));
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  // At most one sign is removed, so "++1" fails in the digit loop and a lone "+" at the empty
  // check.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the next line cannot wrap. With n at 1844674407370955161 a
    // digit 5 still fits, while a digit 6 lowers the bound to 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

asio::awaitable<std::expected<base::net::HttpResponse, EdgeError>> send_with_retry(
    const base::net::HttpClient& http, const std::function<base::net::HttpRequest()>& build, std::string_view label) {
  // With kMaxAttempts at 3 the attempt with n = 2 is the last, so there are at most two waits: 500
  // ms and 1000 ms unless a header says otherwise.
  for (unsigned n = 0;; ++n) {
    // Built anew because send takes the request by move, which leaves nothing to repeat.
    auto request = build();
    auto response = co_await http.send(std::move(request));
    const bool last = n + 1 >= kMaxAttempts;
    if (!response) {
      if (last || !response.error().retryable())
        co_return std::unexpected(EdgeError::llm(fmt::format(texts::kTransport, label, response.error().text())));
      co_await base::rt::sleep(backoff(n));
      continue;
    }
    // The last response is handed on whatever its status, so the final error can quote the
    // provider's own text.
    if (last || !retryable_status(response->status())) co_return std::move(*response);

    std::chrono::milliseconds wait = backoff(n);
    if (auto header = response->header("retry-after")) {
      if (auto secs = parse_retry_after(*header)) {
        // Longer than we are willing to hold a run: this answer is the final one.
        if (*secs > static_cast<std::uint64_t>(kMaxRetryAfter.count())) co_return std::move(*response);
        wait = std::chrono::seconds(*secs);
      }
    }
    { auto discarded = std::move(*response); }  // abandon its body unread before waiting
    // A retry-after of 0 skips the sleep and tries again at once.
    if (wait.count() > 0) co_await base::rt::sleep(wait);
  }
}

asio::awaitable<std::expected<base::json::Value, EdgeError>> read_response(base::net::HttpResponse response,
                                                                           std::string_view label) {
  const auto status = response.status();
  const bool ok = status >= 200 && status <= 299;
  auto raw = co_await response.read_all(ok ? kModelReplyLimit : base::net::kErrorBodyReadLimit);
  if (!ok) {
    // The body says why; one too long to read says so, one cut off says nothing.
    std::string body;
    if (raw) body = base::net::body_excerpt(base::text::decode_lossy(*raw));
    else if (raw.error().kind == base::net::HttpErrorKind::TooLarge) body = raw.error().text();
    const auto text = fmt::format(texts::kStatus, label, response.status_text(), body);
    if (status == 401 || status == 403) co_return std::unexpected(EdgeError::llm_auth(text));
    co_return std::unexpected(EdgeError::llm(text));
  }
  // A body that cannot be read is an empty body, which is no JSON; one past the cap says so instead.
  if (!raw && raw.error().kind == base::net::HttpErrorKind::TooLarge)
    co_return std::unexpected(EdgeError::llm(fmt::format(texts::kTransport, label, raw.error().text())));
  auto document = base::json::parse(raw ? base::text::decode_lossy(*raw) : std::string());
  if (!document)
    co_return std::unexpected(EdgeError::llm(fmt::format(texts::kBadJson, label, document.error().to_string())));
  co_return std::move(*document);
}

asio::awaitable<std::expected<base::json::Value, EdgeError>> post_json(
    const base::net::HttpClient& http, const std::string& url, const base::net::Headers& headers,
    const std::vector<std::string>& credential_headers, const base::json::Value& body, std::string_view label) {
  // Captures by reference and runs again for each retry, so the caller must keep url, headers,
  // credential_headers and body alive until the whole operation is done.
  const std::function<base::net::HttpRequest()> build = [&]() {
    base::net::HttpRequest post;
    post.method = "POST";
    post.url = url;
    post.headers = headers;
    post.body = base::json::to_string(body);
    post.credential_headers = credential_headers;
    return post;
  };
  auto response = co_await send_with_retry(http, build, label);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto document = co_await read_response(std::move(*response), label);
  co_return document;
}

}  // namespace edge::llm
