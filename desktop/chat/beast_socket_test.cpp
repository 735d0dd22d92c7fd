/*
 * Drives the chat socket over real loopback connections: one turn with a relay that cannot run
 * anything, a bare socket at its size bounds, and the whole local server against a fake platform.
 * Page and server run as coroutines of one runtime, and the listener is bound before the page
 * connects. Pages read until an error, since the close arrives as one. Results are carried out of
 * the coroutines and asserted afterwards, apart from a few checks inside them that do not stop the
 * run.
 */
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
#include "desktop/grants/store.hpp"
#include "desktop/server/proxy/browser_socket.hpp"
#include "desktop/server/start.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "platform/ui/headless/headless.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/temp_dir.hpp"

namespace fixtures {
const desktop::app_config::WebUi& basic_web_ui();
}

namespace desktop::chat {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// The server's side: one accepted connection, upgraded and handed to the relay of a server without the desktop.
base::rt::Task<void> serve_one(tcp::acceptor& listener) {
  // The listener is only borrowed, so the caller has to join this task before its acceptor goes
  // out of scope.
  auto socket = co_await listener.async_accept(asio::use_awaitable);
  ChatStream stream(std::move(socket));
  co_await stream.async_accept(asio::use_awaitable);
  auto state = std::make_shared<server::LocalServerState>();
  // Names under .invalid never resolve, so a request to the platform could not reach a real host.
  state->api_base = "https://platform.velmor.invalid";
  auto ended = co_await run_local_chat_turn(beast_chat_socket(std::move(stream)), state,
                                            *base::text::Uuid::parse("0d000000-0000-4000-8000-000000000001"), "tok");
  // The message after << is evaluated only when the check fails, which is the one case where
  // error() may be read.
  EXPECT_TRUE(ended) << ended.error();
}

struct PageSaw {
  std::vector<std::string> frames;
  bool pong = false;
  // Filled from the close frame. A connection that just drops leaves no code here, so the check
  // for 1000 also shows that a close frame came.
  websocket::close_reason closed;
};

base::rt::Task<PageSaw> page(std::uint16_t port) {
  PageSaw saw;
  auto executor = co_await asio::this_coro::executor;
  websocket::stream<tcp::socket> ws(executor);
  co_await ws.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_await ws.async_handshake("127.0.0.1", "/api/chat/ws/0d000000-0000-4000-8000-000000000001", asio::use_awaitable);
  // Set before the ping. The pong is noticed only during the reads further down, because the
  // websocket handles control frames while it reads.
  ws.control_callback([&saw](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) saw.pong = true;
  });
  co_await ws.async_ping({}, asio::use_awaitable);
  ws.binary(true);
  // Sent ahead of the text frame, so that the reply shows the reader went on after dropping it.
  // The temporary string lives until the whole co_await expression is done, which keeps the buffer
  // valid.
  co_await ws.async_write(asio::buffer(std::string(R"({"action":"chat"})")), asio::use_awaitable);  // dropped
  ws.text(true);
  co_await ws.async_write(asio::buffer(std::string(R"({"action":"chat","query":"hi"})")), asio::use_awaitable);
  for (;;) {
    // A new buffer for each message, as a read appends to what is there.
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
    // Port 0 lets the system choose a free one, read back through local_endpoint. The acceptor
    // listens from here on, so a page that connects before the accept has started just waits in
    // the queue.
    tcp::acceptor listener(co_await asio::this_coro::executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto server = base::rt::spawn(serve_one(listener));
    auto seen = co_await page(listener.local_endpoint().port());
    (void)co_await server.join();
    co_return seen;
  });
  ASSERT_TRUE(saw);
  // Compared as exact text, so the order of the JSON keys counts as well.
  EXPECT_EQ(saw->frames, (std::vector<std::string>{R"({"content":"This device cannot run the task.","type":"content"})",
                                                   R"({"type":"done"})"}));
  EXPECT_TRUE(saw->pong);
  EXPECT_EQ(saw->closed.code, websocket::close_code::normal);
}

// The chat socket reads with the browser socket's bounds, not the websocket layer's defaults: a message over
// 16 MiB in smaller frames arrives whole, a single frame over 16 MiB fails the read and the page sees 1009.
TEST(BeastChatSocket, FrameAndMessageLimits) {
  constexpr std::size_t frame = server::proxy::kBrowserFrameLimit;
  struct Case {
    std::string name;
    // Sizes of the websocket frames that together make up one message.
    std::vector<std::size_t> frames;
    bool passes;
  };
  // Both cases send 16,777,216 + 1 bytes in total and differ only in the split, so the outcome
  // depends on the frame bound and not on the size of the message.
  const Case cases[] = {
      {"16 MiB and one byte in two frames", {frame, 1}, true},
      {"one frame of 16 MiB and one byte", {frame + 1}, false},
  };
  struct Seen {
    SocketFrame got;
    beast::error_code page_error;
    std::uint16_t page_closed = 0;
  };
  // The relay's side: the first frame the chat socket gives, then its close.
  const auto serve = [](tcp::acceptor& listener) -> base::rt::Task<SocketFrame> {
    ChatStream stream(co_await listener.async_accept(asio::use_awaitable));
    co_await stream.async_accept(asio::use_awaitable);
    auto socket = beast_chat_socket(std::move(stream));
    auto got = co_await socket->next();
    // An explicit close, so that the page of the passing case gets code 1000 and not a dropped
    // connection.
    co_await socket->close();
    co_return got;
  };
  auto runtime = base::rt::Runtime::multi_thread();
  for (const auto& c : cases) {
    std::size_t total = 0;
    for (auto n : c.frames) total += n;
    const std::string message(total, 'a');
    auto seen = runtime.block_on([&]() -> base::rt::Task<Seen> {
      auto executor = co_await asio::this_coro::executor;
      tcp::acceptor listener(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      // The lambda captures nothing, so its coroutine needs only the listener, which stays in
      // scope until the join below.
      auto serving = serve(listener);
      auto server = base::rt::spawn(std::move(serving));
      websocket::stream<tcp::socket> page(executor);
      co_await page.next_layer().async_connect(listener.local_endpoint(), asio::use_awaitable);
      co_await page.async_handshake("127.0.0.1", "/api/chat/ws/x", asio::use_awaitable);
      // Otherwise the websocket would split a large write into small frames by itself, and the
      // oversized frame would never go out as one.
      page.auto_fragment(false);
      beast::error_code ec;
      std::size_t at = 0;
      // In the first case i = 0 sends 16,777,216 bytes without the final flag and moves at to
      // 16,777,216; i = 1 then sends the last byte with the flag set. A failed write ends the loop
      // early.
      for (std::size_t i = 0; i < c.frames.size() && !ec; ++i) {
        const bool last = i + 1 == c.frames.size();
        co_await page.async_write_some(last, asio::buffer(message.data() + at, c.frames[i]),
                                       asio::redirect_error(asio::use_awaitable, ec));
        at += c.frames[i];
      }
      beast::flat_buffer buffer;
      // Read even after a failed write, since a close frame may already have arrived. This read's
      // result replaces the write's error.
      co_await page.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      Seen out;
      out.page_error = ec;
      // Stays 0 unless a close frame was received, which separates a close code from a connection
      // torn down.
      if (ec == websocket::error::closed) out.page_closed = page.reason().code;
      auto got = co_await server.join();
      if (got) out.got = std::move(*got);
      co_return out;
    });
    ASSERT_TRUE(seen) << c.name;
    if (c.passes) {
      EXPECT_EQ(seen->got.kind, SocketFrame::Kind::text) << c.name << ": " << seen->got.data.substr(0, 80);
      // Compared inside EXPECT_TRUE so that a mismatch prints the length and not 16 MiB of text.
      EXPECT_TRUE(seen->got.data == message) << c.name << ": " << seen->got.data.size() << " bytes";
      EXPECT_EQ(seen->page_closed, websocket::close_code::normal) << c.name;
    } else {
      EXPECT_EQ(seen->got.kind, SocketFrame::Kind::failed) << c.name;
      // The close frame can be lost when the connection is torn down under the page's unfinished write.
      EXPECT_TRUE(seen->page_error) << c.name;
      if (seen->page_error == websocket::error::closed) {
        EXPECT_EQ(seen->page_closed, websocket::close_code::too_big) << c.name;
      }
    }
  }
}

// The desktop's server hands the chat socket of an agent with a granted application to the relay: the turn is
// claimed and completed on the platform and the page gets its frames. This application has no desktop state, so
// the run path refuses the run and its text is the reply.
TEST(BeastChatSocket, TheServerHandsAGrantedAgentsChatSocketToTheRelay) {
  constexpr std::string_view kAgent = "0d000000-0000-4000-8000-000000000001";
  test_support::TempDir temp;
  test_support::FakePlatform platform;
  // The same token is stored as the session credential further down; the platform has to know it
  // for the claim to be accepted.
  platform.add_session("tok", R"({"id":"u","email":"a@example.com","name":"Ana"})");
  server::LocalServerState state;
  state.app = platform::ui::headless::HeadlessApp::create({});
  state.api_base = platform.base_url();
  state.boot_token = "0123456789abcdef0123456789abcdef";
  // Set before the grants are loaded and written, as both work on these folders.
  state.paths = {temp.path() / "config", temp.path() / "data"};
  ASSERT_TRUE(state.paths.ensure_dirs());
  state.grants = grants::load_grants(state.paths);
  ASSERT_TRUE(grants::set_agent_grants(*state.grants, kAgent, {{"/usr/bin/true", {"observe_windows"}, std::nullopt}}));
  state.credential_store = std::make_shared<edge::secrets::FileSecretStore>(temp.path() / "credentials.json");
  state.file_secret_store = state.credential_store;
  ASSERT_TRUE(state.credential_store->set(edge::secrets::session_name, "tok"));
  state.web_ui = &fixtures::basic_web_ui();
  // The hook through which the server passes on the raw socket with its unanswered upgrade
  // request.
  state.local_chat = local_chat_hand_over;
  // Built now because the state is moved into the server later and its token can no longer be read
  // from here.
  const std::string cookie = "edge=" + state.boot_token;

  auto runtime = base::rt::Runtime::multi_thread();
  auto saw = runtime.block_on([&]() -> base::rt::Task<std::vector<std::string>> {
    base::rt::CancellationToken shutdown;
    auto port = co_await server::serve_local(std::move(state), shutdown, {});
    // EXPECT with a separate co_return, because ASSERT contains a plain return, which a coroutine
    // may not have.
    EXPECT_TRUE(port);
    if (!port) co_return std::vector<std::string>{};
    websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
    co_await ws.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *port),
                                           asio::use_awaitable);
    // Adds the boot token's cookie to the upgrade request, so it has to be in place before the
    // handshake.
    ws.set_option(websocket::stream_base::decorator(
        [&cookie](websocket::request_type& request) { request.set(beast::http::field::cookie, cookie); }));
    websocket::response_type answer;
    co_await ws.async_handshake(answer, "127.0.0.1:" + std::to_string(*port),
                                "/api/chat/ws/" + std::string(kAgent), asio::use_awaitable);
    std::vector<std::string> headers;
    for (const auto& field : answer) headers.emplace_back(field.name_string());
    // The whole list is compared, so an additional header in the upgrade answer, such as Server,
    // would fail here.
    EXPECT_EQ(headers, (std::vector<std::string>{"Upgrade", "Connection", "Sec-WebSocket-Accept"}));
    // The conversation id is given by the page, which makes the first frame of the reply
    // predictable.
    co_await ws.async_write(asio::buffer(std::string(R"({"action":"chat","query":"hi",)"
                                                     R"("conversation_id":"11111111-2222-4333-8444-555555555555"})")),
                            asio::use_awaitable);
    std::vector<std::string> frames;
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      frames.push_back(beast::buffers_to_string(buffer.data()));
    }
    // Cancelled only after the socket has ended, so the turn is not cut short by the server's own
    // shutdown.
    shutdown.cancel();
    co_return frames;
  });
  ASSERT_TRUE(saw);
  // Stops the test on a wrong count, as the checks below index up to element 3.
  ASSERT_EQ(saw->size(), 4u) << ::testing::PrintToString(*saw);
  EXPECT_EQ((*saw)[0], R"({"conversation_id":"11111111-2222-4333-8444-555555555555","type":"conversation_id"})");
  // Only the beginning is compared, since the frame goes on with an id that the test does not set.
  EXPECT_TRUE((*saw)[1].starts_with(R"({"content":"Could not start the run: desktop is shutting down","id":")"))
      << (*saw)[1];
  EXPECT_EQ((*saw)[3], R"({"type":"done"})");
  const auto claims = platform.requests_to("POST /api/agents/" + std::string(kAgent) + "/conversations/local-turns");
  // One message from the page leads to exactly one claim.
  ASSERT_EQ(claims.size(), 1u);
  // The platform gets the stored session and not the edge cookie that the page sent to the local
  // server.
  EXPECT_EQ(claims[0].header("cookie"), "session=tok");
}

}  // namespace
}  // namespace desktop::chat
