// One connection of the local server's HTTP layer, as its requests and its serving loop share it: the socket, the
// bytes read past the head, the parser of the head in hand and the connection's flags. Handlers never see it;
// they see the Request over it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/rt/task.hpp"
#include "base/text/ascii.hpp"
#include "desktop/server/http.hpp"

namespace desktop::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using base::rt::Task;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kPieceSize = 16 * 1024;

inline std::optional<std::string_view> find_line(const HeaderLines& lines, std::string_view name) {
  for (const auto& [n, v] : lines) {
    if (base::text::equals_ignore_ascii_case(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Keeps the head as it came (Beast's own message groups lines of one name together) and hands body bytes over
// as they are parsed.
class HeadParser final : public http::basic_parser<true> {
 public:
  HeadParser() { lines.reserve(16); }  // room for a browser's usual lines, so that they are not moved as it grows

  std::string method;
  std::string target;
  HeaderLines lines;
  std::string pending;  // body bytes parsed and not yet taken

 private:
  void on_request_impl(http::verb, beast::string_view method_str, beast::string_view target_str, int,
                       beast::error_code&) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    lines.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    pending.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    pending.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}

  tcp::socket socket;
  beast::flat_buffer buffer;
  std::optional<HeadParser> parser;
  bool broken = false;  // a body read failed: the connection cannot carry another request
  bool idle = true;     // waiting for a request head; read and written on the connection's strand only
  // When the wait for the head in hand is over, on the server's coarse clock (milliseconds); 0 while no head is
  // awaited. Written on the connection's strand, read by the server's sweep.
  std::atomic<std::int64_t> deadline{0};
  bool before_first_byte = false;  // a kept-alive connection that waits for its next request
  bool expects_continue = false;  // the client waits for "100 Continue" before it sends the body

  // Answers "Expect: 100-continue" once the handler asks for the body.
  Task<bool> send_continue(std::string& error) {
    if (!expects_continue) co_return true;
    expects_continue = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
    (void)n;
    if (ec) {
      broken = true;
      error = ec.message();
      co_return false;
    }
    co_return true;
  }

  // Appends the next body bytes to `out` (nothing at the body's end); false with `error` set on a failure.
  Task<bool> read_piece(std::string& out, std::string& error) {
    if (!co_await send_continue(error)) co_return false;
    while (parser->pending.empty() && !parser->is_done()) {
      auto [ec, n] = co_await http::async_read_some(socket, buffer, *parser, kTuple);
      (void)n;
      if (ec) {
        broken = true;
        error = ec.message();
        co_return false;
      }
    }
    out.append(parser->pending);
    parser->pending.clear();
    co_return true;
  }
};

}  // namespace desktop::server::detail
