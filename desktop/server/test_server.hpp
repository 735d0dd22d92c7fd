// For the server's tests: a router served on 127.0.0.1 by a runtime of its own, and a raw client that sends
// bytes as written and reads the answers as they come, so that heads Beast's own client would refuse can be
// sent, and a broken answer shows as such.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/cancel.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/app_config/web_ui.hpp"
#include "desktop/server/http.hpp"

namespace desktop::server::testing {

class TestServer {
 public:
  explicit TestServer(Router router, std::size_t threads = 2, ServeOptions options = {})
      : TestServer([&router](std::uint16_t) { return std::move(router); }, threads, options) {}
  // The router made once the port is known.
  explicit TestServer(const std::function<Router(std::uint16_t port)>& make, std::size_t threads = 2,
                      ServeOptions options = {})
      : runtime_(base::rt::Runtime::multi_thread(threads)) {
    boost::asio::ip::tcp::acceptor acceptor(
        runtime_.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    serving_.emplace(runtime_.spawn(serve(std::move(acceptor), make(port_), shutdown_, options)));
  }
  ~TestServer() { stop(); }

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  base::rt::Runtime& runtime() { return runtime_; }

  // Cancels the shutdown token and waits for the serving loop's end; its result.
  std::expected<void, std::string> stop() {
    if (!serving_) return stopped_;
    shutdown_.cancel();
    auto joined = runtime_.block_on(serving_->join());
    serving_.reset();
    if (!joined) {
      stopped_ = std::unexpected(joined.error().message());
    } else if (!*joined) {
      stopped_ = std::unexpected(joined->error().message());
    } else {
      stopped_ = **joined;
    }
    return stopped_;
  }
  // Cancels the token without waiting.
  void cancel() { shutdown_.cancel(); }
  std::optional<base::rt::JoinHandle<std::expected<void, std::string>>>& serving() { return serving_; }

 private:
  base::rt::Runtime runtime_;
  base::rt::CancellationToken shutdown_;
  std::uint16_t port_ = 0;
  std::optional<base::rt::JoinHandle<std::expected<void, std::string>>> serving_;
  std::expected<void, std::string> stopped_;
};

// One connection of a raw client, with a read deadline.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, std::chrono::milliseconds deadline = std::chrono::seconds(10))
      : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(deadline.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((deadline.count() % 1000) * 1000);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size())); }

  // Everything until the server closes (or the deadline passes).
  std::string read_to_end() {
    std::string out;
    char buf[16384];
    while (true) {
      boost::system::error_code ec;
      const auto n = socket_.read_some(boost::asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) break;
    }
    return out;
  }

  // One answer; none when the connection ends first (or the answer is cut).
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> read_response(bool head = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    boost::system::error_code ec;
    boost::beast::http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }

  // Whether the server has closed the connection (nothing more arrives).
  bool closed_by_server() {
    char c;
    boost::system::error_code ec;
    const auto n = socket_.read_some(boost::asio::buffer(&c, 1), ec);
    return n == 0 && (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset);
  }

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// A web UI table made in memory, sorted as the embedded ones are.
class FixtureUi {
 public:
  explicit FixtureUi(std::vector<std::pair<std::string, std::string>> files) : contents_(std::move(files)) {
    std::sort(contents_.begin(), contents_.end());
    for (const auto& [key, bytes] : contents_) {
      app_config::WebUiFile f;
      f.key = key;
      f.bytes = {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
      files_.push_back(f);
    }
    ui_.files = files_;
  }
  FixtureUi(const FixtureUi&) = delete;
  const app_config::WebUi& ui() const { return ui_; }

 private:
  std::vector<std::pair<std::string, std::string>> contents_;
  std::vector<app_config::WebUiFile> files_;
  app_config::WebUi ui_;
};

// "GET /path HTTP/1.1" with a Host and the given extra lines, ending the head.
inline std::string request_text(std::string_view method, std::string_view target, std::string_view host,
                                std::string_view extra = "", std::string_view body = "") {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  out.append(extra);
  if (!body.empty()) out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

}  // namespace desktop::server::testing
