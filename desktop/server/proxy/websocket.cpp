#include "desktop/server/proxy/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <memory>
#include <utility>

#include "base/log/log.hpp"
#include "base/net/url.hpp"
#include "base/text/ascii.hpp"
#include "base/text/whitespace.hpp"
#include "desktop/server/guards.hpp"
#include "desktop/server/proxy/cookies.hpp"
#include "desktop/server/proxy/reverse_proxy.hpp"
#include "desktop/server/proxy/upstream_client.hpp"
#include "edge-core/secrets/secrets.hpp"

namespace desktop::server::proxy {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using base::rt::Task;
using Error = std::string;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::optional<std::string_view> first(const Request& request, std::string_view name) { return request.header(name); }

bool lists_upgrade(std::string_view connection) {
  while (true) {
    const auto comma = connection.find(',');
    if (base::text::equals_ignore_ascii_case(base::text::trim(connection.substr(0, comma)), "upgrade")) return true;
    if (comma == std::string_view::npos) return false;
    connection.remove_prefix(comma + 1);
  }
}

bool valid_upgrade(const Request& request) {
  const auto connection = first(request, "connection");
  const auto upgrade = first(request, "upgrade");
  const auto version = first(request, "sec-websocket-version");
  const auto key = first(request, "sec-websocket-key");
  return request.method() == "GET" && connection && lists_upgrade(*connection) && upgrade &&
         base::text::equals_ignore_ascii_case(*upgrade, "websocket") && version && *version == "13" && key &&
         !base::text::trim(*key).empty();
}

// The upgrade request as it came, for the websocket layer to read again and answer.
std::string head_text(const Request& request) {
  std::string out = request.method() + " " + request.target() + " HTTP/1.1\r\n";
  for (const auto& [n, v] : request.headers()) out.append(n).append(": ").append(v).append("\r\n");
  out += "\r\n";
  return out;
}

bool cookie_value_allowed(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  }
  return true;
}

using BrowserSocket = ws::stream<BrowserConnection>;
using PlainPlatform = ws::stream<tcp::socket>;
using TlsPlatform = ws::stream<ssl::stream<tcp::socket>>;

// Control frames waiting to go out on one socket; Beast allows a ping or pong beside a message write, but only
// one at a time.
struct ControlQueue {
  std::deque<std::pair<ws::frame_type, std::string>> frames;
  bool pumping = false;
};

template <class Platform>
struct Relay : std::enable_shared_from_this<Relay<Platform>> {
  Relay(BrowserSocket b, Platform p) : browser(std::move(b)), platform(std::move(p)) {}
  BrowserSocket browser;
  Platform platform;
  ControlQueue to_platform, to_browser;
  bool ended = false;
  std::shared_ptr<void> keep;  // what the platform's stream needs beyond itself (a TLS stream's context)

  void end() {
    if (ended) return;
    ended = true;
    beast::error_code ec;
    beast::get_lowest_layer(browser).close(ec);
    beast::get_lowest_layer(platform).close(ec);
  }
};

template <class Dst>
Task<void> pump(std::shared_ptr<void> keep, Dst& dst, ControlQueue& queue) {
  while (!queue.frames.empty()) {
    auto [kind, payload] = std::move(queue.frames.front());
    queue.frames.pop_front();
    const ws::ping_data data(payload.data(), payload.size());
    auto [ec] = kind == ws::frame_type::ping ? co_await dst.async_ping(data, kTuple)
                                              : co_await dst.async_pong(data, kTuple);
    if (ec) break;
  }
  queue.frames.clear();
  queue.pumping = false;
  (void)keep;
}

// Pings and pongs cross with their payload; a close is answered by the websocket layer and goes no further.
template <class Src, class Dst>
void forward_control(const std::shared_ptr<void>& keep, Src& src, Dst& dst, ControlQueue& queue) {
  std::weak_ptr<void> weak = keep;
  src.control_callback([weak, &dst, &queue](ws::frame_type kind, beast::string_view payload) {
    auto alive = weak.lock();
    if (!alive || kind == ws::frame_type::close) return;
    queue.frames.emplace_back(kind, std::string(payload));
    if (queue.pumping) return;
    queue.pumping = true;
    asio::co_spawn(dst.get_executor(), pump(alive, dst, queue), asio::detached);
  });
}

// One direction, one message in flight: read whole, write whole, then the next.
template <class Src, class Dst>
Task<void> copy(std::shared_ptr<void> keep, Src& src, Dst& dst, std::size_t frame_limit, std::function<void()> end) {
  beast::flat_buffer buffer;
  while (true) {
    const auto rec = co_await read_message(src, buffer, frame_limit);
    if (rec) break;
    dst.text(src.got_text());
    auto [wec, m] = co_await dst.async_write(buffer.data(), kTuple);
    if (wec) break;
    buffer.consume(buffer.size());
  }
  end();
  (void)keep;
}

template <class Platform>
Task<void> run_relay(std::shared_ptr<Relay<Platform>> relay) {
  forward_control(relay, relay->browser, relay->platform, relay->to_platform);
  forward_control(relay, relay->platform, relay->browser, relay->to_browser);
  auto ex = co_await asio::this_coro::executor;
  const std::function<void()> end = [relay] { relay->end(); };
  // The platform's side reads messages up to the browser's bound in frames of any size, so what a browser may
  // send it may also be answered.
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(ex, copy(relay, relay->browser, relay->platform, kBrowserFrameLimit, end), asio::deferred),
      asio::co_spawn(ex, copy(relay, relay->platform, relay->browser, kBrowserMessageLimit, end), asio::deferred))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  relay->browser.control_callback();
  relay->platform.control_callback();
}

// The handshake upstream in a fixed order: Host, Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key,
// then Cookie; nothing of the browser's request beside it.
template <class Platform>
void decorate_handshake(Platform& platform, std::string host, std::optional<std::string> cookie) {
  platform.set_option(ws::stream_base::decorator([host = std::move(host), cookie = std::move(cookie)](ws::request_type& req) {
    const std::string key(req[http::field::sec_websocket_key]);
    req.clear();
    req.set(http::field::host, host);
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, key);
    if (cookie) req.set(http::field::cookie, *cookie);
  }));
}

std::expected<UpstreamEndpoint, Error> upstream_of(std::string_view url_text) {
  auto url = base::net::Url::parse(url_text);
  if (!url) return std::unexpected("invalid websocket URL: " + std::string(base::net::message(url.error())));
  const auto host = url->host();
  if (!host || host->empty()) return std::unexpected(Error("websocket URL has no host"));
  if (url->scheme() != "ws" && url->scheme() != "wss") {
    return std::unexpected("unsupported websocket scheme " + url->scheme());
  }
  return endpoint_of(*url, url->scheme() == "wss");
}

template <class Platform>
Task<std::expected<void, Error>> handshake(Platform& platform, const UpstreamEndpoint& u,
                                           const std::optional<std::string>& cookie) {
  decorate_handshake(platform, u.authority, cookie);
  ws::response_type res;
  auto [ec] = co_await platform.async_handshake(res, u.authority, u.target, kTuple);
  if (ec) {
    if (ec == ws::error::upgrade_declined) {
      co_return std::unexpected("handshake refused with status " + std::to_string(res.result_int()));
    }
    co_return std::unexpected("handshake failed: " + ec.message());
  }
  co_return std::expected<void, Error>{};
}

Task<std::expected<void, Error>> relay_to(BrowserSocket browser, std::string url, std::optional<std::string> cookie) {
  auto u = upstream_of(url);
  if (!u) co_return std::unexpected(u.error());
  if (cookie && !cookie_value_allowed(*cookie)) co_return std::unexpected(Error("cookie value holds a forbidden byte"));
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  tcp::resolver resolver(ex);
  auto connected = co_await connect_upstream(*u, socket, resolver);
  if (!connected) co_return std::unexpected(connected.error());
  if (!u->secure) {
    // Over plain ws the session reaches only a listener of this computer, and there only one of this user's.
    if (cookie) {
      auto without = cookie_without_session(*cookie);
      if (without.size() != cookie->size() && !session_may_go(socket, *u)) {
        cookie = without.empty() ? std::nullopt : std::optional<std::string>(std::move(without));
      }
    }
    PlainPlatform platform(std::move(socket));
    if (auto shaken = co_await handshake(platform, *u, cookie); !shaken) co_return shaken;
    auto relay = std::make_shared<Relay<PlainPlatform>>(std::move(browser), std::move(platform));
    co_await run_relay(relay);
    co_return std::expected<void, Error>{};
  }
  // wss: the trusted authorities, the URL's host as server name and as the name the certificate must carry.
  const auto tls = upstream_tls_context();
  TlsPlatform platform(std::move(socket), *tls);
  auto secured = co_await tls_handshake(platform.next_layer(), *u);
  if (!secured) co_return std::unexpected(secured.error());
  if (auto shaken = co_await handshake(platform, *u, cookie); !shaken) co_return shaken;
  auto relay = std::make_shared<Relay<TlsPlatform>>(std::move(browser), std::move(platform));
  relay->keep = tls;
  co_await run_relay(relay);
  co_return std::expected<void, Error>{};
}

// Takes the upgraded connection: the websocket layer reads the request again (with whatever the browser sent
// behind it) and answers 101; then the relay starts. A failure before relaying is logged once and the browser's
// socket is dropped without a close frame.
Task<void> accept_and_relay(tcp::socket raw, beast::flat_buffer rest, std::string head, std::string url,
                            std::optional<std::string> cookie) {
  auto strand = asio::make_strand(raw.get_executor());
  const auto protocol = raw.local_endpoint().protocol();
  tcp::socket socket(strand, protocol, raw.release());
  BrowserSocket browser(std::move(socket));
  configure_browser_socket(browser);
  std::string bytes = std::move(head);
  const auto pending = rest.data();
  bytes.append(static_cast<const char*>(pending.data()), pending.size());
  auto run = [](BrowserSocket browser, std::string bytes, std::string url,
                std::optional<std::string> cookie) -> Task<void> {
    auto [aec] = co_await browser.async_accept(asio::buffer(bytes), kTuple);
    if (aec) co_return;
    auto relayed = co_await relay_to(std::move(browser), std::move(url), std::move(cookie));
    if (!relayed) base::log::warn(kLogTarget, "ws proxy: " + relayed.error());
  };
  co_await asio::co_spawn(strand, run(std::move(browser), std::move(bytes), std::move(url), std::move(cookie)),
                          asio::use_awaitable);
}

}  // namespace

std::optional<base::text::Uuid> local_chat_agent_id(std::string_view path) {
  constexpr std::string_view kChat = "/chat/ws/";
  const auto at = path.rfind(kChat);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = path.substr(at + kChat.size());
  rest = rest.substr(0, rest.find_first_of("/?"));
  auto id = base::text::Uuid::parse(rest);
  if (!id) return std::nullopt;
  return *id;
}

std::optional<base::text::Uuid> frame_chat_agent_id(const FrameTarget& frame, std::string_view path) {
  constexpr std::string_view kChat = "/api/chat/ws/";
  if (!path.starts_with(kChat)) return std::nullopt;
  const auto rest = path.substr(kChat.size());
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  auto id = base::text::Uuid::parse(rest);
  if (!id || *id != frame.agent_id) return std::nullopt;
  return *id;
}

std::optional<base::text::Uuid> local_chat_agent(const LocalServerState& state, std::string_view path,
                                                 const FrameTarget* frame) {
  if (!state.app || !state.grants) return std::nullopt;
  // A frame's content is another party's (a published agent's page, a builder preview): a socket it opens below
  // its scope goes to the platform with the rest of that scope, and only its own agent's chat socket is answered
  // here, for the agent the frame was opened for.
  auto agent = frame ? frame_chat_agent_id(*frame, path) : local_chat_agent_id(path);
  if (!agent) return std::nullopt;
  if (grants::agent_grants(*state.grants, agent->to_string()).empty()) return std::nullopt;
  return agent;
}

std::string websocket_url(std::string_view http_url) {
  if (http_url.starts_with("http://")) return "ws://" + std::string(http_url.substr(7));
  if (http_url.starts_with("https://")) return "wss://" + std::string(http_url.substr(8));
  return std::string(http_url);
}

Task<Response> proxy_websocket(const LocalServerState& state, Request& request, const FrameTarget* frame) {
  // A chat socket of an agent granted here belongs to the local chat, which answers it on this computer.
  if (auto agent = local_chat_agent(state, request.path(), frame); agent && state.local_chat) {
    std::string session;
    if (state.credential_store) {
      auto stored = co_await read_secret(state.credential_store, edge::secrets::session_name);
      if (stored && *stored) session = std::move(**stored);
    }
    if (!valid_upgrade(request)) co_return Response::text(400, std::string(texts::bad_upgrade));
    auto copy = std::make_shared<const LocalServerState>(state);
    co_return Response::taken_over([head = head_text(request), copy = std::move(copy), agent = *agent,
                                    session = std::move(session)](tcp::socket socket, beast::flat_buffer rest) {
      std::string bytes = head;
      const auto pending = rest.data();
      bytes.append(static_cast<const char*>(pending.data()), pending.size());
      return copy->local_chat(std::move(socket), std::move(bytes), copy, agent, session);
    });
  }
  const auto http_url = upstream_url(state, request.target());
  auto url = websocket_url(http_url);
  auto cookie = co_await upstream_headers(state, request.headers(), http_url);
  if (!valid_upgrade(request)) co_return Response::text(400, std::string(texts::bad_upgrade));
  auto head = head_text(request);
  co_return Response::taken_over([head = std::move(head), url = std::move(url), cookie = std::move(cookie)](
                                     tcp::socket socket, beast::flat_buffer rest) -> Task<void> {
    return accept_and_relay(std::move(socket), std::move(rest), head, url, cookie);
  });
}

}  // namespace desktop::server::proxy
