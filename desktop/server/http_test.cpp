/*
 * Runs the HTTP layer on real loopback sockets and checks what a client gets back, down to the
 * bytes where framing matters. A test builds a Router, hands it to a TestServer and talks to it
 * through RawClient, which sends text exactly as given. The server works beside the test's own
 * thread, so what handlers report goes through shared atomics. The later tests on timeouts and on
 * other users' connections run against the real clock and allow for slack, and those that act as
 * another user are skipped without root.
 */
#include "desktop/server/http.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/json/record.hpp"
#include "base/rt/clock.hpp"
#include "desktop/records/inputs.hpp"
#include "desktop/server/extract.hpp"
#include "desktop/server/test_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/other_user.hpp"

namespace desktop::server {
namespace {

using base::rt::Task;
using testing::RawClient;
using testing::request_text;
using testing::TestServer;

// Answers "<tag> <params>" so that a table can show which route took a request.
Handler tagged(std::string tag) {
  // The tag is copied into the lambda and the coroutine reads it there, so the handler must live
  // as long as its task; the router that holds it sees to that.
  return [tag](Request& r) -> Task<Response> {
    std::string out = tag;
    // Parameters come in pattern order and undecoded, so "/edge/agents/a%20b/grants" answers
    // "grants agent_id=a%20b".
    for (const auto& [n, v] : r.params()) out += " " + n + "=" + v;
    co_return Response::text(200, out);
  };
}

// The patterns overlap on purpose: "/edge/status" has its own GET and POST, while "/edge/{*rest}"
// matches the same path for PUT. That lets the table show whether path or method is weighed first.
Router routing_table() {
  Router r;
  r.route("GET", "/", tagged("root"));
  r.route("GET", "/edge/status", tagged("status"));
  r.route("POST", "/edge/status", tagged("status-post"));
  r.route("GET", "/edge/agents/{agent_id}/grants", tagged("grants"));
  r.route("", "/api/{*path}", tagged("proxy"));
  r.route("", "/v1", tagged("v1"));
  r.route("PUT", "/edge/{*rest}", tagged("edge-rest"));
  // Merged in before the fallback is set, to show that a route from another router answers like
  // one given directly, also below the "/edge" catch-all.
  Router other;
  other.route("GET", "/edge/personal-runtimes/backends", tagged("backends"));
  r.merge(std::move(other));
  r.fallback(tagged("fallback"));
  return r;
}

TEST(HttpRouter, RoutesByPathAndMethodOnTheRawPath) {
  TestServer server(routing_table());
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  };
  // The most specific path is chosen first and the method checked afterwards: PUT "/edge/status"
  // is a 405 although the catch-all takes PUT, and its Allow names the literal path's methods.
  // HEAD appears there because GET's handler serves it. In "/edge/agents//grants" the agent id
  // would be empty, which "{agent_id}" does not accept, so the PUT catch-all is the one match left
  // and Allow says "PUT". "/%65dge/status" is not decoded and falls through to the fallback.
  const Case cases[] = {
      {"GET", "/", 200, "root", ""},
      {"GET", "/?boot=1", 200, "root", ""},
      {"GET", "/edge/status", 200, "status", ""},
      {"POST", "/edge/status", 200, "status-post", ""},
      {"DELETE", "/edge/status", 405, "", "GET,HEAD,POST"},
      {"GET", "/edge/agents/a%20b/grants", 200, "grants agent_id=a%20b", ""},
      {"GET", "/edge/agents//grants", 405, "", "PUT"},  // only the catch-all has that shape
      {"BREW", "/api/x/y%2Fz", 200, "proxy path=x/y%2Fz", ""},
      {"GET", "/api/", 200, "fallback", ""},  // a catch-all needs a rest
      {"OPTIONS", "/v1", 200, "v1", ""},
      {"GET", "/v1/", 200, "fallback", ""},
      {"PUT", "/edge/status", 405, "", "GET,HEAD,POST"},  // the literal path wins over the catch-all
      {"PUT", "/edge/other/deep", 200, "edge-rest rest=other/deep", ""},
      {"GET", "/edge/personal-runtimes/backends", 200, "backends", ""},
      {"GET", "/%65dge/status", 200, "fallback", ""},
      {"GET", "/desktop/x", 200, "fallback", ""},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send(request_text(c.method, c.target, server.host(), "Connection: close\r\n"));
    auto res = client.read_response();
    ASSERT_TRUE(res) << c.method << " " << c.target;
    EXPECT_EQ(res->result_int(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(res->body(), c.body) << c.method << " " << c.target;
    // Beast gives an empty value for a field that is absent, so an empty `allow` in the table also
    // checks that no Allow line was sent.
    EXPECT_EQ(std::string((*res)[boost::beast::http::field::allow]), c.allow) << c.method << " " << c.target;
  }
}

TEST(HttpRouter, HeadIsGetWithoutItsBody) {
  TestServer server(routing_table());
  RawClient client(server.port());
  client.send(request_text("HEAD", "/edge/status", server.host()));
  // The argument tells the client that no body follows; otherwise it would wait for the six bytes
  // that Content-Length announces.
  auto head = client.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 200);
  // Six is the length of "status", the body GET would have sent: the length is kept and the body
  // left out.
  EXPECT_EQ((*head)[boost::beast::http::field::content_length], "6");
  // The connection carries on: nothing of a body stood between the two answers.
  client.send(request_text("GET", "/edge/status", server.host(), "Connection: close\r\n"));
  auto get = client.read_response();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body(), "status");
}

TEST(HttpRouter, OneLayerWrapsRoutesFallbackAnd405) {
  Router r = routing_table();
  r.layer([](Request& req, Next next) -> Task<Response> {
    // Answers without calling `next`, so no route, fallback or 405 is reached.
    if (req.header("x-refuse")) co_return Response::text(403, "refused");
    // The answer is awaited here, not handed on, because the header below is added to the finished
    // answer.
    auto res = co_await next(req);
    res.header("x-layer", "1");
    co_return res;
  });
  TestServer server(std::move(r));
  // With the two methods these targets reach each way through the router: PATCH on "/edge/status"
  // is a 405, "/nowhere" goes to the fallback, and "/v1" takes any method.
  for (std::string target : {"/edge/status", "/nowhere", "/v1"}) {
    for (std::string method : {"GET", "PATCH"}) {
      RawClient client(server.port());
      client.send(request_text(method, target, server.host(), "Connection: close\r\n"));
      auto res = client.read_response();
      ASSERT_TRUE(res);
      EXPECT_EQ((*res)["x-layer"], "1") << method << " " << target;
    }
    RawClient refused(server.port());
    refused.send(request_text("GET", target, server.host(), "X-Refuse: 1\r\nConnection: close\r\n"));
    auto res = refused.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 403);
    EXPECT_EQ(res->body(), "refused");
  }
}

// Echoes what the head carried: every header line in order, each as "name=value" on a line of its own.
Router echo_router() {
  Router r;
  r.fallback([](Request& req) -> Task<Response> {
    std::string out = req.method() + " " + req.target() + "\n";
    for (const auto& [n, v] : req.headers()) out += n + "=" + v + "\n";
    co_return Response::text(200, out);
  });
  return r;
}

TEST(HttpHeads, LimitsAndRefusals) {
  TestServer server(echo_router());
  struct Case {
    std::string name;
    std::string extra;
    int status;
  };
  // The limit is kHeadLimit, 65,536 bytes for the whole head: 60,000 bytes of value and the few
  // other lines fit, 70,000 do not and give 431. DEL is a control character and makes the head a
  // 400, while bytes from 0x80 up are let through. The literal with DEL is split in two because
  // "\x7fb" would be read as one longer hex escape.
  const Case cases[] = {
      {"a 9,000-byte cookie", "Cookie: edge=" + std::string(9000, 'a') + "\r\n", 200},
      {"a head just under 64 KiB", "X-Big: " + std::string(60000, 'b') + "\r\n", 200},
      {"a head over 64 KiB", "X-Big: " + std::string(70000, 'b') + "\r\n", 431},
      {"DEL in a value", std::string("X-Bad: a\x7f" "b\r\n"), 400},
      {"obs-text in the Host's company", std::string("X-Obs: caf\xc3\xa9\x80\r\n"), 200},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send(request_text("GET", "/x", server.host(), c.extra + "Connection: close\r\n"));
    auto res = client.read_response();
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->result_int(), c.status) << c.name;
  }
  // obs-text reaches the handler byte for byte, and the lines come in order with their names as written.
  RawClient client(server.port());
  // Two spellings of one name are sent with another line between them, so any regrouping, merging
  // or change of case would show in the echoed text.
  client.send(request_text("GET", "/a%2Fb?q=1", server.host(),
                           std::string("x-First: 1\r\nX-Obs: \x80\xff\r\nX-First: 2\r\nConnection: close\r\n")));
  auto res = client.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "GET /a%2Fb?q=1\nHost=" + server.host() +
                             "\nx-First=1\nX-Obs=\x80\xff\nX-First=2\nConnection=close\n");
}

// A head that arrives a few bytes at a time is read whole, with what follows it left for the next request; one
// cut by the client's end of sending gets a 400, a connection that ends before its first byte gets nothing.
TEST(HttpHeads, InPiecesOrCutShort) {
  using std::chrono_literals::operator""ms;
  TestServer server(echo_router());
  const std::string first = request_text("GET", "/one", server.host(), "X-A: 1\r\n");
  const std::string second = request_text("GET", "/two", server.host(), "Connection: close\r\n");
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent 2 ms apart, then the client ends its sending
    std::vector<std::string> answers;  // the first line of each answer's body, in order
    bool bad_request = false;
  };
  // Both requests as one run of bytes, so that a piece can hold the end of the first head together
  // with the whole second request. Bytes read past the first head must not be lost.
  const std::string both = first + second;
  // The first case cuts at bytes 5 and 35, so the last piece carries the rest of the first head
  // and all of the second. The cut head lacks its last three bytes and with them its closing blank
  // line, so the server cannot take it as whole and answers 400. With no byte sent there is no
  // request to answer, and the connection just ends.
  const Case cases[] = {
      {"in three pieces", {both.substr(0, 5), both.substr(5, 30), both.substr(35)}, {"GET /one", "GET /two"}},
      {"byte by byte to the blank line",
       [&] {
         std::vector<std::string> bytes;
         for (char c : first) bytes.emplace_back(1, c);
         bytes.push_back(second);
         return bytes;
       }(),
       {"GET /one", "GET /two"}},
      {"cut within the head", {first.substr(0, first.size() - 3)}, {}, true},
      {"nothing at all", {}, {}},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    // Without this the kernel may hold small writes back and join them, and the pieces would not
    // arrive one by one.
    client.socket().set_option(boost::asio::ip::tcp::no_delay(true));
    for (const auto& piece : c.pieces) {
      client.send(piece);
      std::this_thread::sleep_for(2ms);
    }
    // Ends the sending side only: the server sees the end of input, while its answers can still be
    // read.
    client.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    std::vector<std::string> answers;
    bool bad_request = false;
    // Runs until the server has closed the connection, so an answer too many would be noticed as
    // well as one too few.
    while (auto res = client.read_response()) {
      if (res->result_int() == 400) {
        bad_request = true;
        continue;
      }
      // The echo's first line names method and target, enough to tell which request was answered.
      answers.push_back(res->body().substr(0, res->body().find('\n')));
    }
    EXPECT_EQ(answers, c.answers) << c.name;
    EXPECT_EQ(bad_request, c.bad_request) << c.name;
  }
}

// Reads the body whole up to the limit in the header X-Limit, or chunk by chunk with X-Chunks, or not at all.
Router body_router() {
  Router r;
  r.route("POST", "/whole", [](Request& req) -> Task<Response> {
    // Without X-Limit the limit is 100 bytes, which the tests with short bodies rely on.
    const auto limit = std::stoul(std::string(req.header("x-limit").value_or("100")));
    auto body = co_await req.read_body(limit);
    switch (body.state) {
      case ReadBody::State::read:
        co_return Response::text(200, "read " + std::to_string(body.bytes.size()) + " " + body.bytes.substr(0, 8));
      case ReadBody::State::too_long:
        co_return Response::text(413, "too long");
      case ReadBody::State::failed:
        co_return Response::text(400, "failed " + body.error);
    }
    co_return Response::text(500, "");
  });
  r.route("POST", "/chunks", [](Request& req) -> Task<Response> {
    std::size_t total = 0;
    std::size_t pieces = 0;
    while (true) {
      auto piece = co_await req.read_chunk();
      // Two layers to tell apart: an error in the outer value is a failed read, and an empty inner
      // value is the regular end of the body.
      if (!piece) co_return Response::text(400, piece.error());
      if (!*piece) break;
      total += (*piece)->size();
      ++pieces;
    }
    // The number of pieces depends on how the bytes arrive, so the answer says just whether there
    // was more than one.
    co_return Response::text(200, std::to_string(total) + (pieces > 1 ? " in pieces" : " in one"));
  });
  r.route("POST", "/unread", [](Request&) -> Task<Response> { co_return Response::text(200, "unread"); });
  r.route("GET", "/ok", [](Request&) -> Task<Response> { co_return Response::text(200, "ok"); });
  return r;
}

TEST(HttpBodies, ReadByTheHandlerWithItsOwnLimit) {
  TestServer server(body_router());
  // 3 << 20 is 3,145,728 bytes, the figure the table expects back.
  const std::string big(3 << 20, 'x');  // over Beast's own 1 MB default
  struct Case {
    std::string name, request, status_and_body;
  };
  // The limit is met in two ways. A declared length of 10 against a limit of 9 is refused before
  // any reading, whereas a chunked body names no length and is counted as it comes: 3 + 2 = 5
  // bytes pass a limit of 100 and exceed one of 4. The 3 MiB case shows that the handler's own
  // limit of 4,000,000 is the one that holds.
  const Case cases[] = {
      {"under the limit", request_text("POST", "/whole", server.host(), "X-Limit: 10\r\n", "0123456789"),
       "200 read 10 01234567"},
      {"over the limit", request_text("POST", "/whole", server.host(), "X-Limit: 9\r\n", "0123456789"),
       "413 too long"},
      {"3 MiB without a layer limit",
       request_text("POST", "/whole", server.host(), "X-Limit: 4000000\r\n", big), "200 read 3145728 xxxxxxxx"},
      {"chunked, whole", "POST /whole HTTP/1.1\r\nHost: " + server.host() +
                             "\r\nX-Limit: 100\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "200 read 5 abcde"},
      {"chunked over the limit", "POST /whole HTTP/1.1\r\nHost: " + server.host() +
                                     "\r\nX-Limit: 4\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "413 too long"},
      {"piece by piece", request_text("POST", "/chunks", server.host(), "", big), "200 3145728 in pieces"},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send(c.request);
    auto res = client.read_response();
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(std::to_string(res->result_int()) + " " + res->body(), c.status_and_body) << c.name;
  }
}

TEST(HttpBodies, AnUnreadBodyEndsTheConnectionAReadOneKeepsIt) {
  TestServer server(body_router());
  {
    RawClient client(server.port());
    // Both requests leave in one write. The second can be found only because the handler read
    // "abc" to its end, which puts the next head at the front of what remains.
    client.send(request_text("POST", "/whole", server.host(), "", "abc") + request_text("GET", "/ok", server.host()));
    auto first = client.read_response();
    auto second = client.read_response();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->body(), "ok");
  }
  {
    RawClient client(server.port());
    // The same pair, but "abc" is never read and would stand where the next head is looked for, so
    // the GET behind it must go unanswered.
    client.send(request_text("POST", "/unread", server.host(), "", "abc") +
                request_text("GET", "/ok", server.host()));
    auto first = client.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body(), "unread");
    // The answer itself announces the close, so a client does not send another request on this
    // connection.
    EXPECT_FALSE(first->keep_alive());
    EXPECT_FALSE(client.read_response());
  }
}

TEST(HttpBodies, ExpectContinueIsAnsweredWhenTheBodyIsWanted) {
  TestServer server(body_router());
  RawClient client(server.port());
  client.send("POST /whole HTTP/1.1\r\nHost: " + server.host() +
              "\r\nX-Limit: 10\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  char buf[64];
  // The client holds its three bytes back until this interim answer arrives. A server that waited
  // for the body without sending it would leave both sides waiting for each other.
  const auto n = client.socket().read_some(boost::asio::buffer(buf));
  EXPECT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("abc");
  auto res = client.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "read 3 abc");
}

// Written by the server's side and read by the test's thread while a stream is running, hence the
// atomics.
struct StreamProbe {
  std::atomic<int> asked{0};
  std::atomic<bool> dropped{false};
};

Router stream_router(std::shared_ptr<StreamProbe> probe) {
  Router r;
  r.route("GET", "/three", [](Request&) -> Task<Response> {
    // The count must outlast a single call, since each call of the producer is a new coroutine. It
    // is shared because a std::function must be copyable, and copies have to go on from the same
    // count.
    auto n = std::make_shared<int>(0);
    co_return Response::streamed(200, [n]() -> Task<std::expected<std::optional<std::string>, std::string>> {
      // Calls one to three give piece0 to piece2; the fourth finds 3 and ends the stream.
      if (*n == 3) co_return std::optional<std::string>{};
      co_return std::optional<std::string>("piece" + std::to_string((*n)++) + ";");
    });
  });
  r.route("GET", "/broken", [](Request&) -> Task<Response> {
    auto n = std::make_shared<int>(0);
    co_return Response::streamed(200, [n]() -> Task<std::expected<std::optional<std::string>, std::string>> {
      // The count is 0 on the first call, which gives "first;", and 1 on the second, which fails
      // after part of the answer is already out.
      if ((*n)++ == 1) co_return std::unexpected(std::string("upstream went away"));
      co_return std::optional<std::string>("first;");
    });
  });
  r.route("GET", "/endless", [probe](Request&) -> Task<Response> {
    // Lives in the producer's closure, so its destructor runs when the last copy of the producer
    // is let go. That is how the test learns of it without asking the layer.
    struct Guard {
      explicit Guard(std::shared_ptr<StreamProbe> probe) : p(std::move(probe)) {}
      ~Guard() { p->dropped = true; }
      std::shared_ptr<StreamProbe> p;
    };
    auto guard = std::make_shared<Guard>(probe);
    co_return Response::streamed(200, [guard]() -> Task<std::expected<std::optional<std::string>, std::string>> {
      ++guard->p->asked;
      // Suspends between pieces, so the endless stream leaves the server's thread free for other
      // work and gives the layer a chance to notice that the client has gone.
      co_await base::rt::sleep(std::chrono::milliseconds(1));
      co_return std::optional<std::string>(std::string(64 * 1024, 'z'));
    });
  });
  return r;
}

TEST(HttpAnswers, StreamedBodies) {
  auto probe = std::make_shared<StreamProbe>();
  TestServer server(stream_router(probe));
  {
    RawClient client(server.port());
    client.send(request_text("GET", "/three", server.host()));
    auto res = client.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "piece0;piece1;piece2;");
    EXPECT_TRUE(res->chunked());
    // Sent on the same connection, which shows that the chunked answer before it was ended
    // properly.
    client.send(request_text("HEAD", "/three", server.host(), "Connection: close\r\n"));
    auto head = client.read_response(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->result_int(), 200);
  }
  {
    // A failure mid-way: the connection ends without the final chunk.
    RawClient client(server.port());
    client.send(request_text("GET", "/broken", server.host()));
    // Read as raw bytes, since the point is what the framing lacks and a parser would report just
    // a broken message.
    const auto raw = client.read_to_end();
    EXPECT_NE(raw.find("first;"), std::string::npos);
    EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos);
    // The stream stops right behind the first chunk's data and its line end: neither a final chunk
    // nor an error text was sent to the browser.
    EXPECT_TRUE(raw.ends_with("first;\r\n")) << raw.substr(raw.size() > 40 ? raw.size() - 40 : 0);
  }
  {
    // A browser that leaves: the producer is no longer asked, and is dropped.
    {
      // The inner scope closes the client's socket after a first read, in the midst of the answer.
      RawClient client(server.port());
      client.send(request_text("GET", "/endless", server.host()));
      char buf[1024];
      (void)client.socket().read_some(boost::asio::buffer(buf));
    }
    // Waits up to 5 seconds (500 times 10 ms), as the server learns of the close only from its
    // socket.
    for (int i = 0; i < 500 && !probe->dropped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(probe->dropped);
    EXPECT_GT(probe->asked, 0);
    // The count is taken after the drop and compared 100 ms later. A producer still in use would
    // be asked many times in that span, as one call sleeps about 1 ms.
    const int asked = probe->asked;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(probe->asked, asked);
  }
}

// The answers' bytes as they go out: the status line, the handler's lines (those of one name together, values
// without blanks at their ends, the layer's own names left out), then the connection's end and the framing.
TEST(HttpAnswers, HeadBytes) {
  Router r;
  r.route("GET", "/lines", [](Request&) -> Task<Response> {
    Response res = Response::text(200, "hello");
    // X-A and x-a are one name to HTTP: the second is sent directly behind the first, ahead of
    // x-b, though each keeps its spelling. The blank and the tab around "two" are cut off.
    res.header("X-A", "1").header("x-b", " two\t").header("x-a", "3");
    // All three would contradict the framing if they went out, for instance a length of 99 for the
    // five bytes of "hello".
    res.header("Content-Length", "99").header("connection", "upgrade").header("Transfer-Encoding", "gzip");
    co_return res;
  });
  r.route("GET", "/odd", [](Request&) -> Task<Response> { co_return Response::empty(299); });
  r.route("GET", "/none", [](Request&) -> Task<Response> {
    // A 204 may not carry a body, so this one is left out, and the expected bytes have no
    // Content-Length either.
    Response res = Response::empty(204);
    res.body = "dropped";
    co_return res;
  });
  r.route("GET", "/stream", [](Request&) -> Task<Response> {
    auto sent = std::make_shared<bool>(false);
    // Shared between calls: the first gives the one-byte piece and the second ends the stream.
    co_return Response::streamed(200, [sent]() -> Task<std::expected<std::optional<std::string>, std::string>> {
      if (*sent) co_return std::optional<std::string>{};
      *sent = true;
      co_return std::optional<std::string>(std::string("p"));
    });
  });
  TestServer server(std::move(r));
  const std::string lines =
      "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nX-A: 1\r\nx-a: 3\r\nx-b: two\r\n";
  const std::string close = "Connection: close\r\n";
  struct Case {
    std::string requests, answers;
  };
  // The last request of each case asks for the close, without which read_to_end would wait for
  // more. The first case sends two requests at once: its first answer has no Connection line
  // because the connection stays open, and the second does. HEAD keeps the length of 5 without the
  // body, and the stream shows as the chunk "1", "p" and the final "0".
  const Case cases[] = {
      {request_text("GET", "/lines", server.host()) + request_text("GET", "/odd", server.host(), close),
       lines + "Content-Length: 5\r\n\r\nhello" + "HTTP/1.1 299 <unknown-status>\r\n" + close +
           "Content-Length: 0\r\n\r\n"},
      {request_text("HEAD", "/lines", server.host(), close), lines + close + "Content-Length: 5\r\n\r\n"},
      {request_text("GET", "/none", server.host(), close), "HTTP/1.1 204 No Content\r\n" + close + "\r\n"},
      {request_text("GET", "/stream", server.host(), close),
       "HTTP/1.1 200 OK\r\n" + close + "Transfer-Encoding: chunked\r\n\r\n1\r\np\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send(c.requests);
    EXPECT_EQ(client.read_to_end(), c.answers) << c.requests;
  }
}

TEST(HttpAnswers, TakenOverConnection) {
  Router r;
  r.route("GET", "/ws", [](Request&) -> Task<Response> {
    co_return Response::taken_over(
        [](boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer) -> Task<void> {
          namespace asio = boost::asio;
          // Held in the coroutine's frame, as the buffer given to async_write must stay alive
          // until the write has ended.
          const std::string hello = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
          co_await asio::async_write(socket, asio::buffer(hello), asio::use_awaitable);
          // What came behind the head is handed over too.
          std::string early = boost::beast::buffers_to_string(buffer.data());
          // Sent back so that the client can see that the bytes which arrived with the head were
          // not lost in the handover.
          co_await asio::async_write(socket, asio::buffer(early), asio::use_awaitable);
          char buf[64];
          const auto n = co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
          co_await asio::async_write(socket, asio::buffer(buf, n), asio::use_awaitable);
        });
  });
  TestServer server(std::move(r));
  RawClient client(server.port());
  // "early;" leaves in the same write as the head, so the server may well have read it before the
  // handler answers.
  client.send(request_text("GET", "/ws", server.host(), "Upgrade: echo\r\nConnection: Upgrade\r\n") + "early;");
  // The taker writes twice, and the two may reach the client in one read or in several, so the
  // text is gathered until "early;" shows up.
  std::string got;
  char buf[256];
  while (got.find("early;") == std::string::npos) got.append(buf, client.socket().read_some(boost::asio::buffer(buf)));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
  client.send("ping");
  got.assign(buf, client.socket().read_some(boost::asio::buffer(buf)));
  EXPECT_EQ(got, "ping");
}

TEST(HttpServe, StopClosesIdleConnectionsAndLetsRequestsInFlightFinish) {
  // Set by the handler, so that the stop is asked for while a request is known to be running and
  // not before it has arrived.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  Router r;
  r.route("GET", "/slow", [entered](Request&) -> Task<Response> {
    *entered = true;
    // Long enough for the cancel below to come while the handler still waits.
    co_await base::rt::sleep(std::chrono::milliseconds(300));
    co_return Response::text(200, "finished");
  });
  r.route("GET", "/ok", [](Request&) -> Task<Response> { co_return Response::text(200, "ok"); });
  TestServer server(std::move(r));

  RawClient idle(server.port());
  idle.send(request_text("GET", "/ok", server.host()));
  ASSERT_TRUE(idle.read_response());  // kept alive, now waiting for its next request

  RawClient busy(server.port());
  busy.send(request_text("GET", "/slow", server.host()));
  while (!*entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Only asks for the stop, so that the two open connections can be watched while the server winds
  // down.
  server.cancel();
  auto res = busy.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "finished");
  // A connection that was busy at the stop takes no further request, and its answer says so.
  EXPECT_FALSE(res->keep_alive());
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(server.stop().has_value());

  // The listener is gone as well: with the server stopped, a new connection to the same port must
  // fail.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket late(io);
  boost::system::error_code ec;
  late.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()}, ec);
  EXPECT_TRUE(ec);
}

Router ok_router() {
  Router r;
  r.route("GET", "/ok", [](Request&) -> Task<Response> { co_return Response::text(200, "ok"); });
  return r;
}

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Sends `trickle` a byte every 50 ms (while there is any) until the server closes the connection; how long that
// took from `start`, or none within `limit`.
std::optional<std::chrono::milliseconds> closed_after(RawClient& client, Clock::time_point start, std::string trickle,
                                                      std::chrono::milliseconds limit) {
  const int fd = client.socket().native_handle();
  while (since(start) < limit) {
    if (!trickle.empty()) {
      (void)::send(fd, trickle.data(), 1, MSG_NOSIGNAL);
      trickle.erase(0, 1);
    }
    pollfd p{fd, POLLIN, 0};
    // The wait of up to 50 ms also sets the pace of the trickle.
    if (::poll(&p, 1, 50) == 1) {
      char c;
      // Zero is an orderly end and a negative result a reset, and both count as closed. A byte
      // that does arrive is thrown away and the watch goes on.
      if (::recv(fd, &c, 1, 0) <= 0) return since(start);
    }
  }
  return std::nullopt;
}

TEST(HttpServe, AHeadAndAnIdleConnectionHaveTheirTime) {
  using namespace std::chrono_literals;
  // The idle time is twice the head time, so the measured delay tells which of the two closed the
  // connection. The sweep then ticks every 60 ms, a fifth of 300.
  TestServer server(ok_router(), 2, {.head_timeout = 300ms, .idle_timeout = 600ms});
  const std::string request = request_text("GET", "/ok", server.host());
  struct Case {
    std::string name;
    std::string first;    // sent at once
    std::string trickle;  // then a byte every 50 ms
    bool answered_first;  // `first` is a whole request, answered; the times count from its answer
    // When the server closes: a deadline is met within a tick of the server's sweep (a fifth of the shorter time),
    // and set from the clock as the last tick read it.
    std::chrono::milliseconds at_least, at_most;
  };
  // Twenty bytes at one per 50 ms would last a full second, well past the head time of 300 ms, so
  // that case shows that bytes coming in do not push the deadline back. In the last case the
  // connection is idle at first, but the next request's first byte moves it from the idle time to
  // the head time, hence the earlier bounds.
  const Case cases[] = {
      {"nothing sent", "", "", false, 200ms, 900ms},
      {"half a head, then a byte at a time", request.substr(0, 10), request.substr(10, 20), false, 200ms, 900ms},
      {"kept alive with nothing more", request, "", true, 450ms, 1300ms},
      // The head time runs from the next request's first byte.
      {"kept alive, then half a head a byte at a time", request, request.substr(0, 30), true, 200ms, 900ms},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    auto start = Clock::now();
    if (!c.first.empty()) client.send(c.first);
    if (c.answered_first) {
      auto answer = client.read_response();
      ASSERT_TRUE(answer) << c.name;
      EXPECT_EQ(answer->body(), "ok") << c.name;
      // Counted afresh, since the idle time begins once the answer is out and not at the
      // connection's start.
      start = Clock::now();
    }
    const auto closed = closed_after(client, start, c.trickle, 3s);
    ASSERT_TRUE(closed) << c.name << ": still open";
    EXPECT_GE(*closed, c.at_least) << c.name;
    EXPECT_LE(*closed, c.at_most) << c.name;
  }
  // A request whose head comes in pieces within the time is answered.
  RawClient slow(server.port());
  // Cuts the request into at most three pieces: a length of 40 would give 14, 14 and 12. The
  // pauses between them add up to about 120 ms, well within the head time of 300.
  for (std::size_t at = 0; at < request.size(); at += request.size() / 3 + 1) {
    slow.send(request.substr(at, request.size() / 3 + 1));
    std::this_thread::sleep_for(60ms);
  }
  auto answer = slow.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "ok");
}

TEST(HttpServe, ConnectionsOfAnotherUserAreClosedUnread) {
  if (!test_support::can_play_stranger()) GTEST_SKIP() << "acting as another user needs root";
  // Begun before the server starts, so that no line it writes is missed.
  test_support::LogCapture log;
  TestServer server(ok_router());
  const std::string request = request_text("GET", "/ok", server.host());
  // Twice, because the log check below wants the second refusal to add no further line.
  for (int i = 0; i < 2; ++i) {
    // Made empty and filled inside the callback, since the connection has to be opened while the
    // process acts as the other user. The sending and reading afterwards happen outside it.
    std::optional<RawClient> stranger;
    test_support::opened_as(test_support::kStranger, [&] { stranger.emplace(server.port()); });
    (void)::send(stranger->socket().native_handle(), request.data(), request.size(), MSG_NOSIGNAL);
    // Not even an error answer is sent: the request was complete, and the connection closes
    // without a byte.
    EXPECT_EQ(stranger->read_to_end(), "");
  }
  RawClient own(server.port());
  own.send(request);
  auto answer = own.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "ok");
  // Each user is named once.
  const auto text = log.text();
  const std::string line = "refused the connections of another user of this computer, uid 65534";
  const auto first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  // Searches on from just behind the first match, so a second line for the same user would be
  // found.
  EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;

  // Without the check, the stranger is served.
  TestServer open(ok_router(), 2, {.own_user_only = false});
  std::optional<RawClient> stranger;
  test_support::opened_as(test_support::kStranger, [&] { stranger.emplace(open.port()); });
  stranger->send(request_text("GET", "/ok", open.host()));
  EXPECT_TRUE(stranger->read_response());
}

// Another user's process holds as many connections as it can open (2,000, or the hard limit of open files less
// 100 where that is lower), each with half a request head and a byte more every half second, opening one anew when
// the server closes it; the desktop keeps the common soft limit of 1,024. The shell's own requests are still
// answered within a second.
TEST(HttpServe, TheShellIsAnsweredWhileAnotherUserHoldsThousandsOfConnections) {
  using namespace std::chrono_literals;
  if (!test_support::can_play_stranger()) GTEST_SKIP() << "acting as another user needs root";
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlimit kept = files;
  const auto want = static_cast<rlim_t>(2000);
  // The 100 descriptors kept back leave room for what the child inherits. A hard limit of 1,024
  // gives 924 connections, and one of 4,096 gives the full 2,000.
  const int count = static_cast<int>(files.rlim_max < want + 100 ? files.rlim_max - 100 : want);
  // Server and test share this process and so this limit, which is below the 2,000 connections
  // wanted: a server that kept them all would run out of descriptors.
  files.rlim_cur = std::min<rlim_t>(1024, files.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  // Puts the limits back on whichever way the test is left, a failed ASSERT included, so that
  // later tests in the process do not inherit them.
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{kept};

  TestServer server(ok_router());
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(server.port());
  // Twenty bytes end inside the head, so the server has to go on waiting for the rest until the
  // head time is up.
  const std::string half = request_text("GET", "/ok", server.host()).substr(0, 20);
  std::vector<int> held(static_cast<std::size_t>(count), -1);  // made before the fork: the child only calls the kernel
  // The child reports its counts through `ready`. Through `stop` nothing is ever written: the
  // parent closes its end, and the child takes that as the signal.
  int ready[2];
  int stop[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);

  const pid_t stranger = ::fork();
  ASSERT_GE(stranger, 0);
  // The child closes its own copy of the stop pipe's write end, because as long as any copy is
  // open the parent's close would not be seen.
  if (stranger == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. A failure leaves with status 2, which the check on the exit status reports.
    if (::setresgid(test_support::kStranger, test_support::kStranger, test_support::kStranger) != 0 ||
        ::setresuid(test_support::kStranger, test_support::kStranger, test_support::kStranger) != 0) {
      ::_exit(2);
    }
    // The child inherited the lowered soft limit and raises its own to the hard one, so that it
    // can hold more connections than the server's process has descriptors.
    rlimit mine{};
    ::getrlimit(RLIMIT_NOFILE, &mine);
    mine.rlim_cur = mine.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &mine);
    long opened = 0;
    auto open_one = [&](int& fd) {
      // Closes the old descriptor before opening another, so the number held stays at `count`
      // however often the server hangs up.
      if (fd >= 0) ::close(fd);
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
        (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        ++opened;
      }
    };
    for (auto& fd : held) open_one(fd);
    (void)::write(ready[1], &opened, sizeof opened);
    while (true) {
      pollfd p{stop[0], POLLIN, 0};
      // Zero means that half a second went by and it is time for the next byte; anything else
      // means that the parent has closed its end.
      if (::poll(&p, 1, 500) != 0) break;
      for (auto& fd : held) {
        // MSG_DONTWAIT keeps one full socket from holding up the whole round. A descriptor of -1
        // from a failed open fails here too and so gets another try.
        if (::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) open_one(fd);
      }
    }
    (void)::write(ready[1], &opened, sizeof opened);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  long opened = 0;
  // Blocks until the child has been through its whole list. As the parent has closed its own write
  // end, a child that died early gives an end of file here and not an endless wait.
  ASSERT_EQ(::read(ready[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
  EXPECT_GE(opened, count);

  // Seven requests of the shell over a second and a half, while the stranger keeps its connections coming.
  std::vector<std::chrono::milliseconds> took;
  for (int i = 0; i < 7; ++i) {
    const auto start = Clock::now();
    RawClient shell(server.port(), 5s);
    shell.send(request_text("GET", "/ok", server.host()));
    auto answer = shell.read_response();
    // Covers connecting, sending and reading the answer, so a wait for the server to accept is
    // counted too.
    took.push_back(since(start));
    ASSERT_TRUE(answer) << "request " << i;
    EXPECT_EQ(answer->body(), "ok");
    std::this_thread::sleep_for(200ms);
  }
  ::close(stop[1]);
  // The child's second report, written after the stop, also counts the connections it had to open
  // anew.
  long total = 0;
  EXPECT_EQ(::read(ready[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string figures;
  for (const auto t : took) figures += std::to_string(t.count()) + " ";
  std::printf("%d connections held by another user (%ld opened in all); the shell's answers took (ms): %s\n", count,
              total, figures.c_str());
  // Judged by the slowest of the seven, as an average could hide one request that was held up.
  EXPECT_LT(*std::max_element(took.begin(), took.end()), 1s) << figures;
}

// The handlers share one pattern: the extractor gives either the decoded record or a refusal that
// already carries its status and text, which Response::rejection turns into the answer.
Router extractor_router() {
  Router r;
  r.route("POST", "/json", [](Request& req) -> Task<Response> {
    auto body = co_await extract::json<records::OpenExternalBody>(req);
    if (!body) co_return Response::rejection(body.error());
    co_return Response::text(200, "url " + body->url);
  });
  r.route("POST", "/install", [](Request& req) -> Task<Response> {
    auto body = co_await extract::optional_json<records::OpenExternalBody>(req);
    if (!body) co_return Response::rejection(body.error());
    // Two layers again: past the refusal check, an empty inner value means that the request came
    // without a body, which is allowed here.
    co_return Response::text(200, *body ? "url " + (*body)->url : std::string("none"));
  });
  r.route("POST", "/form", [](Request& req) -> Task<Response> {
    auto form = co_await extract::form<records::EdgeConnectForm>(req);
    if (!form) co_return Response::rejection(form.error());
    co_return Response::text(200, "form " + form->server_url + "|" + form->action);
  });
  r.route("GET", "/query", [](Request& req) -> Task<Response> {
    auto q = extract::query<records::ApplicationQuery>(req);
    if (!q) co_return Response::rejection(q.error());
    co_return Response::text(200, "q " + q->q.value_or("-"));
  });
  r.route("GET", "/agents/{agent_id}", [](Request& req) -> Task<Response> {
    auto p = extract::path<records::AgentPath>(req);
    if (!p) co_return Response::rejection(p.error());
    co_return Response::text(200, "agent " + p->agent_id);
  });
  return r;
}

TEST(HttpExtractors, AnswerTheDecodingTexts) {
  TestServer server(extractor_router());
  // One byte over the limit, and all blanks: the 413 shows that the size is judged before the
  // content, which would not parse either.
  const std::string over(kBodyLimit + 1, ' ');
  struct Case {
    // Just the beginning is compared, as several of the texts go on with the details of the
    // particular failure.
    std::string name, request, expected_prefix;
  };
  // An empty type sends no Content-Type line at all, as the install case without a body needs.
  auto post = [&](std::string path, std::string type, std::string body) {
    return request_text("POST", path, server.host(), type.empty() ? "" : "Content-Type: " + type + "\r\n", body);
  };
  // The JSON refusals go by stage: 415 for the wrong type, 400 for text that is not JSON, 422 for
  // JSON without the needed field. In the path case "a%2Fb" is matched as one segment while still
  // encoded and decoded to "a/b" only afterwards; "%ff" decodes to a byte that is not UTF-8 and
  // gives 400.
  const Case cases[] = {
      {"json", post("/json", "application/json", R"({"url":"https://x"})"), "200 url https://x"},
      {"json type", post("/json", "text/plain", R"({"url":"x"})"),
       "415 Expected request with `Content-Type: application/json`"},
      {"json syntax", post("/json", "application/json", "{"), "400 Failed to parse the request body as JSON"},
      {"json shape", post("/json", "application/json", "{}"),
       "422 Failed to deserialize the JSON body into the target type"},
      {"json over 2 MiB", post("/json", "application/json", over), "413 "},
      {"install without a body", post("/install", "", ""), "200 none"},
      {"install with one", post("/install", "application/json", R"({"url":"u"})"), "200 url u"},
      {"form", post("/form", "application/x-www-form-urlencoded", "server_url=https%3A%2F%2Fa&action=prod"),
       "200 form https://a|prod"},
      {"form type", post("/form", "application/json", "server_url=x"),
       "415 Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
      {"form without server_url", post("/form", "application/x-www-form-urlencoded", "action=prod"),
       "422 Failed to deserialize form body"},
      {"form over 2 MiB", post("/form", "application/x-www-form-urlencoded", over), "413 "},
      {"query", request_text("GET", "/query?q=a%20b", server.host()), "200 q a b"},
      {"no query", request_text("GET", "/query", server.host()), "200 q -"},
      {"path", request_text("GET", "/agents/a%2Fb", server.host()), "200 agent a/b"},
      {"path not UTF-8", request_text("GET", "/agents/%ff", server.host()), "400 Invalid URL"},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send(c.request);
    auto res = client.read_response();
    ASSERT_TRUE(res) << c.name;
    EXPECT_TRUE((std::to_string(res->result_int()) + " " + res->body()).starts_with(c.expected_prefix))
        << c.name << ": " << res->result_int() << " " << res->body();
  }
}

}  // namespace
}  // namespace desktop::server
