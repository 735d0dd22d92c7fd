// The websocket the loopback server accepted from the browser, shared by the platform relay and the local chat:
// its connection, and its settings: whole messages up to 64 MiB in frames of up to 16 MiB, 128 KiB buffers. The websocket layer's
// own defaults (16 MiB messages, any frame size) would refuse what the platform takes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "base/rt/task.hpp"

namespace desktop::server::proxy {

inline constexpr std::size_t kBrowserMessageLimit = 67'108'864;
inline constexpr std::size_t kBrowserFrameLimit = 16'777'216;
inline constexpr std::size_t kBrowserBufferBytes = 131'072;

// The browser's connection under the websocket layer: reads and writes pass straight through, except that the
// layer's answer to the upgrade loses the Server header it adds of its own accord (no decorator can take it
// away), so that the 101 carries Connection, Upgrade and Sec-WebSocket-Accept alone.
class BrowserConnection {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  explicit BrowserConnection(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& next_layer() noexcept { return socket_; }
  const boost::asio::ip::tcp::socket& next_layer() const noexcept { return socket_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          if (answered_) {
            socket_.async_write_some(buffers, std::move(handler));
            return;
          }
          // The answer's head is held back until it is whole; each piece counts as written.
          const std::size_t n = boost::asio::buffer_size(buffers);
          const std::size_t before = head_.size();
          head_.resize(before + n);
          boost::asio::buffer_copy(boost::asio::buffer(head_.data() + before, n), buffers);
          const auto executor = boost::asio::get_associated_executor(handler, socket_.get_executor());
          const auto end = head_.find("\r\n\r\n");
          if (end == std::string::npos) {
            boost::asio::post(executor, [handler = std::move(handler), n]() mutable {
              std::move(handler)(boost::system::error_code{}, n);
            });
            return;
          }
          answered_ = true;
          auto out = std::make_shared<std::string>(without_server(std::string_view(head_).substr(0, end + 2)));
          out->append(head_, end + 2);
          head_.clear();
          boost::asio::async_write(
              socket_, boost::asio::buffer(*out),
              boost::asio::bind_executor(executor, [out, handler = std::move(handler), n](
                                                       boost::system::error_code ec, std::size_t) mutable {
                std::move(handler)(ec, ec ? 0 : n);
              }));
        },
        token, buffers);
  }

  friend void teardown(boost::beast::role_type role, BrowserConnection& connection, boost::system::error_code& ec) {
    boost::beast::websocket::teardown(role, connection.socket_, ec);
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, BrowserConnection& connection, Handler&& handler) {
    boost::beast::websocket::async_teardown(role, connection.socket_, std::forward<Handler>(handler));
  }

 private:
  // The head's lines (each with its line break) but a Server header's.
  static std::string without_server(std::string_view head) {
    std::string out;
    while (!head.empty()) {
      const auto eol = head.find("\r\n");
      const std::size_t length = eol == std::string_view::npos ? head.size() : eol + 2;
      const std::string_view line = head.substr(0, length);
      head.remove_prefix(length);
      constexpr std::string_view kServer = "server:";
      const bool server = line.size() >= kServer.size() &&
                          boost::beast::iequals(line.substr(0, kServer.size()), kServer);
      if (!server) out.append(line);
    }
    return out;
  }

  boost::asio::ip::tcp::socket socket_;
  bool answered_ = false;
  std::string head_;
};

// Sets the message bound and the write buffer of a browser's socket before its first read or write.
template <class Stream>
void configure_browser_socket(Stream& stream) {
  stream.read_message_max(kBrowserMessageLimit);
  stream.write_buffer_bytes(kBrowserBufferBytes);
}

// One whole message, refused when one of its frames is longer than `frame_limit` or all of it longer than
// 64 MiB. The websocket layer bounds only whole messages, checking the bound against each data frame's header as
// it reads it; so the bound moves along with the message: what has arrived of it, plus one frame, at most the
// message limit. A refusal closes the socket with 1009, as the layer does for a message over its bound.
template <class Stream>
base::rt::Task<boost::beast::error_code> read_message(Stream& src, boost::beast::flat_buffer& buffer,
                                                      std::size_t frame_limit = kBrowserFrameLimit) {
  std::size_t arrived = 0;
  do {
    src.read_message_max(std::min(kBrowserMessageLimit, arrived + frame_limit));
    auto [ec, n] = co_await src.async_read_some(buffer, kBrowserBufferBytes,
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return ec;
    arrived += n;
  } while (!src.is_message_done());
  co_return boost::beast::error_code{};
}

}  // namespace desktop::server::proxy
