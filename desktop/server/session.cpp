#include "desktop/server/session.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/net/http_status.hpp"
#include "base/rt/select.hpp"
#include "base/text/ascii.hpp"
#include "desktop/server/read_head.hpp"

namespace desktop::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using base::rt::Task;
using namespace std::string_view_literals;

namespace {

http::status_class class_of(std::uint16_t status) { return http::to_status_class(status); }

bool bodiless(std::uint16_t status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// How the head frames the body that follows it.
struct Framing {
  enum class Kind : std::uint8_t { none, length, chunked };
  Kind kind = Kind::none;
  std::size_t length = 0;
};

// Connection, Content-Length and Transfer-Encoding are the layer's.
bool layer_header(std::string_view name) {
  switch (name.size()) {
    case 10: return base::text::equals_ignore_ascii_case(name, "connection");
    case 14: return base::text::equals_ignore_ascii_case(name, "content-length");
    case 17: return base::text::equals_ignore_ascii_case(name, "transfer-encoding");
    default: return false;
  }
}

// The answer's head, written into one buffer: the status line, the handler's lines (those of one name together,
// in the order of the name's first line, each value without blanks at its ends), "Connection: close" when the
// connection ends after it, then the body's framing.
std::string answer_head(const Response& r, bool keep_alive, Framing framing) {
  std::string_view reason = base::net::reason_phrase(r.status);
  if (reason.empty()) reason = http::obsolete_reason(static_cast<http::status>(r.status));
  std::size_t size = 64 + reason.size();
  for (const auto& [n, v] : r.headers) size += n.size() + v.size() + 4;
  std::string out;
  out.reserve(size);
  out += "HTTP/1.1 "sv;
  std::array<char, 8> digits{};
  const auto code = std::to_chars(digits.data(), digits.data() + digits.size(), r.status);
  out.append(digits.data(), code.ptr);
  out += ' ';
  out += reason;
  out += "\r\n"sv;
  const auto line = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": "sv;
    out += base::text::trim_blanks(value);
    out += "\r\n"sv;
  };
  const auto& lines = r.headers;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view name = lines[i].first;
    if (layer_header(name)) continue;
    bool later = false;
    for (std::size_t j = 0; j < i && !later; ++j) {
      later = base::text::equals_ignore_ascii_case(lines[j].first, name);
    }
    if (later) continue;  // written with the first line of its name
    line(name, lines[i].second);
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      if (base::text::equals_ignore_ascii_case(lines[j].first, name)) line(lines[j].first, lines[j].second);
    }
  }
  if (!keep_alive) out += "Connection: close\r\n"sv;
  if (framing.kind == Framing::Kind::length) {
    const auto length = std::to_chars(digits.data(), digits.data() + digits.size(), framing.length);
    out += "Content-Length: "sv;
    out.append(digits.data(), length.ptr);
    out += "\r\n"sv;
  } else if (framing.kind == Framing::Kind::chunked) {
    out += "Transfer-Encoding: chunked\r\n"sv;
  }
  out += "\r\n"sv;
  return out;
}

// The head and, unless it goes alone, the body after it in one write; true when all of it went out. The socket's
// own writes, without asio::async_write's composed operation around them (one layer of handler and executor on
// every answer): a small answer goes in the first.
Task<bool> write_whole(tcp::socket& socket, const std::string& head, std::string_view body) {
  std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body.data(), body.size())};
  std::size_t left = head.size() + body.size();
  while (left > 0) {
    auto [ec, n] = co_await socket.async_write_some(pieces, kTuple);
    if (ec) co_return false;
    left -= n;
    for (auto& piece : pieces) {
      const std::size_t went = std::min(n, piece.size());
      piece += went;
      n -= went;
    }
  }
  co_return true;
}

Task<void> write_simple(tcp::socket& socket, std::uint16_t status, std::string body) {
  const Response r = Response::text(status, std::move(body));
  const std::string head = answer_head(r, false, {Framing::Kind::length, r.body.size()});
  co_await write_whole(socket, head, r.body);
}

// Writes the answer; false when the connection must not carry another request.
Task<bool> write_response(detail::Connection& conn, Response response, bool head_only, bool keep_alive) {
  auto& socket = conn.socket;
  if (response.stream) {
    const bool with_body = !head_only && !bodiless(response.status);
    const std::string head =
        answer_head(response, keep_alive, {with_body ? Framing::Kind::chunked : Framing::Kind::none, 0});
    const std::string_view no_body;
    if (!co_await write_whole(socket, head, no_body)) co_return false;
    if (!with_body) co_return keep_alive;
    while (true) {
      auto piece = co_await response.stream();
      if (!piece) {
        // No final chunk: the browser must not take a cut answer for a whole one.
        co_return false;
      }
      if (!*piece) break;
      if ((*piece)->empty()) continue;
      auto [wec, wn] = co_await asio::async_write(socket, http::make_chunk(asio::buffer(**piece)), kTuple);
      if (wec) co_return false;  // the browser went away; the producer is dropped unasked
    }
    auto [lec, ln] = co_await asio::async_write(socket, http::make_chunk_last(), kTuple);
    co_return !lec && keep_alive;
  }
  std::string_view body;
  Framing framing;
  if (response.static_body && !bodiless(response.status)) {
    body = *response.static_body;
    framing = {Framing::Kind::length, body.size()};
  } else if (!bodiless(response.status)) {
    body = response.body;
    framing = {Framing::Kind::length, body.size()};
  }
  const std::string head = answer_head(response, keep_alive, framing);
  const std::string_view sent_body = head_only ? std::string_view() : body;
  const bool sent = co_await write_whole(socket, head, sent_body);
  co_return sent && keep_alive;
}

// Ends the connection. A body the handler left unread is read away for a moment first, so that the client gets
// the answer rather than a reset.
Task<void> linger_close(detail::Connection& conn) {
  boost::system::error_code ignored;
  conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (conn.socket.is_open() && !conn.broken && conn.parser && !conn.parser->is_done() && !conn.expects_continue) {
    auto drain = [](tcp::socket& socket) -> Task<void> {
      std::array<char, kPieceSize> sink;
      std::size_t total = 0;
      while (total < (std::size_t{4} << 20)) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
        if (ec) break;
        total += n;
      }
    };
    (void)co_await base::rt::timeout(std::chrono::seconds(1), drain(conn.socket));
  }
  conn.socket.close(ignored);
}

Task<void> serve_connection(std::shared_ptr<detail::Connection> conn, std::shared_ptr<const Router> router,
                            std::shared_ptr<Registry> registry) {
  bool first = true;
  while (!registry->is_stopping()) {
    conn->parser.emplace();
    conn->parser->header_limit(kHeadLimit);
    conn->parser->body_limit(boost::none);
    conn->idle = true;
    // A kept-alive connection may wait for its next request for the idle time; from that request's first byte
    // (from the start, for the first request and for one already read) its head has the head time.
    const bool before_first_byte = !first && conn->buffer.size() == 0;
    conn->before_first_byte = before_first_byte;
    conn->deadline.store(registry->deadline_after(before_first_byte ? registry->options.idle_timeout
                                                                    : registry->options.head_timeout),
                         std::memory_order_relaxed);
    detail::Connection* c = conn.get();
    const Registry* r = registry.get();
    auto [ec, n] = co_await read_head(conn->socket, conn->buffer, *conn->parser, [c, r] {
      if (!c->before_first_byte) return;
      c->before_first_byte = false;
      c->deadline.store(r->deadline_after(r->options.head_timeout), std::memory_order_relaxed);
    });
    conn->deadline.store(0, std::memory_order_relaxed);
    first = false;
    conn->idle = false;
    if (ec == http::error::header_limit) {
      co_await write_simple(conn->socket, 431, "request header fields too large");
      break;
    }
    if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::bad_descriptor) {
      break;
    }
    if (ec) {
      if (n > 0 || conn->buffer.size() > 0) co_await write_simple(conn->socket, 400, "bad request");
      break;
    }
    auto& head = *conn->parser;
    if (auto expect = find_line(head.lines, "expect")) {
      conn->expects_continue = base::text::equals_ignore_ascii_case(*expect, "100-continue") && !head.is_done();
    }
    const bool wants_keep_alive = head.keep_alive();
    Request request(std::move(head.method), std::move(head.target), std::move(head.lines), conn);
    const bool head_only = request.method() == "HEAD";

    Response response = co_await router->handle(request);
    if (response.take_over) {
      auto taker = std::move(response.take_over);
      auto ex = conn->socket.get_executor();
      auto handed = taker(std::move(conn->socket), std::move(conn->buffer));
      asio::co_spawn(ex, std::move(handed), asio::detached);
      co_return;
    }
    const bool keep = wants_keep_alive && request.body_done() && !conn->broken && !registry->is_stopping() &&
                      class_of(response.status) != http::status_class::informational;
    if (!co_await write_response(*conn, std::move(response), head_only, keep)) break;
  }
  co_await linger_close(*conn);
}

}  // namespace

Task<void> session(std::shared_ptr<detail::Connection> conn, std::shared_ptr<const Router> router,
                   std::shared_ptr<Registry> registry) {
  auto strand = co_await asio::this_coro::executor;
  Registry::Entry entry{conn, strand};
  const auto id = registry->add(std::move(entry));
  try {
    co_await serve_connection(conn, router, registry);
  } catch (...) {
    registry->remove(id);
    throw;
  }
  registry->remove(id);
}

}  // namespace desktop::server::detail
