/*
 * Runs a loopback HTTP server on one background thread, with a coroutine for the listener and one
 * per connection. A connection reads a request, picks its reply from the script or handler,
 * records the request, then plays the reply out with its delays, chunks or odd endings, and loops
 * while the connection stays open. Test threads reach the script, handler, records and counters
 * under `mutex_`; the sockets belong to the background thread once it starts. Since that thread is
 * shared, waits are asynchronous timers, and a handler that blocks holds up the other connections.
 */
#include "tests/support/fake_http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <thread>

#include "tests/support/other_user.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace test_support {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const auto want = lower(name);
  for (const auto& [n, v] : headers)
    if (lower(n) == want) return v;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(lower(h.first));
  return out;
}

ScriptedReply ScriptedReply::json(std::uint16_t status, std::string body, HeaderList extra) {
  ScriptedReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  // Extra headers are appended, not merged: a second Content-Type here is sent as a second line.
  for (auto& h : extra) r.headers.push_back(std::move(h));
  r.body = std::move(body);
  return r;
}

ScriptedReply ScriptedReply::text(std::uint16_t status, std::string body, HeaderList extra) {
  ScriptedReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain");
  for (auto& h : extra) r.headers.push_back(std::move(h));
  r.body = std::move(body);
  return r;
}

ScriptedReply ScriptedReply::stall() {
  ScriptedReply r;
  r.action = Action::Stall;
  return r;
}

ScriptedReply ScriptedReply::close() {
  ScriptedReply r;
  r.action = Action::Close;
  return r;
}

ScriptedReply ScriptedReply::later(std::function<std::optional<ScriptedReply>()> ready) {
  ScriptedReply r;
  r.pending = std::move(ready);
  return r;
}

ScriptedReply ScriptedReply::echo_socket() {
  ScriptedReply r;
  r.action = Action::EchoSocket;
  return r;
}

// Keeps the Boost types out of the header. `io` comes first because the acceptor is built on it
// and must be destroyed before it.
struct FakeHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
};

// A friend of the server, so that coroutines with Boost types in their signatures can reach its
// private state without being declared in the header.
struct FakeHttpServerAccess {
  static asio::awaitable<void> echo(FakeHttpServer& server, tcp::socket& socket,
                                    const http::request<http::string_body>& upgrade) {
    namespace ws = beast::websocket;
    // Wraps the socket by reference; serve() still owns it and must outlive this coroutine, which
    // it does by awaiting it.
    ws::stream<tcp::socket&> s(socket);
    s.read_message_max(std::size_t{256} << 20);  // whatever a client under test may try to send
    s.write_buffer_bytes(std::size_t{128} << 10);
    // Beast runs this while a read is in progress, on the server's thread, and sends the pong
    // itself.
    s.control_callback([&server](ws::frame_type kind, beast::string_view payload) {
      if (kind != ws::frame_type::ping) return;
      std::lock_guard lock(server.mutex_);
      server.socket_pings_.emplace_back(payload);
    });
    // serve() has already read the upgrade request off the socket, so it is passed in rather than
    // read again.
    auto [aec] = co_await s.async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    for (;;) {
      beast::flat_buffer message;
      auto [rec, n] = co_await s.async_read(message, asio::as_tuple(asio::use_awaitable));
      // A close from the client also arrives here as an error and ends the echo.
      if (rec) co_return;
      const bool text = s.got_text();
      const auto data = beast::buffers_to_string(message.data());
      // "ping:abc" sends a ping with "abc", then echoes the full "ping:abc" below. A control frame
      // carries at most 125 bytes, which bounds the payload.
      if (text && data.starts_with("ping:")) {
        const auto payload = data.substr(5);
        auto [pec] = co_await s.async_ping(ws::ping_data(payload.data(), payload.size()),
                                           asio::as_tuple(asio::use_awaitable));
        if (pec) co_return;
      }
      s.text(text);
      auto [wec, m] = co_await s.async_write(message.data(), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  static asio::awaitable<void> serve(FakeHttpServer& server, tcp::socket socket) {
    // Lives outside the loop because a read may take in bytes of the next request, which the next
    // round must find here.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message, so each round needs a fresh one. The limits, 256 MiB of body
      // and 1 MiB of header, replace Beast's much smaller defaults.
      http::request_parser<http::string_body> parser;
      parser.body_limit(256u << 20);
      parser.header_limit(1u << 20);
      auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto& msg = parser.get();
      RecordedRequest request;
      request.method = std::string(msg.method_string());
      request.target = std::string(msg.target());
      for (const auto& field : msg.base()) request.headers.emplace_back(field.name_string(), field.value());
      request.body = msg.body();
      const bool keep_alive = msg.keep_alive();

      // Must precede the recording, which moves the request away. A handler therefore doesn't yet
      // see the current request in requests(), and once wait_for_requests() has counted a request,
      // a later push() can't change its reply.
      auto reply = server.next_reply(request);
      {
        std::lock_guard lock(server.mutex_);
        server.requests_.push_back(std::move(request));
      }
      server.arrived_.notify_all();

      asio::steady_timer timer(socket.get_executor());
      // Tried at once, then after each 10 ms wait. The break means that a reply which itself has
      // `pending` set isn't polled further.
      while (reply.pending) {
        if (auto ready = reply.pending()) {
          reply = std::move(*ready);
          break;
        }
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (reply.action == ScriptedReply::Action::Close) co_return;
      if (reply.action == ScriptedReply::Action::EchoSocket) {
        co_await echo(server, socket, msg);
        co_return;
      }
      if (reply.action == ScriptedReply::Action::Stall) {
        // Parks the coroutine with the socket open, until the server is destroyed.
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      if (reply.head_delay.count() > 0) {
        timer.expires_after(reply.head_delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // The parts count too: a body of 3 bytes with parts of 4 and 5 declares 12.
      std::size_t length = reply.body.size();
      for (const auto& p : reply.parts) length += p.data.size();
      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reply.reason);
      for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
      auto framed = [&](const std::string& data) {
        // "hello" becomes "5\r\nhello\r\n", and 26 bytes get the hex size "1a". Empty data stays
        // unframed, since a chunk of size zero would end the body early.
        return reply.chunked && !data.empty() ? fmt::format("{:x}\r\n{}\r\n", data.size(), data) : data;
      };
      if (reply.chunked) head += "Transfer-Encoding: chunked\r\n";
      else head += fmt::format("Content-Length: {}\r\n", reply.content_length.value_or(length));
      if (reply.close_after || !keep_alive) head += "Connection: close\r\n";
      head += "\r\n";
      head += framed(reply.body);
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      for (const auto& part : reply.parts) {
        if (part.delay.count() > 0) {
          timer.expires_after(part.delay);
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        // Needs a name of its own: asio::buffer only points at the bytes, which must live until
        // the write completes.
        const auto data = framed(part.data);
        auto [pec, pn] = co_await asio::async_write(socket, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        if (pec) co_return;
      }
      if (reply.chunked) {
        static const std::string last = "0\r\n\r\n";
        auto [cec, cn] = co_await asio::async_write(socket, asio::buffer(last), asio::as_tuple(asio::use_awaitable));
        if (cec) co_return;
      }
      // A body cut short of its declared length stays stalled: a client that asked to close after the answer
      // must still meet a platform that stops sending, not one that ends the connection.
      const bool cut_short = !reply.chunked && reply.content_length && *reply.content_length > length;
      // With 10 bytes declared and 3 sent, a client's "Connection: close" leaves the socket open
      // and the loop waits for another read; `close_after` still closes it.
      if (reply.close_after || (!keep_alive && !cut_short)) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  static asio::awaitable<void> accept(FakeHttpServer& server) {
    for (;;) {
      auto [ec, socket] = co_await server.impl_->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(server.mutex_);
        ++server.connections_;
      }
      // Spawned rather than awaited, so a stalled or slow connection doesn't keep others from
      // being accepted.
      asio::co_spawn(server.impl_->io, serve(server, std::move(socket)), asio::detached);
    }
  }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(std::nullopt) {}

FakeHttpServer::FakeHttpServer(std::optional<uid_t> listener_owner) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  if (listener_owner) {
    // Just the creation of the socket runs as the other user; binding and listening happen as this
    // process.
    opened_as(*listener_owner, [&] { impl_->acceptor.open(endpoint.protocol()); });
  } else {
    impl_->acceptor.open(endpoint.protocol());
  }
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Binding to port 0 lets the system choose, so the real number is known only now. The socket
  // already listens, so clients may connect as soon as the constructor returns.
  port_ = impl_->acceptor.local_endpoint().port();
  // Must be queued before the thread starts, as run() returns at once when it has no work.
  asio::co_spawn(impl_->io, FakeHttpServerAccess::accept(*this), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  // Makes run() return without waiting for open connections, though a handler already running
  // finishes first. The join must come before the members go, because the coroutines use them.
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeHttpServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void FakeHttpServer::push(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

void FakeHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

ScriptedReply FakeHttpServer::next_reply(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (script_pos_ < script_.size()) return script_[script_pos_++];
    // Copied so that it runs without the lock; a handler may then call push() or requests() on
    // this server without deadlock.
    handler = handler_;
  }
  if (handler) return handler(request);
  return ScriptedReply::text(404, "no scripted reply");
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // `n` counts from the server's start, not from this call. Requests that came earlier satisfy it
  // at once; false means the timeout passed first.
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::size_t FakeHttpServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<std::string> FakeHttpServer::socket_pings() const {
  std::lock_guard lock(mutex_);
  return socket_pings_;
}

std::uint16_t refused_port() {
  asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return socket.local_endpoint().port();  // bound but not listening: connects are refused
}

}  // namespace test_support
