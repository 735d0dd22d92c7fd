#include "desktop/server/proxy/upstream_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>

#include "base/log/log.hpp"
#include "base/net/url.hpp"
#include "base/text/ascii.hpp"
#include "desktop/server/read_head.hpp"
#include "desktop/server/state.hpp"
#include "platform/sockets.hpp"

namespace desktop::server::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using base::net::HttpError;
using base::net::HttpErrorKind;
using base::rt::Task;
using error_code = boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The longest answer head taken, and the most of a body read at once (one piece in flight).
constexpr std::uint32_t kHeadLimit = 100 * 1024;
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::size_t kFirstReadBytes = 16 * 1024;

namespace texts {
constexpr std::string_view bad_url = "the URL is not valid ({})";
constexpr std::string_view bad_scheme = "the URL scheme is not http or https";
constexpr std::string_view head_too_large = "response header too large";
constexpr std::string_view withheld_from_other_user =
    "platform session withheld from a listener of another user of this computer";
}  // namespace texts

HttpError error(HttpErrorKind kind, std::string detail = {}) { return HttpError{kind, std::move(detail)}; }

// The request's head as it goes on the wire: the request line, Host, the request's own lines in order, the
// body's length where a body belongs to the method (always for POST, PUT and PATCH, otherwise when there is one),
// and "Connection: close", as HTTP/1.1 wants of a client that will not send another request on the connection
// (the platform then closes it after the answer, and the answer's end needs no wait for our close).
std::string head_of(const UpstreamRequest& r, const UpstreamEndpoint& e, bool with_body) {
  std::string head;
  head.reserve(96 + e.target.size() + e.authority.size() + r.headers.size() * 48);
  head.append(r.method).append(" ").append(e.target).append(" HTTP/1.1\r\nHost: ").append(e.authority).append("\r\n");
  for (const auto& h : r.headers) {
    head.append(h.name).append(":");
    if (!h.value.empty()) head.append(" ").append(h.value);
    head.append("\r\n");
  }
  if (with_body) head.append("Content-Length: ").append(std::to_string(r.body.size())).append("\r\n");
  head.append("Connection: close\r\n\r\n");
  return head;
}

std::string cannot_connect(const UpstreamEndpoint& e, const std::string& why) {
  return "cannot connect to " + e.authority + ": " + why;
}

void note_withheld(const UpstreamEndpoint& e) {
  static std::mutex mutex;
  static std::set<std::string> told;
  {
    std::lock_guard lock(mutex);
    if (!told.insert(e.authority).second) return;
  }
  base::log::warn(kLogTarget, std::string(texts::withheld_from_other_user), {{"upstream", e.authority}});
}

// The request's Cookie line without the session, or none.
void withhold_session(UpstreamRequest& r) {
  const auto& replacement = *r.cookie_for_another_user;
  for (auto it = r.headers.begin(); it != r.headers.end(); ++it) {
    if (!base::text::equals_ignore_ascii_case(it->name, "cookie")) continue;
    if (replacement.empty()) {
      r.headers.erase(it);
    } else {
      it->value = replacement;
    }
    break;
  }
  r.cookie_for_another_user.reset();
}

}  // namespace

bool session_may_go(tcp::socket& socket, const UpstreamEndpoint& endpoint) {
  if (platform::sockets::listener_is_own(socket.native_handle()).value_or(false)) return true;
  note_withheld(endpoint);
  return false;
}

namespace detail {

// The answer's parser: the head's lines as they came, in order, and the body into the room that the reader gives
// it, as Beast's buffer_body takes it (what does not fit waits for the next room).
class AnswerParser final : public http::basic_parser<false> {
 public:
  struct Room {
    char* data = nullptr;
    std::size_t size = 0;
  };
  AnswerParser() { lines.reserve(16); }  // room for a usual head's lines, so that they are not moved as it grows

  int status = 0;
  base::net::Headers lines;
  Room body;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override { status = code; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
    const auto v = base::text::trim_blanks(std::string_view(value.data(), value.size()));
    lines.push_back({std::string(name.data(), name.size()), std::string(v)});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view bytes, error_code& ec) override { return take(bytes, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, error_code& ec) override {
    return take(bytes, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view bytes, error_code& ec) {
    if (body.data == nullptr) {
      ec = http::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(body.size, bytes.size());
    std::memcpy(body.data, bytes.data(), n);
    body.data += n;
    body.size -= n;
    if (n != bytes.size()) ec = http::error::need_buffer;
    return n;
  }
};

// One exchange: its connection, its deadline, and the parser of the answer. The stream's own operations are the
// only part that depends on http or https.
struct Exchange : std::enable_shared_from_this<Exchange> {
  explicit Exchange(const asio::any_io_executor& ex) : timer(ex) {}
  virtual ~Exchange() = default;

  virtual tcp::socket& socket() = 0;
  virtual Task<std::expected<void, std::string>> handshake(const UpstreamEndpoint& e) = 0;
  virtual Task<error_code> write(std::string_view head, std::string_view body) = 0;
  virtual Task<std::pair<error_code, std::size_t>> read_head() = 0;  // the error and the bytes of the head
  virtual Task<error_code> read_some() = 0;

  // The deadline closes the connection, and the wait in progress fails with it. Started once, before the
  // exchange's first wait.
  void start_deadline() {
    if (deadline_started) return;
    deadline_started = true;
    timer.expires_after(timeout);
    std::weak_ptr<Exchange> weak = weak_from_this();
    timer.async_wait([weak](error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->timed_out = true;
      self->close();
    });
  }

  void close() {
    error_code ignored;
    if (resolver) resolver->cancel();
    socket().close(ignored);
  }
  // The body is whole or the exchange failed: the deadline is dropped. Nothing reads or writes the connection
  // after; it closes with the exchange, when its last holder lets go (a browser's answer holds it until written,
  // so that the close, which costs the upstream's wake-up and its acknowledgements, comes after the write).
  void finish() {
    if (finished) return;
    finished = true;
    timer.cancel();
  }

  HttpError failure(HttpErrorKind kind, std::string detail) const {
    if (timed_out) return error(HttpErrorKind::Timeout);
    return error(kind, std::move(detail));
  }

  // The reads take what room the buffer has (at least 512 bytes): room for a small answer whole, and for a
  // piece of a larger one.
  void make_room(std::size_t bytes) {
    if (buffer.capacity() < bytes) buffer.reserve(bytes);
  }

  void new_parser(bool head_only) {
    parser.emplace();
    parser->header_limit(kHeadLimit);
    parser->body_limit(boost::none);
    if (head_only) parser->skip(true);
  }

  // Parses what arrived with the head, so that a small answer is whole at once. (Only here does the parser go
  // on past a piece of the body: a read would otherwise wait for the whole of a slow stream.)
  void take_buffered_body() {
    parser->eager(true);
    while (!parser->is_done() && buffer.size() > 0) {
      const auto old = pending.size();
      const auto room = buffer.size();
      pending.resize(old + room);
      auto& body = parser->body;
      body.data = pending.data() + old;
      body.size = room;
      error_code ec;
      const auto used = parser->put(buffer.data(), ec);
      buffer.consume(used);
      pending.resize(old + room - body.size);
      body.data = nullptr;
      body.size = 0;
      if (ec == http::error::need_more) break;
      if (ec && ec != http::error::need_buffer) {
        buffered_fault = ec;
        break;
      }
      if (used == 0) break;
    }
    parser->eager(false);
    if (parser->is_done()) finish();
  }

  asio::steady_timer timer;
  std::optional<tcp::resolver> resolver;  // made for a host name only
  std::chrono::milliseconds timeout{};
  bool deadline_started = false;
  bool timed_out = false;
  bool finished = false;
  beast::flat_buffer buffer;
  std::optional<AnswerParser> parser;
  base::net::Headers headers;
  std::string pending;  // body bytes parsed but not yet handed out
  error_code buffered_fault;
  std::shared_ptr<void> keep;  // what the stream needs beyond itself (a TLS stream's context)
};

namespace {

template <class Stream>
struct ExchangeOn final : Exchange {
  template <class... Args>
  explicit ExchangeOn(const asio::any_io_executor& ex, Args&&... args)
      : Exchange(ex), stream(ex, std::forward<Args>(args)...) {}

  tcp::socket& socket() override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return stream;
    } else {
      return stream.next_layer();
    }
  }
  Task<std::expected<void, std::string>> handshake(const UpstreamEndpoint& e) override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      (void)e;
      co_return std::expected<void, std::string>{};
    } else {
      co_return co_await tls_handshake(stream, e);
    }
  }
  Task<error_code> write(std::string_view head, std::string_view body) override {
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head.data(), head.size()),
                                                   asio::buffer(body.data(), body.size())};
    auto [ec, n] = co_await asio::async_write(stream, pieces, kTuple);
    co_return ec;
  }
  Task<std::pair<error_code, std::size_t>> read_head() override {
    return server::read_head(stream, buffer, *parser);  // of members only, which outlive the task
  }
  Task<error_code> read_some() override {
    auto [ec, n] = co_await http::async_read_some(stream, buffer, *parser, kTuple);
    co_return ec;
  }

  Stream stream;
};

}  // namespace
}  // namespace detail

namespace {

using PlainExchange = detail::ExchangeOn<tcp::socket>;
using TlsExchange = detail::ExchangeOn<ssl::stream<tcp::socket>>;

}  // namespace

namespace {

std::string system_text(int code) { return error_code(code, asio::error::get_system_category()).message(); }

// Waits, the deadline running, until a connection under way is made; why it was not, if it was not.
Task<std::optional<std::string>> until_connected(detail::Exchange& x) {
  x.start_deadline();
  auto [waited] = co_await x.socket().async_wait(tcp::socket::wait_write, kTuple);
  if (waited) co_return waited.message();
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(x.socket().native_handle(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
    co_return system_text(errno);
  }
  if (pending != 0) co_return system_text(pending);
  co_return std::nullopt;
}

// Plain TCP to a numeric address, opened without a wait of its own: the connect is started and the request's
// first send tried at once. To this computer the connection is made by the time the send is tried (connect may
// still have said it is in progress), so the request leaves in the same turn of the loop; to another host the
// send finds the connection still being made, and the exchange waits on the loop until it is. The bytes sent
// (what is left goes by the stream's write), or the failure: of the connection until it is known to be made, of
// the send after.
Task<std::expected<std::size_t, HttpError>> connect_and_send(detail::Exchange& x, const tcp::endpoint& at,
                                                             const UpstreamEndpoint& e, std::string_view head,
                                                             std::string_view body,
                                                             const std::function<std::string_view()>& withheld) {
  auto refused = [&](const std::string& why) {
    return std::unexpected(x.failure(HttpErrorKind::Connect, cannot_connect(e, why)));
  };
  // Opened by the stream, so that its close needs no word to the loop; non-blocking from the start, so that
  // neither the connect nor the first read of the answer sets it again.
  error_code opened;
  x.socket().open(at.protocol(), opened);
  if (!opened) x.socket().non_blocking(true, opened);
  if (opened) co_return refused(opened.message());
  const int fd = x.socket().native_handle();
  bool connected = ::connect(fd, at.data(), static_cast<socklen_t>(at.size())) == 0;
  if (!connected && errno != EINPROGRESS) co_return refused(system_text(errno));
  if (withheld) {
    // The session rides on this request: the listener must be this user's. Where the kernel names none at the
    // address yet, the connection is awaited and it is asked again.
    auto own = platform::sockets::listener_is_own(fd);
    if (!own) {
      if (auto failed = co_await until_connected(x)) co_return refused(*failed);
      connected = true;
      own = platform::sockets::listener_is_own(fd);
    }
    if (!own.value_or(false)) {
      note_withheld(e);
      head = withheld();
    }
  }
  std::array<iovec, 2> pieces{iovec{const_cast<char*>(head.data()), head.size()},
                              iovec{const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = body.empty() ? 1 : 2;
  const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  if (sent >= 0) co_return static_cast<std::size_t>(sent);
  const int send_error = errno;
  if (send_error != EAGAIN && send_error != EWOULDBLOCK) {
    if (connected) co_return std::unexpected(x.failure(HttpErrorKind::Send, system_text(send_error)));
    co_return refused(system_text(send_error));
  }
  if (connected) co_return std::size_t{0};
  if (auto failed = co_await until_connected(x)) co_return refused(*failed);
  co_return std::size_t{0};
}

}  // namespace

UpstreamEndpoint endpoint_of(const base::net::Url& url, bool secure) {
  UpstreamEndpoint e;
  e.secure = secure;
  e.host = std::string(url.host().value_or(""));
  e.resolve_host = e.host;
  if (e.resolve_host.starts_with('[')) e.resolve_host = e.resolve_host.substr(1, e.resolve_host.size() - 2);
  const std::uint16_t port = url.port().value_or(secure ? 443 : 80);
  e.port = std::to_string(port);
  e.authority = e.host + (url.port() ? ":" + e.port : "");
  e.target = url.path();
  if (e.target.empty()) e.target = "/";
  if (url.query()) e.target += "?" + *url.query();
  // An IP host is connected to as the URL parsed it; a name goes to the resolver.
  if (const auto v4 = url.ipv4()) {
    e.address.emplace(asio::ip::address_v4(*v4), port);
  } else if (const auto v6 = url.ipv6()) {
    asio::ip::address_v6::bytes_type bytes;
    for (std::size_t i = 0; i < v6->size(); ++i) {
      bytes[2 * i] = static_cast<unsigned char>((*v6)[i] >> 8);
      bytes[2 * i + 1] = static_cast<unsigned char>((*v6)[i] & 0xFF);
    }
    e.address.emplace(asio::ip::address_v6(bytes), port);
  }
  return e;
}

base::rt::Task<std::expected<void, std::string>> connect_upstream(const UpstreamEndpoint& e, tcp::socket& socket,
                                                                  tcp::resolver& resolver) {
  if (const auto& at = e.address) {
    auto [cec] = co_await socket.async_connect(*at, kTuple);
    if (cec) co_return std::unexpected(cannot_connect(e, cec.message()));
  } else {
    auto [rec, results] = co_await resolver.async_resolve(e.resolve_host, e.port, kTuple);
    if (rec) co_return std::unexpected("cannot resolve " + e.host + ": " + rec.message());
    if (results.empty()) co_return std::unexpected("no address for " + e.host);
    auto [cec, ep] = co_await asio::async_connect(socket, results, kTuple);
    if (cec) co_return std::unexpected(cannot_connect(e, cec.message()));
  }
  // The request goes out in one write; an answer's pieces are never held back for an acknowledgement.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::expected<void, std::string>{};
}

base::rt::Task<std::expected<void, std::string>> tls_handshake(ssl::stream<tcp::socket>& stream,
                                                               const UpstreamEndpoint& e) {
  if (!SSL_set_tlsext_host_name(stream.native_handle(), e.resolve_host.c_str())) {
    co_return std::unexpected(std::string("cannot set the TLS server name"));
  }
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
    auto made = std::make_shared<ssl::context>(ssl::context::tls_client);
    made->set_default_verify_paths();
    made->set_verify_mode(ssl::verify_peer);
    context = std::move(made);
    made_for = std::move(ca_file);
  }
  return context;
}

UpstreamAnswer::UpstreamAnswer(std::shared_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}

std::uint16_t UpstreamAnswer::status() const {
  return static_cast<std::uint16_t>(exchange_->parser->status);
}

const base::net::Headers& UpstreamAnswer::headers() const { return exchange_->headers; }

std::shared_ptr<const void> UpstreamAnswer::connection() const { return exchange_; }

base::net::Headers UpstreamAnswer::take_headers() { return std::exchange(exchange_->headers, {}); }

std::optional<std::string_view> UpstreamAnswer::header(std::string_view name) const {
  for (const auto& h : exchange_->headers) {
    if (base::text::equals_ignore_ascii_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

bool UpstreamAnswer::body_arrived() const { return exchange_->parser->is_done() && !exchange_->buffered_fault; }

std::expected<std::string, HttpError> UpstreamAnswer::take_arrived_body(std::size_t max_bytes) {
  const auto& x = exchange_;
  x->finish();
  if (x->pending.size() > max_bytes) {
    return std::unexpected(error(HttpErrorKind::TooLarge, base::net::byte_size(max_bytes)));
  }
  return std::exchange(x->pending, {});
}

Task<std::expected<std::optional<std::string>, HttpError>> UpstreamAnswer::read_chunk() {
  const auto x = exchange_;
  if (!x->pending.empty()) {
    std::string out = std::move(x->pending);
    x->pending.clear();
    co_return out;
  }
  if (x->buffered_fault) {
    x->finish();
    co_return std::unexpected(error(HttpErrorKind::Body, x->buffered_fault.message()));
  }
  if (x->parser->is_done()) {
    x->finish();
    co_return std::optional<std::string>{};
  }
  x->make_room(kPieceBytes);
  std::string piece(kPieceBytes, '\0');
  while (true) {
    auto& body = x->parser->body;
    body.data = piece.data();
    body.size = piece.size();
    auto ec = co_await x->read_some();
    const auto got = piece.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == http::error::need_buffer) ec = {};
    // A TLS peer that ends a body by closing without saying so: the end of the body all the same.
    if (ec == ssl::error::stream_truncated && x->parser->need_eof()) {
      ec = {};
      x->parser->put_eof(ec);
    }
    if (ec) {
      x->finish();
      co_return std::unexpected(x->failure(HttpErrorKind::Body, ec.message()));
    }
    if (x->parser->is_done()) x->finish();
    if (got > 0) {
      piece.resize(got);
      co_return std::optional<std::string>(std::move(piece));
    }
    if (x->parser->is_done()) co_return std::optional<std::string>{};
  }
}

Task<std::expected<std::string, HttpError>> UpstreamAnswer::read_all(std::size_t max_bytes) {
  std::string all;
  while (true) {
    auto piece = co_await read_chunk();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return all;
    if (all.size() + (*piece)->size() > max_bytes) {
      exchange_->finish();
      co_return std::unexpected(error(HttpErrorKind::TooLarge, base::net::byte_size(max_bytes)));
    }
    if (all.empty()) {
      all = std::move(**piece);
    } else {
      all += **piece;
    }
  }
}

Task<std::expected<UpstreamAnswer, HttpError>> send_upstream(UpstreamRequest request) {
  // The caller's parse where it has one: a URL is a large object to move.
  std::optional<base::net::Url> parsed_here;
  const base::net::Url* url = request.parsed_url;
  if (!url) {
    auto parsed = base::net::Url::parse(request.url);
    if (!parsed) {
      std::string detail(texts::bad_url);
      detail.replace(detail.find("{}"), 2, base::net::message(parsed.error()));
      co_return std::unexpected(error(HttpErrorKind::Builder, std::move(detail)));
    }
    parsed_here = std::move(*parsed);
    url = &*parsed_here;
  }
  const bool tls = url->scheme() == "https";
  if (!tls && url->scheme() != "http") {
    co_return std::unexpected(error(HttpErrorKind::Builder, std::string(texts::bad_scheme)));
  }
  if (auto checked = base::net::check_method(request.method); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = base::net::check_header_lines(request.headers); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  const auto endpoint = endpoint_of(*url, tls);
  const bool head_only = request.method == "HEAD";
  const bool with_body = !head_only && (!request.body.empty() || request.method == "POST" ||
                                        request.method == "PUT" || request.method == "PATCH");
  const auto head = head_of(request, endpoint, with_body);

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<detail::Exchange> x;
  if (tls) {
    auto context = upstream_tls_context();
    auto secure = std::make_shared<TlsExchange>(ex, *context);
    secure->keep = std::move(context);
    x = std::move(secure);
  } else {
    x = std::make_shared<PlainExchange>(ex);
  }
  // A plain request to a numeric address is sent before the deadline is set, which then runs from there: the
  // send never waits, and the timer's set-up is no longer between the browser's request and the upstream.
  x->timeout = request.timeout;

  std::string_view head_left = head;
  std::string_view body_left = with_body ? std::string_view(request.body) : std::string_view();
  const std::optional<tcp::endpoint> numeric = tls ? std::nullopt : endpoint.address;
  // A session to a listener of this computer goes only to one of this user's; otherwise the head goes without.
  std::string head_withheld;
  std::function<std::string_view()> withheld;
  if (!tls && request.cookie_for_another_user) {
    withheld = [&] {
      withhold_session(request);
      head_withheld = head_of(request, endpoint, with_body);
      return std::string_view(head_withheld);
    };
  }
  if (numeric) {
    auto sent = co_await connect_and_send(*x, *numeric, endpoint, head_left, body_left, withheld);
    if (!sent) {
      x->finish();
      co_return std::unexpected(std::move(sent.error()));
    }
    x->start_deadline();
    if (!head_withheld.empty()) head_left = head_withheld;  // what went out
    const auto in_head = std::min(*sent, head_left.size());
    head_left.remove_prefix(in_head);
    body_left.remove_prefix(*sent - in_head);
    // A request that went in one send needs nothing more; the rest of a larger one is not held back for an
    // acknowledgement.
    if (!head_left.empty() || !body_left.empty()) {
      error_code ignored;
      x->socket().set_option(tcp::no_delay(true), ignored);
    }
  } else {
    x->start_deadline();
    x->resolver.emplace(ex);
    auto connected = co_await connect_upstream(endpoint, x->socket(), *x->resolver);
    if (!connected) {
      x->finish();
      co_return std::unexpected(x->failure(HttpErrorKind::Connect, std::move(connected.error())));
    }
    auto shaken = co_await x->handshake(endpoint);
    if (!shaken) {
      x->finish();
      co_return std::unexpected(x->failure(HttpErrorKind::Connect, std::move(shaken.error())));
    }
    if (withheld && !session_may_go(x->socket(), endpoint)) head_left = withheld();
  }
  if (!head_left.empty() || !body_left.empty()) {
    const auto sent = co_await x->write(head_left, body_left);
    if (sent) {
      x->finish();
      co_return std::unexpected(x->failure(HttpErrorKind::Send, sent.message()));
    }
  }
  // Interim answers (100 Continue and the like) go by; the final head is the answer.
  x->make_room(kFirstReadBytes);
  while (true) {
    x->new_parser(head_only);
    const auto ec = (co_await x->read_head()).first;
    if (ec) {
      x->finish();
      const bool too_long = ec == http::error::header_limit;
      co_return std::unexpected(
          x->failure(HttpErrorKind::Receive, too_long ? std::string(texts::head_too_large) : ec.message()));
    }
    const auto status = x->parser->status;
    if (status < 100 || status >= 200 || status == 101) break;
  }
  x->headers = std::move(x->parser->lines);
  x->take_buffered_body();
  co_return UpstreamAnswer(std::move(x));
}

}  // namespace desktop::server::proxy
