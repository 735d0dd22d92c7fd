/*
 * Turns a parsed URL into a connected, optionally encrypted socket in separate steps that callers
 * chain. endpoint_of derives the strings the later steps use; connect_upstream then opens the TCP
 * connection, and for a secure endpoint tls_handshake runs over a stream built on that socket.
 * Failures of connecting and of the handshake come back as text in the expected. The only state
 * kept between calls is the TLS context, guarded by a mutex.
 */
#include "desktop/server/proxy/upstream_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <utility>

#include "base/net/http_client.hpp"

namespace desktop::server::proxy {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Makes co_await hand back the error code as a tuple element rather than throw it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

UpstreamEndpoint endpoint_of(const base::net::Url& url, bool secure) {
  UpstreamEndpoint e;
  e.secure = secure;
  e.host = std::string(url.host().value_or(""));
  e.resolve_host = e.host;
  // "[::1]" has 5 characters, so substr(1, 3) leaves "::1", the form make_address parses.
  if (e.resolve_host.starts_with('[')) e.resolve_host = e.resolve_host.substr(1, e.resolve_host.size() - 2);
  e.port = std::to_string(url.port().value_or(secure ? 443 : 80));
  e.authority = e.host + (url.port() ? ":" + e.port : "");
  e.target = url.path();
  if (e.target.empty()) e.target = "/";
  if (url.query()) e.target += "?" + *url.query();
  return e;
}

base::rt::Task<std::expected<void, std::string>> connect_upstream(const UpstreamEndpoint& e, tcp::socket& socket,
                                                                  tcp::resolver& resolver) {
  boost::system::error_code parse_ec;
  // The parse doubles as the test for a name: an error here only selects the resolver branch.
  const auto address = asio::ip::make_address(e.resolve_host, parse_ec);
  if (!parse_ec) {
    const tcp::endpoint at(address, static_cast<std::uint16_t>(std::stoul(e.port)));
    auto [cec] = co_await socket.async_connect(at, kTuple);
    if (cec) co_return std::unexpected("cannot connect to " + e.authority + ": " + cec.message());
  } else {
    auto [rec, results] = co_await resolver.async_resolve(e.resolve_host, e.port, kTuple);
    if (rec) co_return std::unexpected("cannot resolve " + e.host + ": " + rec.message());
    if (results.empty()) co_return std::unexpected("no address for " + e.host);
    // Tries the resolved addresses in turn until one accepts.
    auto [cec, ep] = co_await asio::async_connect(socket, results, kTuple);
    if (cec) co_return std::unexpected("cannot connect to " + e.authority + ": " + cec.message());
  }
  // The request goes out in one write; an answer's pieces are never held back for an acknowledgement.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::expected<void, std::string>{};
}

base::rt::Task<std::expected<void, std::string>> tls_handshake(ssl::stream<tcp::socket>& stream,
                                                               const UpstreamEndpoint& e) {
  // Has to precede the handshake, whose first message carries the name.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), e.resolve_host.c_str())) {
    co_return std::unexpected(std::string("cannot set the TLS server name"));
  }
  // Takes effect through the context's verify_peer mode; without that mode a client handshake
  // would go on despite a mismatched name.
  stream.set_verify_callback(ssl::host_name_verification(e.resolve_host));
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (ec) co_return std::unexpected("TLS handshake failed: " + ec.message());
  co_return std::expected<void, std::string>{};
}

std::shared_ptr<ssl::context> upstream_tls_context() {
  static std::mutex mutex;
  static std::string made_for;
  static std::shared_ptr<ssl::context> context;
  auto ca_file = base::net::default_ca_file();
  std::lock_guard lock(mutex);
  if (!context || made_for != ca_file) {
    // Built in a local first, so if loading the store throws, the previous context and its file
    // name stay in place.
    auto made = std::make_shared<ssl::context>(ssl::context::tls_client);
    made->set_default_verify_paths();
    made->set_verify_mode(ssl::verify_peer);
    context = std::move(made);
    made_for = std::move(ca_file);
  }
  // Callers share ownership, so a context replaced later lives on while one still holds it.
  return context;
}

}  // namespace desktop::server::proxy
