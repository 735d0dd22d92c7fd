// Websockets through the assembled router to a platform websocket server on loopback, with a websocket client
// in the browser's place.
#include "desktop/server/proxy/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <thread>

#include "desktop/grants/store.hpp"
#include "desktop/server/proxy/test_state.hpp"
#include "desktop/server/proxy/tokens.hpp"
#include "desktop/server/routes.hpp"
#include "base/fs/files.hpp"
#include "platform/ui/headless/headless.hpp"
#include "desktop/server/test_server.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/log_capture.hpp"

namespace desktop::server::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The boot value that the router is built with and that the clients on the shell's own host return
// in the `edge` cookie, so both sides must use this one constant. It is meant for the local server
// alone: the cookies checked on the platform's side hold `session` in its place.
const std::string kBoot = "0123456789abcdef0123456789abcdef";

// Runs the real router on loopback with its platform address pointed at a fake one. The scheme
// decides the upstream transport: "https" makes GETs go over TLS, and websocket_url turns the same
// base into wss for sockets.
class SocketServer {
 public:
  // `setup` completes the state before the server takes its copy.
  explicit SocketServer(std::uint16_t platform_port, std::string scheme = "http",
                        const std::function<void(testing::TestState&)>& setup = {})
      : server_([this, platform_port, scheme, &setup](std::uint16_t port) {
          t.state.api_base = scheme + "://127.0.0.1:" + std::to_string(platform_port) + "/";
          // Runs after api_base is set and before serving(), so a test can add an application,
          // grants or a local chat that the router's copy of the state will then contain.
          if (setup) setup(t);
          return local_router(t.serving(port, kBoot), {});
        }) {}
  std::uint16_t port() const { return server_.port(); }
  std::string host() const { return server_.host(); }
  // Declared before server_ because the lambda in server_'s initializer already uses it; it is
  // also destroyed after the server, which may still be answering requests until then.
  testing::TestState t;

 private:
  server::testing::TestServer server_;
};

// The browser's side: a client with the boot cookie and an Origin of its own.
struct Browser {
  // Never run: the calls on the stream are the blocking ones, which need the context only to
  // exist. It stands before `s` because the stream is built from it and must be destroyed first.
  asio::io_context io;
  ws::stream<tcp::socket> s{io};
  ws::response_type answer;  // the 101
  // These fill only while a read is in progress, because Beast handles incoming control frames
  // inside its read calls. A test that waits for a ping must therefore keep reading.
  std::vector<std::string> pings, pongs;

  explicit Browser(const SocketServer& server, const std::string& target) {
    s.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
    // Must be set before the handshake, which is when the decorator edits the request. The Origin
    // names the local server itself, and theme=dark stands for a page's cookie that should survive
    // the proxy while `edge` does not.
    s.set_option(ws::stream_base::decorator([origin = "http://" + server.host()](ws::request_type& req) {
      req.set(http::field::cookie, "edge=" + kBoot + "; theme=dark");
      req.set(http::field::origin, origin);
    }));
    s.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      if (kind == ws::frame_type::pong) pongs.emplace_back(payload);
      if (kind == ws::frame_type::ping) pings.emplace_back(payload);
    });
    timeval tv{10, 0};
    ::setsockopt(s.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Throws unless the answer is 101. The proxy accepts the browser before it connects to the
    // platform, so this succeeds even when the platform refuses or can't be reached; such failures
    // show only at the first read.
    s.handshake(answer, server.host(), target);
  }
  // Names are returned in the order they came in, so a comparison with a list checks the order and
  // the absence of further headers as well as presence.
  std::vector<std::string> answer_headers() const {
    std::vector<std::string> names;
    for (const auto& field : answer) names.emplace_back(field.name_string());
    return names;
  }
  // Expects exactly one message back for the one it sends, so it suits echoing peers only. The
  // returned flag is the kind of the message received, which shows whether the relay kept text and
  // binary apart.
  std::pair<std::string, bool> exchange(std::string_view message, bool text) {
    s.text(text);
    s.write(asio::buffer(message.data(), message.size()));
    beast::flat_buffer buffer;
    s.read(buffer);
    return {beast::buffers_to_string(buffer.data()), s.got_text()};
  }
};

TEST(WebsocketProxy, RelaysMessagesWithTheSessionAndNoOrigin) {
  test_support::FakePlatform platform;
  platform.add_session("s1", "{}");
  SocketServer server(platform.port());
  server.t.store_session("s1");
  // The path has the form of a local chat socket, yet it is relayed: grant_here isn't called for
  // this server, and local_chat_agent finds no agent without an application and grants. The query
  // has to reach the platform too.
  const std::string target = "/api/chat/ws/6f1c2b7e-3d4a-4e5f-9a8b-1c2d3e4f5a6b?x=1";
  Browser browser(server, target);
  // Nothing of the server's own beside the upgrade.
  EXPECT_EQ(browser.answer_headers(), (std::vector<std::string>{"Upgrade", "Connection", "Sec-WebSocket-Accept"}));

  EXPECT_EQ(browser.exchange("h\xc3\xa9llo", true), std::make_pair(std::string("h\xc3\xa9llo"), true));
  // The length is given because the first byte is NUL, at which a plain C string would end. The
  // byte 0xff can't occur in UTF-8, so these bytes could not pass as a text message.
  const std::string binary("\x00\x01\xff", 3);
  EXPECT_EQ(browser.exchange(binary, false), std::make_pair(binary, false));

  const auto seen = platform.requests_to("GET " + target);
  ASSERT_EQ(seen.size(), 1u);
  // The order is the one decorate_handshake writes after clearing the request. The Origin that the
  // browser sent is missing from the list, which proves it was not passed on.
  EXPECT_EQ(seen[0].header_names(), (std::vector<std::string>{"host", "connection", "upgrade",
                                                              "sec-websocket-version", "sec-websocket-key", "cookie"}));
  // The browser sent `edge` and `theme`; the platform gets the stored session first, then `theme`,
  // and no `edge`.
  EXPECT_EQ(seen[0].header("cookie"), "session=s1; theme=dark");

  // A ping reaches the platform with its payload; the platform's pong comes back beside our own layer's.
  browser.s.ping("p1");
  // The exchange also supplies the read in which a pong can arrive. The relay's websocket layer
  // answers the ping before it reads "after", so at least one pong comes ahead of the echo.
  EXPECT_EQ(browser.exchange("after", true).first, "after");
  // The forwarded ping goes out from its own coroutine, not in line with the messages, so it may
  // arrive after the echo. Wait up to a second, 100 times 10 ms.
  for (int i = 0; i < 100 && platform.server().socket_pings().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(platform.server().socket_pings(), std::vector<std::string>{"p1"});
  EXPECT_FALSE(browser.pongs.empty());
  // The number of pongs is left open: one comes from the relay's own layer and the platform's may
  // follow later. Both must carry the payload of the ping.
  for (const auto& p : browser.pongs) EXPECT_EQ(p, "p1");
  // And the platform's ping reaches the browser with its payload.
  EXPECT_EQ(browser.exchange("ping:p2", true).first, "ping:p2");
  // The platform's ping also crosses through a control queue and may fall behind the echoed
  // message. Further exchanges give the client more reads in which to receive it, 20 at most.
  for (int i = 0; i < 20 && browser.pings.empty(); ++i) EXPECT_EQ(browser.exchange("more", true).first, "more");
  EXPECT_EQ(browser.pings, std::vector<std::string>{"p2"});
}

TEST(WebsocketProxy, ThePlatformSessionGoesToNoListenerOfAnotherUser) {
  if (!test_support::can_play_stranger()) GTEST_SKIP() << "acting as another user needs root";
  test_support::FakeHttpServer stranger(test_support::kStranger);
  stranger.set_handler([](const test_support::RecordedRequest&) { return test_support::ScriptedReply::echo_socket(); });
  SocketServer server(stranger.port());
  server.t.store_session("s1");
  const std::string target = "/api/chat/ws/6f1c2b7e-3d4a-4e5f-9a8b-1c2d3e4f5a6b";
  Browser browser(server, target);
  EXPECT_EQ(browser.exchange("hi", true).first, "hi");
  ASSERT_EQ(stranger.requests().size(), 1u);
  // The relay itself still works, as the echo shows; only the session is withheld. relay_to finds
  // that the listener is not one the session may go to and sends the cookie without it:
  // "session=s1; theme=dark" becomes "theme=dark".
  EXPECT_EQ(stranger.requests()[0].header("cookie"), "theme=dark");
}

// Frames of up to 16 MiB and messages of up to 64 MiB cross both ways; a longer frame or message from the browser
// fails its read and ends the relay.
TEST(WebsocketProxy, FrameAndMessageLimits) {
  test_support::FakePlatform platform;
  platform.add_session("s1", "{}");
  SocketServer server(platform.port());
  server.t.store_session("s1");
  constexpr std::size_t frame = kBrowserFrameLimit;
  // Writes `sizes` as the frames of one binary message; the frames' bytes are the message's.
  const auto send = [](Browser& browser, const std::string& message, const std::vector<std::size_t>& sizes) {
    browser.s.binary(true);
    // With automatic fragmenting on, Beast would split a large write into smaller frames by its
    // buffer size, and the frame limit would never be reached.
    browser.s.auto_fragment(false);
    std::size_t at = 0;
    beast::error_code ec;
    // Stops at the first error, since the proxy may drop the connection while an oversized message
    // is still being written. The error isn't reported here because the read that follows shows
    // the outcome.
    for (std::size_t i = 0; i < sizes.size() && !ec; ++i) {
      // The first argument is the final flag, true for the last size only. For five sizes, frames
      // 0 to 3 leave the message open and frame 4 ends it.
      browser.s.write_some(i + 1 == sizes.size(), asio::buffer(message.data() + at, sizes[i]), ec);
      at += sizes[i];
    }
  };
  struct Case {
    std::string name;
    std::vector<std::size_t> frames;
    bool passes;
  };
  const Case cases[] = {
      {"one frame of 16 MiB", {frame}, true},
      {"64 MiB in four frames", {frame, frame, frame, frame}, true},
      {"a frame of 16 MiB and one byte", {frame + 1}, false},
      {"64 MiB and one byte in five frames", {frame, frame, frame, frame, 1}, false},
  };
  for (const auto& c : cases) {
    // A new connection for each case, because a refused message ends its relay.
    Browser browser(server, "/api/chat/ws/x");
    // Raises the client's own limit above the largest case, so that a failed read can only come
    // from the proxy or the platform and not from the client.
    browser.s.read_message_max(2 * kBrowserMessageLimit);
    std::size_t total = 0;
    for (auto n : c.frames) total += n;
    std::string message(total, '\0');
    // Marks the start of each 4096-byte block with its index modulo 256: offset 8192 holds 2, and
    // offset 1 MiB starts again at 0. A shift of the bytes by a few places then shows in the
    // comparison.
    for (std::size_t i = 0; i < total; i += 4096) message[i] = static_cast<char>(i / 4096);
    send(browser, message, c.frames);
    beast::flat_buffer buffer;
    buffer.reserve(total);
    beast::error_code ec;
    browser.s.read(buffer, ec);
    if (c.passes) {
      ASSERT_FALSE(ec) << c.name << ": " << ec.message();
      EXPECT_FALSE(browser.s.got_text()) << c.name;
      ASSERT_EQ(buffer.size(), total) << c.name;
      EXPECT_EQ(std::memcmp(buffer.data().data(), message.data(), total), 0) << c.name;
    } else {
      EXPECT_TRUE(ec) << c.name << ": " << buffer.size() << " bytes came back";
      // The relay closes the TCP socket as it ends, so the client may see a reset before any close
      // frame. The close code is therefore checked only when a frame did arrive.
      if (ec == ws::error::closed) {
        EXPECT_EQ(browser.s.reason().code, ws::close_code::too_big) << c.name;
      }
    }
  }
}

TEST(WebsocketProxy, RefusedUpstreamDropsTheBrowserSocket) {
  // Created before the server so that it is capturing when the relay's task logs, and still is
  // when the server stops.
  test_support::LogCapture log;
  test_support::FakePlatform platform;  // refuses a socket without a session
  SocketServer server(platform.port());
  // This constructor completes although the platform refuses the socket, because the 101 has been
  // sent by then. The refusal appears in the read below.
  Browser browser(server, "/api/chat/ws/x");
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
  // Searched from the warning onwards, so that a 403 elsewhere in the log doesn't count. The
  // warning reads "handshake refused with status 403".
  EXPECT_NE(text.find("403", first), std::string::npos) << text;
  // Starting one place after the first match finds a second warning if there is one; a failure has
  // to be logged once only.
  EXPECT_EQ(text.find("ws proxy: ", first + 1), std::string::npos) << text;
}

TEST(WebsocketProxy, BadUpgradesAre400) {
  // Nothing listens at the platform's port, so a 400 here shows that the request was judged by its
  // own headers and not by an upstream failure.
  SocketServer server(test_support::refused_port());
  // Holds neither version nor key, which the first two cases add in part. The third case can't
  // build on it, since its Connection header is the one that has to be absent.
  const std::string base = "Cookie: edge=" + kBoot + "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"no key", base + "Sec-WebSocket-Version: 13\r\n"},
      {"version 12", base + "Sec-WebSocket-Version: 12\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"},
      {"no Connection upgrade",
       "Cookie: edge=" + kBoot + "\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"},
  };
  for (const auto& [name, extra] : cases) {
    // A raw client is needed because Beast's websocket client writes a correct upgrade by itself
    // and could not send these.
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
  // Whatever form goes in, the expected text is the lower-case hyphenated one. With two
  // "/chat/ws/" in the path the last one counts, so "nope" is skipped, and the id ends at the next
  // slash, which drops "/more".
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

// Completes a test server's state as the application's: with the agents' applications granted here and the
// session s1 stored. False when the grants could not be written.
bool grant_here(testing::TestState& t, std::initializer_list<std::string> agents) {
  auto& state = t.state;
  // local_chat_agent returns nothing unless both an application and grants are present, so setting
  // only one would send the sockets to the platform.
  state.app = platform::ui::headless::HeadlessApp::create({});
  state.paths = {t.dir.path / "config", t.dir.path / "data"};
  // The directories must exist before the grants are loaded from them and written back by
  // set_agent_grants.
  if (!state.paths.ensure_dirs()) return false;
  state.grants = grants::load_grants(state.paths);
  for (const auto& agent : agents) {
    // A single application per agent is enough, since the proxy asks only whether the agent's list
    // of grants is empty.
    if (!grants::set_agent_grants(*state.grants, agent, {{"/usr/bin/true", {"observe_windows"}, std::nullopt}})) {
      return false;
    }
  }
  t.store_session("s1");
  return true;
}

// A chat socket of an agent with an application granted here goes to the local chat, whichever of the four UUID
// forms (and letter case) the page writes; the grants are stored under the lower-case hyphenated text only. The
// stub local chat answers with the agent id and the session it was given.
TEST(WebsocketProxy, GrantedAgentIdsInEveryFormReachTheLocalChat) {
  const std::string agent = "6f1c2b7e-3d4a-4e5f-9a8b-1c2d3e4f5a6b";
  // Written by `setup` while the server is being constructed and asserted afterwards; an ASSERT
  // inside the lambda would leave only the lambda and let the test go on.
  bool granted = false;
  const auto setup = [&](testing::TestState& t) {
    granted = grant_here(t, {agent});
    t.state.local_chat = [](tcp::socket socket, std::string request, std::shared_ptr<const LocalServerState>,
                          base::text::Uuid id, std::string session) -> base::rt::Task<void> {
      ws::stream<tcp::socket> s(std::move(socket));
      // The proxy sends no 101 for a local chat. It passes the request head as text, so the chat
      // has to accept from that buffer; reading the socket would wait for a request already
      // consumed.
      auto [aec] = co_await s.async_accept(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
      if (aec) co_return;
      // A named variable, because the asynchronous write refers to the text without copying it and
      // needs it until the write completes.
      const std::string said = id.to_string() + " " + session;
      (void)co_await s.async_write(asio::buffer(said), asio::as_tuple(asio::use_awaitable));
      (void)co_await s.async_close(ws::close_code::normal, asio::as_tuple(asio::use_awaitable));
    };
  };
  // A socket relayed to the platform would find no one there.
  SocketServer server(test_support::refused_port(), "http", setup);
  ASSERT_TRUE(granted);
  const std::string forms[] = {
      agent,
      "6F1C2B7E-3D4A-4E5F-9A8B-1C2D3E4F5A6B",
      "6f1c2b7e3d4a4e5f9a8b1c2d3e4f5a6b",
      "{" + agent + "}",
      "urn:uuid:" + agent,
  };
  for (const auto& form : forms) {
    Browser browser(server, "/api/chat/ws/" + form);
    beast::flat_buffer buffer;
    beast::error_code ec;
    browser.s.read(buffer, ec);
    ASSERT_FALSE(ec) << form << ": " << ec.message();
    // The id arrives in its hyphenated lower-case form whatever the page wrote, and the session is
    // the bare stored value, not a cookie pair.
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), agent + " s1") << form;
  }
}

// A generated frame reaches the local chat only through its own agent's chat socket, the one path that its
// allow-list admits as that; a path below the frame's scope that merely ends in "/chat/ws/" and another agent's
// id goes to the platform like the rest of the scope, and the local chat never starts for that agent.
TEST(WebsocketProxy, AFrameReachesTheLocalChatOnlyThroughItsOwnAgentsSocket) {
  const auto frame_agent = *base::text::Uuid::parse("6f1c2b7e-3d4a-4e5f-9a8b-1c2d3e4f5a6b");
  // Being granted is what makes this id a real test: judged by local_chat_agent_id, a path ending
  // in "/chat/ws/" and this id would qualify, so only the frame check keeps it from the local
  // chat.
  const std::string other = "9b2c6c4e-1d7a-4f0e-9a55-6f1f4b7b8c11";  // another agent of the user's, granted too
  // The platform's side: every socket is accepted and echoes.
  test_support::FakeHttpServer platform;
  platform.set_handler([](const test_support::RecordedRequest&) { return test_support::ScriptedReply::echo_socket(); });
  // Atomic because the chats run on the server's side while the test's thread compares the count.
  std::atomic<int> local_chats{0};
  bool granted = false;
  const auto setup = [&](testing::TestState& t) {
    granted = grant_here(t, {frame_agent.to_string(), other});
    t.state.local_chat = [&local_chats](tcp::socket socket, std::string request, std::shared_ptr<const LocalServerState>,
                                      base::text::Uuid id, std::string) -> base::rt::Task<void> {
      ++local_chats;
      ws::stream<tcp::socket> s(std::move(socket));
      auto [aec] = co_await s.async_accept(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
      if (aec) co_return;
      const std::string said = "local " + id.to_string();
      (void)co_await s.async_write(asio::buffer(said), asio::as_tuple(asio::use_awaitable));
      (void)co_await s.async_close(ws::close_code::normal, asio::as_tuple(asio::use_awaitable));
    };
  };
  SocketServer server(platform.port(), "http", setup);
  ASSERT_TRUE(granted);
  // Gives a frame's token together with the Host its page would send, port included. It reads
  // server.port(), so it can run only once the server is up.
  const auto mint = [&](PreviewKind surface, std::string scope, std::string label, std::optional<std::string> slug) {
    FrameTarget target;
    target.scope = std::move(scope);
    target.host = label + "." + frame_agent.to_simple() + ".none.localhost";
    target.slug = std::move(slug);
    target.agent_id = frame_agent;
    target.surface = surface;
    // Minted through the state's pointer after the router took its copy, so the table behind it
    // has to be the one the router looks tokens up in.
    const auto token = mint_frame_token(*server.t.state.frame_tokens, target, std::chrono::steady_clock::now());
    return std::pair{token, target.host + ":" + std::to_string(server.port())};
  };
  const auto [published, published_host] =
      mint(PreviewKind::published_agent, "/published-chat/demo", "published-agent", "demo");
  const std::string preview_scope = "/api/frontend-builder/projects/" + frame_agent.to_string() + "/preview";
  const auto [preview, preview_host] = mint(PreviewKind::builder_preview, preview_scope, "builder-preview", {});

  struct Case {
    std::string name;
    std::string host;
    std::string target;
    std::optional<std::string> token_header;
    std::string platform_path;  // the platform's path of a relayed socket; empty: the local chat answers
  };
  const std::string token_query = "?__velmor_frame_token=";
  // The relayed cases end in "/chat/ws/" and an id but don't start with "/api/chat/ws/", which
  // frame_chat_agent_id requires. This holds even for the frame's own agent below the preview
  // scope. The two with an empty platform_path meet both conditions.
  const Case cases[] = {
      {"published page, another agent's id at its end, token in the header", published_host,
       "/published-chat/demo/chat/ws/" + other, published, "/published-chat/demo/chat/ws/" + other},
      {"published page, token in the query", published_host,
       "/published-chat/demo/chat/ws/" + other + token_query + published, std::nullopt,
       "/published-chat/demo/chat/ws/" + other},
      {"builder preview, another agent's id at its end, token in the header", preview_host,
       preview_scope + "/chat/ws/" + other, preview, "/api/frontend-builder/projects/" + frame_agent.to_string() +
                                                         "/preview/chat/ws/" + other},
      {"builder preview, token in the query", preview_host, preview_scope + "/chat/ws/" + other + token_query + preview,
       std::nullopt, preview_scope + "/chat/ws/" + other},
      {"the frame's own agent below the scope", preview_host, preview_scope + "/chat/ws/" + frame_agent.to_string(),
       preview, preview_scope + "/chat/ws/" + frame_agent.to_string()},
      {"the frame's own agent's chat socket", preview_host, "/api/chat/ws/" + frame_agent.to_string(), preview, ""},
      {"the same in the query", published_host,
       "/api/chat/ws/" + frame_agent.to_string() + token_query + published, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = local_chats;
    asio::io_context io;
    ws::stream<tcp::socket> s{io};
    s.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
    timeval tv{10, 0};
    ::setsockopt(s.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto header = c.token_header;
    s.set_option(ws::stream_base::decorator([header](ws::request_type& req) {
      if (header) req.set("x-velmor-frame-token", *header);
    }));
    beast::error_code ec;
    s.handshake(c.host, c.target, ec);
    ASSERT_FALSE(ec) << ec.message();
    if (c.platform_path.empty()) {
      beast::flat_buffer buffer;
      s.read(buffer, ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(beast::buffers_to_string(buffer.data()), "local " + frame_agent.to_string());
      // The stub counts before it writes its greeting, so once the greeting has been read the new
      // count is visible.
      EXPECT_EQ(local_chats, before + 1);
    } else {
      // The platform's socket echoes: the message came back from there.
      s.write(asio::buffer(std::string_view("hello")), ec);
      beast::flat_buffer buffer;
      s.read(buffer, ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hello");
      EXPECT_EQ(local_chats, before);
      // Accepts the path alone or followed by "?", so a relayed query is allowed but a longer path
      // is not taken for this one.
      const auto prefix = "GET " + c.platform_path;
      bool relayed = false;
      for (const auto& r : platform.requests()) relayed = relayed || r.method + " " + r.target == prefix ||
                                                                    (r.method + " " + r.target).starts_with(prefix + "?");
      EXPECT_TRUE(relayed);
    }
  }
  // Another agent's chat socket is not the frame's: refused before any socket exists.
  {
    // A raw client, since what matters is the plain HTTP status. The 403 differs from the relayed
    // cases: this path lies outside the frame's scope and names an agent that isn't its own.
    server::testing::RawClient raw(server.port());
    raw.send(server::testing::request_text(
        "GET", "/api/chat/ws/" + other, preview_host,
        "X-Velmor-Frame-Token: " + preview + "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
    auto r = raw.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 403);
  }
  // One for each of the two cases with the frame's own chat socket; the relayed and refused
  // sockets added none.
  EXPECT_EQ(local_chats, 2);
}

// A throwaway authority and a certificate it signed for 127.0.0.1 and localhost, and a second authority that
// signed nothing here.
struct Certificates {
  testing::ScratchDir dir;
  std::filesystem::path ca() const { return dir.path / "ca.pem"; }
  std::filesystem::path other_ca() const { return dir.path / "other.pem"; }
  std::filesystem::path leaf() const { return dir.path / "leaf.pem"; }
  std::filesystem::path key() const { return dir.path / "leaf.key"; }
  bool made = false;

  Certificates() {
    // Quoted for the shell, so that a space in the scratch path doesn't split the argument of cd.
    const std::string d = "'" + dir.path.string() + "'";
    // -nodes leaves the keys unencrypted, so neither openssl nor the server below asks for a
    // passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    (void)base::fs::replace_file(dir.path / "leaf.ext",
                                 "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    // The steps depend on each other: the authority must exist before it signs the leaf's request,
    // and leaf.ext is already written because the signing step reads it. The && chain stops at the
    // first failure, which `made` then reports.
    const std::string script =
        "cd " + d + " && openssl req -x509" + ec + "-days 2 -subj '/CN=test authority' -keyout ca.key -out ca.pem" +
        " && openssl req -x509" + ec + "-days 2 -subj '/CN=other authority' -keyout other.key -out other.pem" +
        " && openssl req" + ec + "-subj /CN=127.0.0.1 -keyout leaf.key -out leaf.csr" +
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile leaf.ext" +
        " -out leaf.pem";
    // The parentheses put the whole chain in a subshell, so the redirection silences each command
    // and not just the last.
    made = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
};

// SSL_CERT_FILE for one test, as the platform clients read it on each connection.
class TrustedAuthority {
 public:
  explicit TrustedAuthority(const std::filesystem::path& file) {
    // Copied into a string at once, because the setenv that follows may invalidate the pointer
    // getenv returned.
    if (const char* was = std::getenv("SSL_CERT_FILE")) was_ = was;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  // Tells a variable that was unset from one that was set, so later tests get the environment
  // exactly as it was.
  ~TrustedAuthority() {
    if (was_) ::setenv("SSL_CERT_FILE", was_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
  }

 private:
  std::optional<std::string> was_;
};

// The platform over TLS on its own thread, one connection at a time: a GET answers "tls ok", an upgrade echoes
// messages. Keeps the Cookie of the last request; connections whose TLS handshake fails are let go.
class TlsPlatform {
 public:
  // Port 0 lets the system choose a free port. The acceptor listens as soon as it is constructed,
  // so a client may connect before the thread reaches accept; the thread starts last, when the
  // certificate and port are in place.
  explicit TlsPlatform(const Certificates& certs)
      : tls_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain_file(certs.leaf().string());
    tls_.use_private_key_file(certs.key().string(), asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // The flag is set before the wake-up connection, so that serve() returns from accept instead of
  // treating it as a client. The join waits for a connection still being served, so tests declare
  // this object before the server and browser, which are then destroyed first.
  ~TlsPlatform() {
    stopping_ = true;
    beast::error_code ec;
    asio::io_context io;
    tcp::socket wake(io);
    wake.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    wake.close(ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string cookie() {
    std::lock_guard lock(mutex_);
    return cookie_;
  }
  // Counts completed TLS handshakes only; a client that rejects the certificate leaves it
  // unchanged.
  int handshakes() const { return handshakes_; }

 private:
  void serve() {
    while (!stopping_) {
      // Made anew in each round, so leaving the round by `continue` destroys it and closes the
      // connection.
      tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      timeval tv{10, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      asio::ssl::stream<tcp::socket&> stream(socket, tls_);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      ++handshakes_;
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(stream, buffer, req, ec);
      if (ec) continue;
      {
        // Stored before any answer is written, so a test that has received its answer reads the
        // cookie of that very request.
        std::lock_guard lock(mutex_);
        cookie_ = std::string(req[http::field::cookie]);
      }
      if (ws::is_upgrade(req)) {
        // Layered over the TLS stream by reference. The upgrade request has been read already,
        // which is why accept takes it as an argument.
        ws::stream<asio::ssl::stream<tcp::socket&>&> s(stream);
        s.accept(req, ec);
        while (!ec) {
          beast::flat_buffer msg;
          s.read(msg, ec);
          if (ec) break;
          s.text(s.got_text());
          s.write(msg.data(), ec);
        }
      } else {
        http::response<http::string_body> ok{http::status::ok, 11};
        ok.body() = "tls ok";
        // Connections are served one at a time, so one kept open after its answer would hold up
        // the next client.
        ok.keep_alive(false);
        ok.prepare_payload();
        http::write(stream, ok, ec);
        stream.shutdown(ec);
      }
    }
  }

  // The acceptor is built from this context, so the context has to be declared first.
  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshakes_{0};
  std::mutex mutex_;
  std::string cookie_;
  std::thread thread_;
};

TEST(TlsUpstream, GetAndSocketThroughATrustedAuthority) {
  Certificates certs;
  ASSERT_TRUE(certs.made);
  // In place before the first request, since the proxy's upstream connections take their trust
  // from this variable.
  TrustedAuthority trust(certs.ca());
  TlsPlatform platform(certs);
  SocketServer server(platform.port(), "https");
  server.t.store_session("s1");

  server::testing::RawClient c(server.port());
  c.send(server::testing::request_text("GET", "/api/x", server.host(), "Cookie: edge=" + kBoot + "\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_EQ(r->body(), "tls ok");
  EXPECT_EQ(platform.cookie(), "session=s1");  // the session goes over https

  Browser browser(server, "/api/chat/ws/x");
  EXPECT_EQ(browser.exchange("over wss", true), std::make_pair(std::string("over wss"), true));
  // The platform keeps only the latest cookie, so this is the socket's. The theme appears because
  // Browser sends it, while the GET above sent `edge` alone.
  EXPECT_EQ(platform.cookie(), "session=s1; theme=dark");
}

TEST(TlsUpstream, UntrustedCertificateIsRefused) {
  Certificates certs;
  ASSERT_TRUE(certs.made);
  // A valid authority that didn't sign the platform's certificate, so the refusal comes from the
  // missing chain of trust and not from an unreadable file.
  TrustedAuthority trust(certs.other_ca());
  TlsPlatform platform(certs);
  SocketServer server(platform.port(), "https");
  server.t.store_session("s1");

  server::testing::RawClient c(server.port());
  c.send(server::testing::request_text("GET", "/api/x", server.host(), "Cookie: edge=" + kBoot + "\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 502);

  // Starts after the GET, so the text examined below comes from the socket's attempt.
  test_support::LogCapture log;
  Browser browser(server, "/api/chat/ws/x");
  beast::flat_buffer buffer;
  beast::error_code ec;
  browser.s.read(buffer, ec);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, ws::error::closed);
  auto text = log.text();
  for (int i = 0; i < 200 && text.find("ws proxy: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    text = log.text();
  }
  EXPECT_NE(text.find("TLS handshake failed"), std::string::npos) << text;
  // The proxy broke off during the handshake, so neither the request nor the session it would have
  // carried was sent.
  EXPECT_EQ(platform.handshakes(), 0);
  EXPECT_EQ(platform.cookie(), "");  // nothing was ever read from the proxy
}

// The proxy keeps its HTTP client from one request to the next; trusting another authority still takes effect
// at the next request, as it would with a client made for each.
TEST(TlsUpstream, ANewlyTrustedAuthorityAppliesToTheNextRequest) {
  Certificates certs;
  ASSERT_TRUE(certs.made);
  TlsPlatform platform(certs);
  SocketServer server(platform.port(), "https");
  // The last step repeats the first to show that the change works both ways: an authority trusted
  // a moment ago must not remain accepted after it is replaced.
  const std::pair<std::filesystem::path, int> steps[] = {
      {certs.other_ca(), 502}, {certs.ca(), 200}, {certs.other_ca(), 502}};
  for (const auto& [authority, status] : steps) {
    // Scoped to one round, so the variable is restored before the next authority is set.
    TrustedAuthority trust(authority);
    server::testing::RawClient c(server.port());
    c.send(server::testing::request_text("GET", "/api/x", server.host(), "Cookie: edge=" + kBoot + "\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), status) << authority.filename();
  }
  // Only the middle step completes a handshake. The third is refused during its own, so it did not
  // travel over a connection left from the second.
  EXPECT_EQ(platform.handshakes(), 1);
}

}  // namespace
}  // namespace desktop::server::proxy
