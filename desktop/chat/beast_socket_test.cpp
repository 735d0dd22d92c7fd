#include "desktop/chat/beast_socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/rt/runtime.hpp"
#include "base/rt/task.hpp"
#include "desktop/chat/relay.hpp"

namespace desktop::chat {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// The server's side: one accepted connection, upgraded and handed to the relay of a server without the desktop.
base::rt::Task<void> serve_one(tcp::acceptor& listener) {
  auto socket = co_await listener.async_accept(asio::use_awaitable);
  ChatStream stream(std::move(socket));
  co_await stream.async_accept(asio::use_awaitable);
  auto state = std::make_shared<server::LocalServerState>();
  state->api_base = "https://platform.velmor.invalid";
  auto ended = co_await run_local_chat_turn(beast_chat_socket(std::move(stream)), state,
                                            *base::text::Uuid::parse("0d000000-0000-4000-8000-000000000001"), "tok");
  EXPECT_TRUE(ended) << ended.error();
}

struct PageSaw {
  std::vector<std::string> frames;
  bool pong = false;
  websocket::close_reason closed;
};

base::rt::Task<PageSaw> page(std::uint16_t port) {
  PageSaw saw;
  auto executor = co_await asio::this_coro::executor;
  websocket::stream<tcp::socket> ws(executor);
  co_await ws.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_await ws.async_handshake("127.0.0.1", "/api/chat/ws/0d000000-0000-4000-8000-000000000001", asio::use_awaitable);
  ws.control_callback([&saw](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) saw.pong = true;
  });
  co_await ws.async_ping({}, asio::use_awaitable);
  ws.binary(true);
  co_await ws.async_write(asio::buffer(std::string(R"({"action":"chat"})")), asio::use_awaitable);  // dropped
  ws.text(true);
  co_await ws.async_write(asio::buffer(std::string(R"({"action":"chat","query":"hi"})")), asio::use_awaitable);
  for (;;) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    saw.frames.push_back(beast::buffers_to_string(buffer.data()));
  }
  saw.closed = ws.reason();
  co_return saw;
}

TEST(BeastChatSocket, FramesGoOutInOrderAndTheRelayClosesWith1000) {
  auto runtime = base::rt::Runtime::multi_thread();
  auto saw = runtime.block_on([]() -> base::rt::Task<PageSaw> {
    tcp::acceptor listener(co_await asio::this_coro::executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto server = base::rt::spawn(serve_one(listener));
    auto seen = co_await page(listener.local_endpoint().port());
    (void)co_await server.join();
    co_return seen;
  });
  ASSERT_TRUE(saw);
  EXPECT_EQ(saw->frames, (std::vector<std::string>{R"({"content":"This device cannot run the task.","type":"content"})",
                                                   R"({"type":"done"})"}));
  EXPECT_TRUE(saw->pong);
  EXPECT_EQ(saw->closed.code, websocket::close_code::normal);
}

}  // namespace
}  // namespace desktop::chat
