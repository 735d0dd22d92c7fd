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

#include <boost/asio/ip/tcp.hpp>

#include "base/net/http_client.hpp"
#include "base/net/url.hpp"
#include "base/rt/task.hpp"

// The TLS types are only named here; the sources that use them include their headers.
namespace boost::asio::ssl {
class context;
template <typename Stream>
class stream;
}  // namespace boost::asio::ssl

namespace desktop::server::proxy {

// Connections to the platform, shared by the proxy's HTTP exchanges and its websocket relays: where a URL points,
// the TCP connection there (a numeric host without a trip to the resolver) and the TLS session over it, checked
// against the trusted authorities with the URL's host as server name and as the name the certificate must carry.
struct UpstreamEndpoint {
  bool secure = false;       // https or wss
  std::string host;          // as the URL names it, an IPv6 address in brackets
  std::string resolve_host;  // without the brackets
  std::string port;
  std::string authority;  // the Host header: the host, and the port when the URL names one
  std::string target;     // path and query
  std::optional<boost::asio::ip::tcp::endpoint> address;  // when the URL's host is an IP address, else a name
};

// The endpoint of a parsed URL of a secure scheme (port 443 unless it names one) or a plain one (port 80).
UpstreamEndpoint endpoint_of(const base::net::Url& url, bool secure);

// Connects `socket` (closed) to the endpoint. An error names the host or the authority, never the URL.
base::rt::Task<std::expected<void, std::string>> connect_upstream(const UpstreamEndpoint& endpoint,
                                                                  boost::asio::ip::tcp::socket& socket,
                                                                  boost::asio::ip::tcp::resolver& resolver);

// The client side of the TLS handshake over a connected stream.
base::rt::Task<std::expected<void, std::string>> tls_handshake(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream, const UpstreamEndpoint& endpoint);

// The context of upstream TLS sessions: the system's trust store, as SSL_CERT_FILE (when set) and SSL_CERT_DIR
// point it. Loading the store is most of a session's set-up, so one context serves every session until
// SSL_CERT_FILE names another file; the next session then trusts what that one holds.
std::shared_ptr<boost::asio::ssl::context> upstream_tls_context();

struct UpstreamRequest {
  std::string method = "GET";
  std::string url;             // http or https
  // `url` parsed, where the caller has it already: kept by the caller until send_upstream's task has ended.
  const base::net::Url* parsed_url = nullptr;
  base::net::Headers headers;  // sent in this order
  std::string body;
  std::chrono::milliseconds timeout = std::chrono::minutes(10);  // of the whole exchange
  // Set where the Cookie header carries the platform session over plain http to an address of this computer:
  // the header's value without the session (empty: no Cookie line at all), which goes in its place when the
  // listener that took the connection is not this user's or root's.
  std::optional<std::string> cookie_for_another_user;
};

// For a connection to this computer that is to carry the platform session: whether the listener that took it
// belongs to this user or root, as the kernel tells. A listener of another user gets no session: the log says so
// once for its address.
bool session_may_go(boost::asio::ip::tcp::socket& socket, const UpstreamEndpoint& endpoint);

namespace detail {
struct Exchange;
}

class UpstreamAnswer {
 public:
  explicit UpstreamAnswer(std::shared_ptr<detail::Exchange> exchange);

  std::uint16_t status() const;
  const base::net::Headers& headers() const;  // every line of the final head, in order
  std::optional<std::string_view> header(std::string_view name) const;  // first value; name case-insensitive
  // The head's lines, moved out: headers() and header() answer as for a head without lines after.
  base::net::Headers take_headers();
  // The connection: open while anything holds it or the answer, closed by the last to let go.
  std::shared_ptr<const void> connection() const;
  // Whether the whole body came with the head: read_all then answers without waiting, and take_arrived_body
  // at once.
  bool body_arrived() const;
  // The body that came whole with the head (only when body_arrived()); TooLarge when it is longer than
  // `max_bytes`.
  std::expected<std::string, base::net::HttpError> take_arrived_body(std::size_t max_bytes);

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
