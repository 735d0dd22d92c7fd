// Websockets through the assembled router to a platform websocket server on loopback, with a websocket client
// in the browser's place.
#include "desktop/server/proxy/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "desktop/server/proxy/test_state.hpp"
#include "desktop/server/routes.hpp"
#include "desktop/server/test_server.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"

namespace desktop::server::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kBoot = "0123456789abcdef0123456789abcdef";

// The platform's socket server: answers one connection at a time on its own thread, echoing text and binary,
// and keeps the handshake's header names in order and the pings it was sent. Refuses with 403 when asked to.
class PlatformSockets {
 public:
  explicit PlatformSockets(bool refuse = false) : refuse_(refuse), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~PlatformSockets() {
    stopping_ = true;
    beast::error_code ec;
    {
      // A blocking accept does not end when its acceptor closes on another thread: one last connection does it.
      asio::io_context io;
      tcp::socket wake(io);
      wake.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    {
      std::lock_guard lock(mutex_);
      if (current_) current_->close(ec);
    }
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::pair<std::string, std::string>> handshake() {
    std::lock_guard lock(mutex_);
    return handshake_;
  }
  std::vector<std::string> pings() {
    std::lock_guard lock(mutex_);
    return pings_;
  }
  std::string target() {
    std::lock_guard lock(mutex_);
    return target_;
  }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      {
        std::lock_guard lock(mutex_);
        current_ = &socket;
      }
      beast::flat_buffer buffer;
      http::request<http::empty_body> req;
      http::read(socket, buffer, req, ec);
      if (!ec) {
        std::lock_guard lock(mutex_);
        target_ = std::string(req.target());
        handshake_.clear();
        for (const auto& f : req) handshake_.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      if (!ec && refuse_) {
        http::response<http::string_body> no{http::status::forbidden, 11};
        no.body() = "no";
        no.prepare_payload();
        http::write(socket, no, ec);
      } else if (!ec) {
        ws::stream<tcp::socket&> s(socket);
        s.control_callback([this](ws::frame_type kind, beast::string_view payload) {
          if (kind != ws::frame_type::ping) return;
          std::lock_guard lock(mutex_);
          pings_.emplace_back(payload);
        });
        s.accept(req, ec);
        while (!ec) {
          beast::flat_buffer msg;
          s.read(msg, ec);
          if (ec) break;
          s.text(s.got_text());
          s.write(msg.data(), ec);
        }
      }
      std::lock_guard lock(mutex_);
      current_ = nullptr;
    }
  }

  bool refuse_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  tcp::socket* current_ = nullptr;
  std::vector<std::pair<std::string, std::string>> handshake_;
  std::vector<std::string> pings_;
  std::string target_;
  std::thread thread_;
};

class SocketServer {
 public:
  explicit SocketServer(std::uint16_t platform_port)
      : server_([this, platform_port](std::uint16_t port) {
          t.state.api_base = "http://127.0.0.1:" + std::to_string(platform_port) + "/";
          return local_router(t.serving(port, kBoot), {});
        }) {}
  std::uint16_t port() const { return server_.port(); }
  std::string host() const { return server_.host(); }
  testing::TestState t;

 private:
  server::testing::TestServer server_;
};

// The browser's side: a client with the boot cookie and an Origin of its own.
struct Browser {
  asio::io_context io;
  ws::stream<tcp::socket> s{io};
  std::vector<std::string> pongs;

  explicit Browser(const SocketServer& server, const std::string& target) {
    s.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
    s.set_option(ws::stream_base::decorator([](ws::request_type& req) {
      req.set(http::field::cookie, "edge=" + kBoot + "; theme=dark");
      req.set(http::field::origin, "http://127.0.0.1");
    }));
    s.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      if (kind == ws::frame_type::pong) pongs.emplace_back(payload);
    });
    timeval tv{10, 0};
    ::setsockopt(s.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    s.handshake(server.host(), target);
  }
  std::pair<std::string, bool> exchange(std::string_view message, bool text) {
    s.text(text);
    s.write(asio::buffer(message.data(), message.size()));
    beast::flat_buffer buffer;
    s.read(buffer);
    return {beast::buffers_to_string(buffer.data()), s.got_text()};
  }
};

TEST(WebsocketProxy, RelaysMessagesWithTheSessionAndNoOrigin) {
  PlatformSockets platform;
  SocketServer server(platform.port());
  server.t.store_session("s1");
  Browser browser(server, "/api/chat/ws/6f1c2b7e-3d4a-4e5f-9a8b-1c2d3e4f5a6b?x=1");

  EXPECT_EQ(browser.exchange("h\xc3\xa9llo", true), std::make_pair(std::string("h\xc3\xa9llo"), true));
  const std::string binary("\x00\x01\xff", 3);
  EXPECT_EQ(browser.exchange(binary, false), std::make_pair(binary, false));
  EXPECT_EQ(platform.target(), "/api/chat/ws/6f1c2b7e-3d4a-4e5f-9a8b-1c2d3e4f5a6b?x=1");

  std::vector<std::string> names;
  for (const auto& [n, v] : platform.handshake()) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                             "Sec-WebSocket-Key", "Cookie"}));
  EXPECT_EQ(platform.handshake().back().second, "session=s1; theme=dark");

  // A ping reaches the platform with its payload; the platform's pong comes back beside our own layer's.
  browser.s.ping("p1");
  EXPECT_EQ(browser.exchange("after", true).first, "after");
  for (int i = 0; i < 100 && platform.pings().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(platform.pings(), std::vector<std::string>{"p1"});
  EXPECT_FALSE(browser.pongs.empty());
  for (const auto& p : browser.pongs) EXPECT_EQ(p, "p1");
}

TEST(WebsocketProxy, RefusedUpstreamDropsTheBrowserSocket) {
  test_support::LogCapture log;
  PlatformSockets platform(/*refuse=*/true);
  SocketServer server(platform.port());
  Browser browser(server, "/api/ws");
  beast::flat_buffer buffer;
  beast::error_code ec;
  browser.s.read(buffer, ec);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, ws::error::closed);  // no close frame: the browser sees an abnormal closure
  // The warning is written once the task has let the socket go.
  auto text = log.text();
  for (int i = 0; i < 200 && text.find("ws proxy: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    text = log.text();
  }
  const auto first = text.find("ws proxy: ");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("403", first), std::string::npos) << text;
  EXPECT_EQ(text.find("ws proxy: ", first + 1), std::string::npos) << text;
}

TEST(WebsocketProxy, BadUpgradesAre400) {
  SocketServer server(test_support::refused_port());
  const std::string base = "Cookie: edge=" + kBoot + "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"no key", base + "Sec-WebSocket-Version: 13\r\n"},
      {"version 12", base + "Sec-WebSocket-Version: 12\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"},
      {"no Connection upgrade",
       "Cookie: edge=" + kBoot + "\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"},
  };
  for (const auto& [name, extra] : cases) {
    server::testing::RawClient c(server.port());
    c.send(server::testing::request_text("GET", "/api/ws", server.host(), extra));
    auto r = c.read_response();
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->result_int(), 400) << name;
    EXPECT_EQ(r->body(), "bad websocket upgrade") << name;
  }
}

TEST(LocalChatAgentId, FormsAndPaths) {
  const std::string a = "6f1c2b7e-3d4a-4e5f-9a8b-1c2d3e4f5a6b";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/api/chat/ws/" + a, a},
      {"/api/chat/ws/6F1C2B7E-3D4A-4E5F-9A8B-1C2D3E4F5A6B", a},
      {"/api/chat/ws/6f1c2b7e3d4a4e5f9a8b1c2d3e4f5a6b", a},
      {"/api/chat/ws/{" + a + "}", a},
      {"/api/chat/ws/urn:uuid:" + a, a},
      {"/api/chat/ws/" + a + "/more", a},
      {"/x/chat/ws/nope/chat/ws/" + a, a},
      {"/api/chat/ws/", std::nullopt},
      {"/api/chat/ws/not-a-uuid", std::nullopt},
      {"/api/chat/stream", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    const auto got = local_chat_agent_id(path);
    EXPECT_EQ(got ? std::optional(got->to_string()) : std::nullopt, expected) << path;
  }
  const std::pair<std::string, std::string> urls[] = {
      {"https://p.example/api/ws?u=http://x", "wss://p.example/api/ws?u=http://x"},
      {"http://127.0.0.1:8000/ws", "ws://127.0.0.1:8000/ws"},
      {"ftp://x/y", "ftp://x/y"},
  };
  for (const auto& [in, out] : urls) EXPECT_EQ(websocket_url(in), out);
}

}  // namespace
}  // namespace desktop::server::proxy
