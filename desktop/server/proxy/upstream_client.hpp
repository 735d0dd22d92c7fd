// The platform proxy's upstream leg: one HTTP/1.1 exchange on a connection of its own, opened on the awaiting
// coroutine's executor (the browser connection's) and closed at the exchange's end, so no connection passes from
// one proxied request to the next. The request goes as given, with nothing added beyond Host, the body's length
// and "Connection: close"; the answer comes back as it came, redirects included, its body piece by piece. One
// deadline covers the whole exchange, from connecting until the body's end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/net/http_client.hpp"
#include "base/rt/task.hpp"

namespace desktop::server::proxy {

struct UpstreamRequest {
  std::string method = "GET";
  std::string url;             // http or https
  base::net::Headers headers;  // sent in this order
  std::string body;
  std::chrono::milliseconds timeout{0};
};

namespace detail {
struct Exchange;
}

class UpstreamAnswer {
 public:
  explicit UpstreamAnswer(std::shared_ptr<detail::Exchange> exchange);

  std::uint16_t status() const;
  const base::net::Headers& headers() const;  // every line of the final head, in order
  std::optional<std::string_view> header(std::string_view name) const;  // first value; name case-insensitive
  // Whether the whole body came with the head: read_all then answers without waiting.
  bool body_arrived() const;

  // The next piece of the body, or none at its end.
  base::rt::Task<std::expected<std::optional<std::string>, base::net::HttpError>> read_chunk();
  // The rest of the body, TooLarge when it is longer than `max_bytes`.
  base::rt::Task<std::expected<std::string, base::net::HttpError>> read_all(std::size_t max_bytes);

 private:
  std::shared_ptr<detail::Exchange> exchange_;
};

// Sends the request and waits for the answer's head (interim 1xx answers are skipped). Dropping the answer
// closes the connection, whatever of the body is unread.
base::rt::Task<std::expected<UpstreamAnswer, base::net::HttpError>> send_upstream(UpstreamRequest request);

}  // namespace desktop::server::proxy
