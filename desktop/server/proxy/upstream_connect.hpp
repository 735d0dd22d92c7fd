// Connections to the platform, shared by the proxy's HTTP exchanges and its websocket relays: where a URL points,
// the TCP connection there (a numeric host without a trip to the resolver) and the TLS session over it, checked
// against the trusted authorities with the URL's host as server name and as the name the certificate must carry.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <expected>
#include <memory>
#include <string>

#include "base/net/url.hpp"
#include "base/rt/task.hpp"

namespace desktop::server::proxy {

struct UpstreamEndpoint {
  bool secure = false;       // https or wss
  std::string host;          // as the URL names it, an IPv6 address in brackets
  std::string resolve_host;  // without the brackets
  std::string port;
  std::string authority;  // the Host header: the host, and the port when the URL names one
  std::string target;     // path and query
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

}  // namespace desktop::server::proxy
