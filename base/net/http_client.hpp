// Outbound HTTP(S) client: asynchronous on the Asio loop of the awaiting coroutine.
//
// A request completes as soon as the response head has arrived; the body is then read whole or piece by piece
// from the response. Every wait honours Asio's per-operation cancellation: a cancelled send or body read
// abandons the transfer at once. Dropping a response abandons whatever of its body is unread.
//
// Redirects are followed here, hop by hop: headers that carry credentials never go to another origin, and a
// request that carries any is never sent on from https to plain http.
//
// Error texts never contain the request's URL (some peers carry credentials in it).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::net {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

enum class HttpErrorKind {
  Builder,    // the request cannot be built: bad URL, scheme, method or header
  Connect,    // name resolution, TCP connect or TLS handshake failed
  Timeout,    // the total deadline passed
  Send,       // the connection failed while the request was being sent
  Receive,    // the connection failed before the whole response head arrived
  Body,       // the connection failed while the body was being read
  Redirect,   // too many redirects, or a redirect that cannot be followed
  TooLarge,   // the body is longer than the reader's cap
  Cancelled,  // the caller abandoned the operation
  Other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string detail;  // the cause, without the URL

  // Timeouts, connect failures and failures while sending or receiving the head: trying again may work.
  bool retryable() const;
  std::string text() const;
};

// Connect to `address` wherever a URL names `host` (any port; the port stays the URL's). The Host header and
// the TLS server name stay those of the URL, so tests can send a real host name to 127.0.0.1.
struct HostOverride {
  std::string host;
  std::string address;
};

// The total time a request may take unless its client or the request names another.
inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::minutes(5);

// Caps for bodies read only to be quoted in an error text: at most this much is read ...
inline constexpr std::size_t kErrorBodyReadLimit = std::size_t{1} << 20;
// ... and at most this much of it goes into the text (body_excerpt).
inline constexpr std::size_t kErrorTextBodyLimit = std::size_t{8} << 10;

// A body as it goes into an error text: whole up to kErrorTextBodyLimit bytes, otherwise cut there at a
// character boundary and followed by a space, U+2026 and "[truncated]".
std::string body_excerpt(std::string_view body);

// SSL_CERT_FILE, or empty when it is not set.
std::string default_ca_file();

// What of a request's head may go on the wire: the method a token, and every header line a token for its name
// and a value with no CR, LF or NUL. A Builder error says which failed first.
std::expected<void, HttpError> check_method(std::string_view method);
std::expected<void, HttpError> check_header_lines(const Headers& headers);

// A size as a TooLarge error's detail gives it: "64 MiB", "8 KiB", "1000 bytes".
std::string byte_size(std::size_t n);

struct HttpClientOptions {
  // Total time of one request, redirects included, from connecting until the whole body has been read.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  bool follow_redirects = true;
  unsigned max_redirects = 10;
  std::vector<HostOverride> resolve;
  // The certificate authorities to trust instead of the system's store: a PEM file. By default SSL_CERT_FILE
  // when it is set, as OpenSSL's own tools read it.
  std::string ca_file = default_ca_file();
  // Whether the proxy variables of the environment (http_proxy, https_proxy, no_proxy) apply.
  bool environment_proxies = true;
  // Whether a connection stays open for this client's next request to the same place. When not, every request
  // opens a connection of its own and closes it at its end, as a client made for that one request would.
  bool reuse_connections = true;
  // Asked with the connection's descriptor once a connection is up, before a request goes out on it: false ends
  // the request with a Connect error and sends nothing. A client that asks opens a connection for each request.
  std::function<bool(int socket)> admit_connection;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent in this order; nothing is added beyond Host and the body's length
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;  // replaces the client's for this request
  // Names of the headers above that carry credentials (any case). They, Authorization and Cookie are left
  // out of a redirect to another origin (scheme, host or port); while any of them is sent, a redirect from
  // https to http fails instead.
  std::vector<std::string> credential_headers;
};

namespace detail {
struct Transfer;
struct ClientState;
}

class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const;
  std::string status_text() const;  // the code and our own reason phrase
  const Headers& headers() const;   // every header line of the final head, in order (each Set-Cookie apart)
  std::optional<std::string_view> header(std::string_view name) const;  // first value; name case-insensitive
  std::vector<std::string_view> header_values(std::string_view name) const;
  // Whether the whole body has arrived already, without a fault: read_all then answers without waiting.
  bool body_arrived() const;

  // The next piece of the body, or none at its end.
  boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> read_chunk();
  // The rest of the body, which must not be longer than `max_bytes` (TooLarge otherwise, and the transfer is
  // abandoned).
  boost::asio::awaitable<std::expected<std::string, HttpError>> read_all(std::size_t max_bytes);

 private:
  friend struct detail::Transfer;
  explicit HttpResponse(std::shared_ptr<detail::Transfer> transfer);
  void abandon(HttpError error);
  std::shared_ptr<detail::Transfer> transfer_;
};

// The request that follows `request` when its answer is the redirect `status` to `location`, or why it is not
// followed: credential headers stay only within the origin, none is sent on from https to http, 303 (and 301
// and 302 after a POST) go on as a GET without the body.
std::expected<HttpRequest, HttpError> redirected_request(HttpRequest request, std::uint16_t status,
                                                         std::string_view location);

// Cheap to copy; copies share their options and their pool of connections (a client of its own opens
// connections of its own). Safe to use from many tasks at once.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;

  const HttpClientOptions& options() const;

 private:
  std::shared_ptr<detail::ClientState> state_;
};

}  // namespace base::net
