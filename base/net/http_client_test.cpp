/*
 * Drives the HTTP client against servers on the loopback address and checks what goes out on the
 * wire, how each failure is classified, and what becomes of transfers and connections. A scripted
 * fake server answers in the usual case, raw sockets stand in where the reply must be malformed or
 * endless, and a spawned OpenSSL server takes the TLS case. Simple exchanges run to completion on
 * a private event loop under a hard deadline, while the tests of concurrency, shutdown and
 * connection reuse put their coroutines on a runtime instead. Checks then compare the response or
 * error with the expected one and, where it matters, with what the server recorded.
 */
#include "base/net/http_client.hpp"

#include "base/net/http_status.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/task.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::net::HttpClient;
using base::net::HttpClientOptions;
using base::net::HttpErrorKind;
using base::net::HttpRequest;
using test_support::FakeHttpServer;
using test_support::ScriptedReply;

namespace {

// Generous for a loaded machine, and far below the test runner's limit: no test here can hang.
constexpr auto kTestDeadline = 60s;
// More than any body these tests send.
constexpr std::size_t kAnyBody = std::size_t{64} << 20;

// For exchanges driven by a runtime rather than run(): the client's own deadline ends them.
HttpClientOptions bounded() {
  HttpClientOptions options;
  options.timeout = 30s;
  return options;
}

// Runs one coroutine to its end on an event loop made for this call and gives back its result; an
// exception that leaves the coroutine is rethrown by get(). The loop is gone when the call
// returns, so a client that is used in two calls has to work across two different loops.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run_for(kTestDeadline);
  // A poll rather than a wait: once run_for has returned nobody drives the loop, so get() on an
  // unfinished exchange would block forever.
  if (result.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "the exchange did not end within " << kTestDeadline.count() << " s";
    io.stop();
    std::abort();  // the frames still wait on the loop; nothing sound is left to return
  }
  return result.get();
}

// Holds copies of everything the checks look at, so a result stays usable after the response and
// the event loop it came from are gone.
struct Fetched {
  std::uint16_t status = 0;
  std::string status_text;
  base::net::Headers headers;
  std::string body;
};

// Sends the request and reads the whole body, folding a failure of either step into one error.
// Client and request are taken by value because the coroutine suspends: its frame must own them,
// as a caller's temporaries could be gone by the time it resumes.
asio::awaitable<std::expected<Fetched, base::net::HttpError>> fetch(HttpClient client, HttpRequest request) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  // The head is copied out before the body is read and the body starts empty. If the read then
  // fails, the head is dropped with it and the caller sees just the error.
  Fetched out{response->status(), response->status_text(), response->headers(), {}};
  auto body = co_await response->read_all(kAnyBody);
  if (!body) co_return std::unexpected(body.error());
  out.body = std::move(*body);
  co_return out;
}

// The blocking form for test bodies that are not coroutines. The calling thread itself drives the
// loop until the exchange ends.
std::expected<Fetched, base::net::HttpError> fetch_now(HttpClient client, HttpRequest request) {
  return run(fetch(std::move(client), std::move(request)));
}

// A peer on 127.0.0.1 that answers every request with raw bytes: `head`, then `more` again and again, `gap`
// apart, until the client goes away.
class RawPeer {
 public:
  // Binds with port 0, so the kernel picks a free port and getsockname reads it back into the same
  // address. The thread starts last, when the socket already listens and the port is known; a
  // client may therefore connect as soon as the constructor returns.
  RawPeer(std::string head, std::string more = {}, std::chrono::milliseconds gap = 0ms)
      : head_(std::move(head)), more_(std::move(more)), gap_(gap) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no listening socket";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. The flag goes up first so that a streaming loop in serve() ends, then the
  // shutdown wakes an accept4 that is blocked on the listener, and the join comes last because
  // serve() works on this object's members until it returns.
  ~RawPeer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  // Serves one connection at a time, on the peer's own thread, until accepting fails; the
  // destructor relies on that failure to end the thread.
  void serve() {
    for (;;) {
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      // Collects input until the blank line that ends a request head, since the head may come in
      // several pieces. A request body is not waited for, which suits the GET requests sent here.
      // If the client closes early the loop ends as well, and the reply is still attempted.
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      // The comparison admits 0 on purpose: with an empty head, as in the case of endless interim
      // heads, sending nothing returns 0 and the peer must still go on to `more_`. MSG_NOSIGNAL
      // turns a write to a departed client into an error return; otherwise SIGPIPE would end the
      // whole test process.
      bool open = ::send(c, head_.data(), head_.size(), MSG_NOSIGNAL) >= 0;
      // Ends in two ways: a send fails because the client has closed the connection, or the
      // destructor has raised the flag. An empty `more_` skips the loop, so such a peer sends its
      // head once.
      while (open && !more_.empty() && !stop_) {
        if (gap_ > 0ms) std::this_thread::sleep_for(gap_);
        open = ::send(c, more_.data(), more_.size(), MSG_NOSIGNAL) >= 0;
      }
      if (more_.empty()) std::this_thread::sleep_for(200ms);  // leaves the client to end the exchange
      ::close(c);
    }
  }

  std::string head_, more_;
  std::chrono::milliseconds gap_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Written by the thread that destroys the peer and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// Codes without a phrase of their own still yield a text: the number stays in front and a fixed
// placeholder follows, as in "529 <unknown status code>".
TEST(HttpStatus, ReasonPhrasesAreOurOwn) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
      {529, "529 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {103, "103 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(base::net::status_text(code), text) << code;
}

// Checks both directions of one exchange. The 429 shows that an error status is an ordinary
// response here and not an HttpError, with its headers and body fully readable.
TEST(HttpClient, SendsOnlyTheGivenHeadersInOrderAndReadsTheWholeHead) {
  FakeHttpServer server;
  auto reply = ScriptedReply::json(429, R"({"error":"slow down"})",
                                   {{"Set-Cookie", "a=1; Path=/"}, {"retry-after", "2"}, {"Set-Cookie", "b=2"}});
  server.push(reply);
  HttpRequest request{"POST", server.url("/v1/chat/completions?x=1"),
                      {{"content-type", "application/json"}, {"authorization", "Bearer k"}, {"x-empty", ""}},
                      R"({"a":1})"};
  auto got = fetch_now(HttpClient(), request);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 429);
  EXPECT_EQ(got->status_text, "429 Too Many Requests");
  EXPECT_EQ(got->body, R"({"error":"slow down"})");
  std::vector<std::string> cookies;
  // Compares the name in its exact spelling and collects values in order, so the check fails if
  // the two lines were joined into one, reordered or renamed.
  for (const auto& h : got->headers)
    if (h.name == "Set-Cookie") cookies.push_back(h.value);
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1; Path=/", "b=2"}));

  ASSERT_EQ(server.request_count(), 1u);
  const auto seen = server.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/chat/completions?x=1");
  EXPECT_EQ(seen.body, R"({"a":1})");
  // The complete list, so any header the client added by itself would show. Host comes first, the
  // caller's three keep their order, and the length of the body follows last.
  EXPECT_EQ(seen.header_names(),
            (std::vector<std::string>{"host", "content-type", "authorization", "x-empty", "content-length"}));
  // An absent header would not compare equal to the empty string, so this proves that the line was
  // sent with an empty value and not left out.
  EXPECT_EQ(seen.header("x-empty"), "");
  EXPECT_EQ(seen.header("host"), fmt::format("127.0.0.1:{}", server.port()));
}

TEST(HttpClient, ResponseLookupsAreCaseInsensitive) {
  FakeHttpServer server;
  server.push(ScriptedReply::text(200, "ok", {{"Retry-After", "7"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}}));
  // The closure is a temporary that is called on the spot, and the coroutine reaches its captures
  // through it. That works because the temporary lives until the end of this full expression,
  // which is after run() has returned. Storing the awaitable and running it in a later statement
  // would leave it with a dangling closure.
  auto outcome = run([&]() -> asio::awaitable<std::string> {
    HttpClient client;
    HttpRequest request{"GET", server.url("/")};
    auto response = co_await client.send(request);
    if (!response) co_return response.error().text();
    auto cookies = response->header_values("SET-COOKIE");
    // Yields "7|2|-": the lower-case lookup finds Retry-After, both spellings of the cookie header
    // count, and a missing header gives no value, for which the dash stands in.
    co_return fmt::format("{}|{}|{}", response->header("retry-after").value_or("-"), cookies.size(),
                          response->header("missing").value_or("-"));
  }());
  EXPECT_EQ(outcome, "7|2|-");
}

TEST(HttpClient, HeadArrivesBeforeTheBodyAndTheBodyStreams) {
  // Covers both ways of framing a body, by announced length and by chunks; the caller must see the
  // same pieces either way.
  for (const bool chunked : {false, true}) {
    FakeHttpServer server;
    ScriptedReply reply;
    // Far enough apart that a loaded machine still tells the head from the end of the body.
    reply.parts = {{0ms, "first "}, {1000ms, "second"}};
    reply.chunked = chunked;
    server.push(reply);
    auto outcome = run([&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> events;
      const auto start = std::chrono::steady_clock::now();
      HttpClient client;
      HttpRequest request{"GET", server.url("/slow")};
      auto response = co_await client.send(request);
      if (!response) co_return std::vector<std::string>{response.error().text()};
      const auto head_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      // The second part is due 1000 ms after the first, so a client that held the response back
      // until the body was complete could not get here in under 700 ms.
      events.push_back(head_ms < 700ms ? "head early" : "head late");
      for (;;) {
        auto chunk = co_await response->read_chunk();
        if (!chunk) {
          events.push_back(chunk.error().text());
          break;
        }
        // read_chunk has three outcomes: an error, a piece, or an empty optional for the regular
        // end. The error has to be tested first, because the optional exists only when there is
        // none.
        if (!*chunk) break;
        events.push_back(**chunk);
      }
      co_return events;
    }());
    EXPECT_EQ(outcome, (std::vector<std::string>{"head early", "first ", "second"})) << "chunked " << chunked;
  }
}

TEST(HttpClient, LargeBodiesArriveIntactWhenReadSlowly) {
  FakeHttpServer server;
  // Five MiB with a letter at the start of each 4096-byte block, running from a to z and round
  // again: block 0 starts with 'a', block 27 with 'b'. A block lost, doubled or swapped with its
  // neighbour thus changes the content, which a uniform filling would hide when the length stays
  // right.
  std::string big(5u << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  server.push(ScriptedReply::text(200, big));
  auto body = run([&]() -> asio::awaitable<std::string> {
    HttpClient client;
    HttpRequest request{"GET", server.url("/big")};
    auto response = co_await client.send(request);
    if (!response) co_return response.error().text();
    // Let the transfer run ahead of the reader so that it has to pause.
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    co_await timer.async_wait(asio::use_awaitable);
    auto all = co_await response->read_all(kAnyBody);
    co_return all ? *all : all.error().text();
  }());
  EXPECT_EQ(body.size(), big.size());
  // Compared as a bool, so a mismatch does not print two strings of 5 MiB; the size check before
  // it gives the readable numbers.
  EXPECT_TRUE(body == big);
}

TEST(HttpClient, FollowsRedirectsUnlessTold) {
  FakeHttpServer server;
  // Runs for each request, so the same server can serve the pair of exchanges below. The client
  // that follows makes two requests, /a and then /b, while the other stops after /a.
  server.set_handler([&](const test_support::RecordedRequest& r) {
    if (r.target == "/a") {
      ScriptedReply reply = ScriptedReply::text(302, "moved", {{"Location", "/b"}});
      return reply;
    }
    return ScriptedReply::text(200, "at b");
  });
  auto followed = fetch_now(HttpClient(), {"GET", server.url("/a")});
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "at b");

  // With following switched off a redirect is a plain response: the caller gets the 302 and its
  // body instead of an error.
  HttpClientOptions no_follow;
  no_follow.follow_redirects = false;
  auto kept = fetch_now(HttpClient(no_follow), {"GET", server.url("/a")});
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->body, "moved");
}

TEST(HttpClient, ResolverOverrideSendsTheRealHostToLoopback) {
  FakeHttpServer server;
  server.push(ScriptedReply::text(200, "hi"));
  HttpClientOptions options;
  // The override changes just the address that is connected to. The port is still taken from the
  // URL, and the Host header must show the name from the URL together with that port.
  options.resolve = {{"api.example.test", "127.0.0.1"}};
  auto got = fetch_now(HttpClient(options), {"GET", fmt::format("http://api.example.test:{}/x", server.port())});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->body, "hi");
  EXPECT_EQ(server.requests().at(0).header("host"), fmt::format("api.example.test:{}", server.port()));
}

TEST(HttpClient, FailuresAreClassifiedAndNeverShowTheUrl) {
  FakeHttpServer server;
  // Picks the behaviour by a word found anywhere in the target. Each target also contains the
  // secret below, so the secret must not contain any of these words, or the wrong branch would
  // answer.
  server.set_handler([](const test_support::RecordedRequest& r) {
    if (r.target.find("stall") != std::string::npos) return ScriptedReply::stall();
    if (r.target.find("close") != std::string::npos) return ScriptedReply::close();
    if (r.target.find("loop") != std::string::npos) return ScriptedReply::text(302, "", {{"Location", r.target}});
    if (r.target.find("ftp") != std::string::npos)
      return ScriptedReply::text(302, "", {{"Location", "ftp://127.0.0.1/x"}});
    // Announces 1000 bytes, sends the 7 of "partial" and closes. The head is fine, so send()
    // succeeds and the failure appears while the body is read, which makes it a Body error and not
    // a Receive error.
    ScriptedReply cut = ScriptedReply::text(200, "partial");
    cut.content_length = 1000;
    cut.close_after = true;
    return cut;
  });
  const std::string secret = "/bot123456:SECRET-token";
  const auto refused = fmt::format("http://127.0.0.1:{}{}/x", test_support::refused_port(), secret);
  struct Case {
    const char* name;
    HttpRequest request;
    HttpClientOptions options;
    HttpErrorKind kind;
    bool retryable;
  };
  // The server stalls for good, so the client's own 200 ms are what ends this exchange. The case
  // after it leaves the client at its default of five minutes and sets 150 ms on the request; if
  // the request's value did not win, the deadline in run() would abort the process.
  HttpClientOptions short_timeout;
  short_timeout.timeout = 200ms;
  HttpClientOptions few_redirects;
  // The looping path redirects to itself, so the client runs into this limit after a few hops and
  // reports a Redirect error.
  few_redirects.max_redirects = 2;
  // The value carries a line break followed by what would read as a header line of its own. It has
  // to be refused with a Builder error before anything is sent; the loop at the end of the test
  // looks for the injected name in what the server received.
  HttpRequest bad_header{"GET", server.url(secret + "/ok"), {{"x-a", "v\r\nx-injected: 1"}}};
  // Refused after a header that was fine: nothing of the list built so far is left behind.
  HttpRequest bad_second_header{"GET", server.url(secret + "/ok"), {{"x-ok", "1"}, {"x-a", "v\nx-injected: 1"}}};
  HttpRequest bad_method{"GE T", server.url(secret + "/ok")};
  // The kind tells how far an exchange got. A connection closed before the head is Receive and may
  // be retried, while one closed inside the body is Body and may not. TLS spoken to a plain server
  // fails in the handshake and therefore counts as Connect, the same kind as a refused port.
  const Case cases[] = {
      {"refused", {"GET", refused}, {}, HttpErrorKind::Connect, true},
      {"stalled past the deadline", {"GET", server.url(secret + "/stall")}, short_timeout, HttpErrorKind::Timeout, true},
      {"request deadline over the client's", {"GET", server.url(secret + "/stall"), {}, {}, 150ms}, {},
       HttpErrorKind::Timeout, true},
      {"closed before the head", {"GET", server.url(secret + "/close")}, {}, HttpErrorKind::Receive, true},
      {"body cut short", {"GET", server.url(secret + "/cut")}, {}, HttpErrorKind::Body, false},
      {"redirect loop", {"GET", server.url(secret + "/loop")}, few_redirects, HttpErrorKind::Redirect, false},
      {"redirect to another scheme", {"GET", server.url(secret + "/ftp")}, {}, HttpErrorKind::Redirect, false},
      {"empty URL", {"GET", ""}, {}, HttpErrorKind::Builder, false},
      {"relative URL", {"GET", secret}, {}, HttpErrorKind::Builder, false},
      {"other scheme", {"GET", "ftp://127.0.0.1" + secret}, {}, HttpErrorKind::Builder, false},
      {"header with a line break", bad_header, {}, HttpErrorKind::Builder, false},
      {"second header with a line break", bad_second_header, {}, HttpErrorKind::Builder, false},
      {"method with a blank", bad_method, {}, HttpErrorKind::Builder, false},
      {"TLS to a plain server", {"GET", fmt::format("https://127.0.0.1:{}{}", server.port(), secret)}, {},
       HttpErrorKind::Connect, true},
  };
  for (const auto& c : cases) {
    auto got = fetch_now(HttpClient(c.options), c.request);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << got.error().text();
    EXPECT_EQ(got.error().retryable(), c.retryable) << c.name;
    // Both halves of the secret are searched for separately, so a text that showed just a part of
    // the URL would be noticed too.
    EXPECT_EQ(got.error().text().find("SECRET"), std::string::npos) << c.name << ": " << got.error().text();
    EXPECT_EQ(got.error().text().find("bot123456"), std::string::npos) << c.name;
  }
  for (const auto& r : server.requests()) EXPECT_FALSE(r.header("x-injected")) << r.target;
}

// A client's transfers go on with what its earlier ones leave behind; the system error of a failure is none of
// it: the next failure reads as it would on a client of its own.
// A peer that never ends its header section, trickles it, or sends a status line that is not HTTP/1.x: each
// exchange ends within its deadline (and 100 ms), with a text of its own.
TEST(HttpClient, AHostilePeerCannotHoldTheExchange) {
  struct Case {
    const char* name;
    std::string head;
    std::string more;
    std::chrono::milliseconds gap;
    HttpErrorKind kind;
    std::string text;
  };
  // The texts are compared in full, so these two prefixes are part of what the client promises to
  // its callers; changing the wording there means changing it here.
  const std::string too_large = "receiving the response failed: response header too large";
  const std::string bad_line = "receiving the response failed: invalid HTTP status line: ";
  // The endless cases send without a pause and must run into the limit on the size of the head
  // before the deadline; interim 100 heads count towards it as well. The trickled one sends a byte
  // every 20 ms, about 15 in the 300 ms allowed, so there it is the deadline that strikes. The
  // last case shows how much of a bad status line is quoted: the 9 characters of "HTTP/9.9 " and
  // 71 of the x's, 80 in all.
  const Case cases[] = {
      {"endless folded line", "HTTP/1.1 200 OK\r\nX-A: 1\r\n", std::string(4096, ' ') + "more\r\n", 0ms,
       HttpErrorKind::Receive, too_large},
      {"endless header line", "HTTP/1.1 200 OK\r\nX-A: ", std::string(4096, 'a'), 0ms, HttpErrorKind::Receive,
       too_large},
      {"endless header lines", "HTTP/1.1 200 OK\r\n", "X-B: 1\r\n", 0ms, HttpErrorKind::Receive, too_large},
      {"endless interim heads", "", "HTTP/1.1 100 Continue\r\n\r\n", 0ms, HttpErrorKind::Receive, too_large},
      {"trickled header", "HTTP/1.1 200 OK\r\n", "X", 20ms, HttpErrorKind::Timeout, "request timed out"},
      {"not HTTP", "abc\r\n\r\n", "", 0ms, HttpErrorKind::Receive, bad_line + "abc"},
      {"status code of five digits", "HTTP/1.1 70000 X\r\n\r\n", "", 0ms, HttpErrorKind::Receive,
       bad_line + "HTTP/1.1 70000 X"},
      {"unknown version", "HTTP/9.9 200 OK\r\n\r\n", "", 0ms, HttpErrorKind::Receive, bad_line + "HTTP/9.9 200 OK"},
      {"long status line", "HTTP/9.9 " + std::string(200, 'x') + "\r\n\r\n", "", 0ms, HttpErrorKind::Receive,
       bad_line + "HTTP/9.9 " + std::string(71, 'x')},
  };
  HttpClientOptions options;
  options.timeout = 300ms;
  for (const auto& c : cases) {
    // A new peer for each case. It outlives the exchange, and its destructor joins the serving
    // thread before the next case starts, so nothing is carried over.
    RawPeer peer(c.head, c.more, c.gap);
    const auto started = std::chrono::steady_clock::now();
    auto got = fetch_now(HttpClient(options), {"GET", peer.url()});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_EQ(got.error().text(), c.text) << c.name;
    EXPECT_LT(took, options.timeout + 100ms) << c.name;
  }
}

TEST(HttpClient, AFailureLeavesNothingInTheNextOnesError) {
  FakeHttpServer server;
  server.set_handler([](const test_support::RecordedRequest&) { return ScriptedReply::close(); });
  const HttpRequest closing{"GET", server.url("/close")};
  // The reference: the text of this failure on a client that has done nothing else. The same
  // failure is repeated below on a client that has just been refused a connection, and the two
  // texts must be equal; a leftover of the refusal would make them differ.
  const auto alone = fetch_now(HttpClient(), closing);
  ASSERT_FALSE(alone);
  HttpClient client;
  const auto refused = fetch_now(client, {"GET", fmt::format("http://127.0.0.1:{}/x", test_support::refused_port())});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect);
  const auto after = fetch_now(client, closing);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), alone.error().text());
}

TEST(HttpClient, CancellingASendAbandonsItAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  FakeHttpServer server;
  // By path, not in order: the cancelled request may never have reached the server.
  server.set_handler([](const test_support::RecordedRequest& r) {
    // The stalled path never answers, so the exchange can end early only if the cancellation takes
    // effect.
    return r.target == "/stall" ? ScriptedReply::stall() : ScriptedReply::text(200, "after");
  });
  HttpClient client;
  const auto start = std::chrono::steady_clock::now();
  auto outcome = run([&]() -> asio::awaitable<std::string> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    HttpRequest request{"GET", server.url("/stall")};
    // The operator completes with whichever side finishes first, cancels the other and waits for
    // it to wind down; index 1 is the timer. A send that ignored cancellation would hold up this
    // line well past the 2 s checked below, even though the timer had fired.
    auto winner = co_await (client.send(request) || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1 ? "cancelled" : "answered";
  }());
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The client is still usable afterwards.
  auto after = fetch_now(client, {"GET", server.url("/next")});
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->body, "after");
}

TEST(HttpClient, CancellingABodyReadAbandonsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  FakeHttpServer server;
  ScriptedReply reply;
  // The second part is due after 5 s and the whole exchange must be over in 2, so the test cannot
  // pass by waiting for the body to end.
  reply.parts = {{0ms, "start"}, {5s, "never read"}};
  server.push(reply);
  const auto start = std::chrono::steady_clock::now();
  auto outcome = run([&]() -> asio::awaitable<std::string> {
    HttpClient client;
    HttpRequest request{"GET", server.url("/drip")};
    auto response = co_await client.send(request);
    if (!response) co_return response.error().text();
    auto first = co_await response->read_chunk();
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto winner = co_await (response->read_all(kAnyBody) || timer.async_wait(asio::use_awaitable));
    if (winner.index() == 0) co_return "read everything";
    // A response whose read was cancelled stays usable as an object but yields nothing more.
    // Asking again must give the cancellation as an error, neither data nor the regular end of the
    // body, hence "start|request cancelled".
    auto later = co_await response->read_chunk();
    co_return fmt::format("{}|{}", first && *first ? **first : "?", later ? "data" : later.error().text());
  }());
  EXPECT_EQ(outcome, "start|request cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HttpClient, ManyRequestsAtOnceOnAThreadPool) {
  FakeHttpServer server;
  // Each request has its own path and gets it back as the body, so an answer delivered to the
  // wrong task shows up as a wrong text.
  server.set_handler([](const test_support::RecordedRequest& r) { return ScriptedReply::text(200, r.target); });
  auto runtime = base::rt::Runtime::multi_thread(4);
  HttpClient client(bounded());
  constexpr int kRequests = 24;
  auto bodies = runtime.block_on([&]() -> base::rt::Task<std::vector<std::string>> {
    std::vector<base::rt::JoinHandle<std::string>> tasks;
    for (int i = 0; i < kRequests; ++i) {
      // The index is captured by value because the loop moves on while the task runs. Client and
      // server are captured by reference, which holds since block_on does not return before all
      // the tasks have been joined.
      tasks.push_back(base::rt::spawn([&client, &server, i]() -> base::rt::Task<std::string> {
        HttpRequest request{"GET", server.url(fmt::format("/r{}", i))};
        auto got = co_await fetch(client, request);
        co_return got ? got->body : got.error().text();
      }));
    }
    std::vector<std::string> out;
    for (auto& t : tasks) {
      // Joined in the order of spawning, so position i of the result belongs to request i,
      // whichever finished first. A task that failed contributes its error text and then fails the
      // comparison below.
      auto body = co_await t.join();
      out.push_back(body ? *body : body.error().message());
    }
    co_return out;
  });
  ASSERT_TRUE(bodies);
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ((*bodies)[i], fmt::format("/r{}", i));
}

TEST(HttpClient, UrlsAreReadAsBrowsersReadThem) {
  FakeHttpServer server;
  server.set_handler([](const test_support::RecordedRequest&) { return ScriptedReply::text(200, ""); });
  // In the second case "/a/.." cancels out and "/." disappears, the blank in the query becomes
  // %20, and the fragment is not sent at all: "/a/../b/./c?q=1 2#frag" goes out as "/b/c?q=1%202".
  // A double slash is not a dot segment and has to survive.
  const std::pair<std::string, std::string> cases[] = {
      {"/edge/agents/a b/runtime-config", "/edge/agents/a%20b/runtime-config"},
      {"/a/../b/./c?q=1 2#frag", "/b/c?q=1%202"},
      {"/x//y", "/x//y"},
  };
  for (const auto& [path, target] : cases) {
    auto got = fetch_now(HttpClient(), {"GET", server.url(path)});
    ASSERT_TRUE(got) << path << ": " << got.error().text();
    EXPECT_EQ(server.requests().back().target, target) << path;
  }
}

// A TLS server whose certificate no system authority signed must be refused.
TEST(HttpClient, CertificatesAreVerified) {
  test_support::TempDir dir;
  const auto key = (dir / "key.pem").string();
  const auto cert = (dir / "cert.pem").string();
  // A self-signed certificate for the very name that is requested below. The name matches and the
  // dates are valid, so the missing trust in its issuer is what must make the handshake fail.
  auto made = test_support::run_peer({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                      "/CN=localhost", "-days", "1", "-keyout", key, "-out", cert});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : "openssl did not start");

  const auto port = test_support::refused_port();
  const auto accept = fmt::format("127.0.0.1:{}", port);
  // The pointers refer to the strings above, which have to stay alive until the process has been
  // spawned. With -www the server would answer a client that skipped verification, and the test
  // would then see a success and fail.
  const char* argv[] = {"openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert", cert.c_str(),
                        "-key",    key.c_str(), "-www",  nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "openssl", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  // Ends and reaps the server when the scope is left. A failing ASSERT returns from the test
  // early, so code at the end of the body would not be reached in that case.
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stop{pid};

  HttpClientOptions options;
  options.resolve = {{"localhost", "127.0.0.1"}};
  options.timeout = 5s;
  // The server takes a moment to listen; until then the connection is refused.
  std::expected<Fetched, base::net::HttpError> got = std::unexpected(base::net::HttpError{});
  // Up to 50 attempts with 50 ms between them, about 2.5 s of waiting. Just a refused connection
  // is tried again; a success or any other error ends the loop, and the checks below judge that
  // result.
  for (int i = 0; i < 50; ++i) {
    got = fetch_now(HttpClient(options), {"GET", fmt::format("https://localhost:{}/", port)});
    if (got || got.error().detail.find("refused") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(got);
  // Kind alone would not prove much, as a refused connection is also a Connect error. The search
  // for "certificate" is what ties the failure to verification.
  EXPECT_EQ(got.error().kind, HttpErrorKind::Connect) << got.error().text();
  EXPECT_NE(got.error().text().find("certificate"), std::string::npos) << got.error().text();
}

// Credentials given for one origin never follow a redirect to another: not Authorization and Cookie, and not
// the headers that a request names as its credentials.
TEST(HttpClient, RedirectsToAnotherOriginDropCredentials) {
  FakeHttpServer server;
  FakeHttpServer other;
  other.set_handler([](const test_support::RecordedRequest&) { return ScriptedReply::text(200, "elsewhere"); });
  // Three kinds of hop. A relative location stays at the origin, "/away" reaches the same server
  // and port under another host name, and "/port" keeps the host but goes to the other server's
  // port. An origin is scheme, host and port as written, so the second hop counts as foreign
  // although it ends at the same address.
  server.set_handler([&](const test_support::RecordedRequest& r) {
    if (r.target == "/same") return ScriptedReply::text(302, "", {{"Location", "/landed"}});
    if (r.target == "/away")
      return ScriptedReply::text(302, "", {{"Location", fmt::format("http://localhost:{}/landed", server.port())}});
    if (r.target == "/port") return ScriptedReply::text(307, "", {{"Location", other.url("/landed")}});
    return ScriptedReply::text(200, "here");
  });
  HttpClientOptions options;
  options.resolve = {{"localhost", "127.0.0.1"}};
  struct Case {
    const char* path;
    const FakeHttpServer* lands_on;
    bool kept;
  };
  const Case cases[] = {{"/same", &server, true}, {"/away", &server, false}, {"/port", &other, false}};
  for (const auto& c : cases) {
    HttpRequest request{"GET", server.url(c.path),
                        {{"authorization", "Bearer secret"},
                         {"cookie", "session=s"},
                         {"x-api-key", "sk-secret"},
                         {"X-Velmor-Node-Secret", "node-secret"},
                         {"x-trace", "t1"}}};
    // The spelling differs from that in the header list on purpose: the names have to match in any
    // case. Authorization and Cookie are not listed, because they count as credentials without
    // being named.
    request.credential_headers = {"X-API-Key", "x-velmor-node-secret"};
    auto got = fetch_now(HttpClient(options), request);
    ASSERT_TRUE(got) << c.path << ": " << got.error().text();
    const auto landed = c.lands_on->requests().back();
    EXPECT_EQ(landed.target, "/landed") << c.path;
    // Expects the four credential headers to be all present or all absent, depending on the hop.
    // The trace header, which is none of them, must arrive in every case.
    for (const char* name : {"authorization", "cookie", "x-api-key", "x-velmor-node-secret"})
      EXPECT_EQ(landed.header(name).has_value(), c.kept) << c.path << " " << name;
    EXPECT_EQ(landed.header("x-trace"), "t1") << c.path;
  }
}

TEST(HttpClient, WhereARedirectLeads) {
  // Tests the decision alone, without a server: one request and one redirect go in, and the next
  // request or the reason for refusing comes out.
  struct Case {
    const char* name;
    std::string method;
    std::string from;
    std::uint16_t status;
    std::string location;
    bool credentials;
    // Expected: the next request's method, address and header names, or the error's detail.
    std::string method_after;
    std::string url_after;
    std::vector<std::string> headers_after;
    std::string error;
  };
  const std::vector<std::string> all = {"x-api-key", "authorization", "content-type", "x-trace"};
  const std::vector<std::string> plain = {"content-type", "x-trace"};
  const std::string downgrade = "a request that carries credentials is not sent on from https to http";
  // An origin changes with the scheme too, so the step from http to https drops the credentials
  // but is allowed, while the step back is refused as long as there are any. Writing out :443
  // changes nothing for https: the origin is the same and the port vanishes from the new URL.
  // Where a POST turns into a GET, content-type goes along with the body it described.
  const Case cases[] = {
      {"relative, same origin", "POST", "https://a.test/v1/x", 307, "/v2/x?q=1", true, "POST", "https://a.test/v2/x?q=1",
       all, ""},
      {"another host", "POST", "https://a.test/x", 308, "https://b.test/x", true, "POST", "https://b.test/x", plain,
       ""},
      {"another port", "POST", "https://a.test/x", 307, "https://a.test:8443/x", true, "POST",
       "https://a.test:8443/x", plain, ""},
      {"the default port written out", "POST", "https://a.test/x", 307, "https://a.test:443/y", true, "POST",
       "https://a.test/y", all, ""},
      {"http to https", "POST", "http://a.test/x", 307, "https://a.test/x", true, "POST", "https://a.test/x", plain,
       ""},
      {"https to http with credentials", "POST", "https://a.test/x", 307, "http://a.test/x", true, "", "", {},
       downgrade},
      {"https to http without", "POST", "https://a.test/x", 307, "http://a.test/x", false, "POST", "http://a.test/x",
       plain, ""},
      {"another scheme", "GET", "https://a.test/x", 302, "ftp://a.test/x", false, "", "", {},
       "the new location's scheme is not http or https"},
      {"not a URL", "GET", "https://a.test/x", 302, "http://[::1", false, "", "", {},
       "the new location is not a valid URL"},
      {"303 makes a GET", "POST", "https://a.test/x", 303, "/done", true, "GET", "https://a.test/done",
       {"x-api-key", "authorization", "x-trace"}, ""},
      {"302 after a POST makes a GET", "POST", "https://a.test/x", 302, "/done", false, "GET", "https://a.test/done",
       {"x-trace"}, ""},
      {"302 keeps a PUT", "PUT", "https://a.test/x", 302, "/done", false, "PUT", "https://a.test/done", plain, ""},
      {"303 keeps a HEAD", "HEAD", "https://a.test/x", 303, "/done", false, "HEAD", "https://a.test/done", plain, ""},
  };
  for (const auto& c : cases) {
    HttpRequest request{c.method, c.from, {{"content-type", "application/json"}, {"x-trace", "t"}}, "{}"};
    if (c.credentials) {
      // Put in front, so the expected order starts with the two credential headers. The same
      // request without them shows that it is their presence, not the change of scheme as such,
      // that blocks a step from https to http.
      request.headers.insert(request.headers.begin(), {{"x-api-key", "k"}, {"authorization", "Bearer k"}});
      request.credential_headers = {"x-api-key"};
    }
    auto next = base::net::redirected_request(request, c.status, c.location);
    if (!c.error.empty()) {
      ASSERT_FALSE(next) << c.name;
      EXPECT_EQ(next.error().kind, HttpErrorKind::Redirect) << c.name;
      EXPECT_EQ(next.error().detail, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(next) << c.name << ": " << next.error().text();
    EXPECT_EQ(next->method, c.method_after) << c.name;
    EXPECT_EQ(next->url, c.url_after) << c.name;
    std::vector<std::string> names;
    for (const auto& h : next->headers) names.push_back(h.name);
    EXPECT_EQ(names, c.headers_after) << c.name;
    // In the cases that succeed a GET arises from a POST and must have lost its body; a method
    // that was kept, PUT and HEAD included, keeps the body too.
    EXPECT_EQ(next->body, c.method_after == "GET" ? "" : "{}") << c.name;
  }
}

// Every whole-body read names its cap: a longer body, announced or not, fails with its own error and is not
// read on.
TEST(HttpClient, WholeBodyReadsStopAtTheirCap) {
  FakeHttpServer server;
  const std::string kib(1024, 'x');
  // The bodies are 1025 bytes, one more than the cap, except on "/exact", whose 1024 bytes must
  // still be accepted. They differ in when the excess can be known: from the announced length, in
  // the middle of a chunked stream, or from data that is mostly there already.
  server.set_handler([&](const test_support::RecordedRequest& r) {
    ScriptedReply reply;
    if (r.target == "/announced") {
      reply = ScriptedReply::text(500, kib + "y");
    } else if (r.target == "/chunked") {
      reply.chunked = true;
      // The single "y" already crosses the cap. The 4 MiB after it are what a reader that failed
      // to stop would go on to fetch.
      reply.parts = {{0ms, kib}, {0ms, "y"}, {0ms, std::string(4u << 20, 'z')}};
    } else if (r.target == "/whole") {
      reply.chunked = true;  // no length announced, and the whole body is usually in with the head
      reply.body = kib + "y";
    } else {
      reply = ScriptedReply::text(200, kib);
    }
    return reply;
  });
  HttpClient client;
  struct Case {
    const char* path;
    std::string outcome;
  };
  const Case cases[] = {
      {"/announced", "response body too large (over 1 KiB)"},
      {"/chunked", "response body too large (over 1 KiB)"},
      {"/whole", "response body too large (over 1 KiB)"},
      {"/exact", kib},
  };
  for (const auto& c : cases) {
    auto outcome = run([&]() -> asio::awaitable<std::string> {
      HttpRequest request{"GET", server.url(c.path)};
      auto response = co_await client.send(request);
      if (!response) co_return response.error().text();
      auto body = co_await response->read_all(1024);
      if (body) co_return *body;
      EXPECT_EQ(body.error().kind, HttpErrorKind::TooLarge);
      EXPECT_FALSE(body.error().retryable());
      // Exceeding the cap ends the response for good. The next read has to be an error; if it
      // returned a piece, a caller could mistake the rest of an oversized body for a whole one.
      auto after = co_await response->read_chunk();
      EXPECT_FALSE(after) << "the transfer was abandoned";
      co_return body.error().text();
    }());
    EXPECT_EQ(outcome, c.outcome) << c.path;
  }
}

TEST(HttpClient, BodiesInErrorTextsAreCut) {
  const std::string marker = " \xE2\x80\xA6[truncated]";
  const std::string limit(base::net::kErrorTextBodyLimit, 'a');
  struct Case {
    const char* name;
    std::string body;
    std::string excerpt;
  };
  // The marker comes on top of the limit, so a cut text may be longer than 8192 bytes. In the last
  // case 8191 letters are followed by a character of two bytes, 8193 in all: a cut at 8192 would
  // split that character, so it moves back to 8191 and the character is dropped whole.
  const Case cases[] = {
      {"short", R"({"error":"bad key"})", R"({"error":"bad key"})"},
      {"at the limit", limit, limit},
      {"long", std::string(20u << 20, 'a'), limit + marker},
      {"a character across the limit", std::string(base::net::kErrorTextBodyLimit - 1, 'a') + "\xC3\xA9",
       std::string(base::net::kErrorTextBodyLimit - 1, 'a') + marker},
  };
  for (const auto& c : cases) EXPECT_EQ(base::net::body_excerpt(c.body), c.excerpt) << c.name;
}

// A runtime shut down with requests in flight (one waiting for its head, one in its body) ends cleanly.
TEST(HttpClient, ShuttingDownWithTransfersInFlight) {
  FakeHttpServer server;
  ScriptedReply drip;
  drip.parts = {{0ms, "a"}, {10s, "b"}};
  server.set_handler([&](const test_support::RecordedRequest& r) {
    return r.target == "/stall" ? ScriptedReply::stall() : drip;
  });
  // Declared outside the block so that it outlives the runtime: the runtime is torn down at the
  // closing brace while the client and the server are still there.
  HttpClient client;
  {
    auto runtime = base::rt::Runtime::multi_thread(2);
    auto stalled = runtime.spawn([&]() -> base::rt::Task<void> {
      HttpRequest request{"GET", server.url("/stall")};
      auto response = co_await client.send(request);
      // Reached only if the stalled send returns, so a shutdown that resumed the task with an
      // error would be reported here, as an answer would.
      ADD_FAILURE() << "the stalled request answered";
    });
    auto started = runtime.block_on([&]() -> base::rt::Task<std::string> {
      HttpRequest request{"GET", server.url("/drip")};
      auto response = co_await client.send(request);
      if (!response) co_return response.error().text();
      auto first = co_await response->read_chunk();
      // Keep the response alive in a task that never finishes reading.
      base::rt::spawn([r = std::move(*response)]() mutable -> base::rt::Task<void> {
        // Waits for the part that is due 10 s later, so the read is still pending when the runtime
        // goes. The response moved into this task, and its transfer is destroyed together with it.
        auto rest = co_await r.read_all(kAnyBody);
        ADD_FAILURE() << "the body finished";
      });
      co_return first && *first ? **first : "?";
    });
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, "a");
    // Makes sure that the stalled request has reached the server before the shutdown begins.
    // Without this wait the runtime might go before that request was ever in flight, and one of
    // the two situations would go untested.
    EXPECT_TRUE(server.wait_for_requests(2));
  }
  EXPECT_EQ(server.request_count(), 2u);
}

// A runtime shut down while its tasks start requests back to back: a request whose start is still queued on
// the engine leaves neither its task nor its transfer behind (LeakSanitizer reports either at exit).
TEST(HttpClient, ShuttingDownWhileRequestsStart) {
  FakeHttpServer server;
  server.set_handler([](const test_support::RecordedRequest&) { return ScriptedReply::text(200, "x"); });
  HttpClient client(bounded());
  // Each round builds a runtime, keeps 16 tasks busy on 4 threads for about 20 ms and destroys it
  // in full swing. The moment of the shutdown is left to chance, so many rounds are needed to hit
  // a request that is just starting; the client is shared by all of them.
  for (int round = 0; round < 20; ++round) {
    auto runtime = base::rt::Runtime::multi_thread(4);
    for (int i = 0; i < 16; ++i) {
      (void)runtime.spawn([&client, &server]() -> base::rt::Task<void> {
        // No exit of its own: the tasks end only by the runtime's shutdown. A failed request is
        // simply started again.
        for (;;) {
          HttpRequest request{"GET", server.url("/a")};
          auto response = co_await client.send(request);
          if (!response) continue;
          auto body = co_await response->read_all(kAnyBody);
        }
      });
    }
    std::this_thread::sleep_for(20ms);
  }
  // A guard against an empty test: had no request got through in any round, the shutdowns would
  // have proved nothing.
  EXPECT_GT(server.request_count(), 0u);
}

// Copies of a client reuse its connections; another client opens its own.
TEST(HttpClient, EachClientHasItsOwnConnections) {
  FakeHttpServer server;
  server.set_handler([](const test_support::RecordedRequest&) { return ScriptedReply::text(200, "x"); });
  auto runtime = base::rt::Runtime::current_thread();
  HttpClient first(bounded());
  HttpClient copy = first;
  auto counts = runtime.block_on([&]() -> base::rt::Task<std::vector<std::size_t>> {
    std::vector<std::size_t> out;
    // The client and its copy each make a request, and the server's count must stay at 1. The
    // three clients made below then add one each, which gives 1, 1, 2, 3, 4. The count covers
    // connections opened so far, not those open now, so it does not fall when a client is
    // destroyed.
    for (const HttpClient* c : {&first, &copy}) {
      HttpRequest request{"GET", server.url("/a")};
      auto got = co_await fetch(*c, request);
      EXPECT_TRUE(got);
      out.push_back(server.connection_count());
    }
    for (int i = 0; i < 3; ++i) {
      HttpClient fresh(bounded());
      HttpRequest request{"GET", server.url("/b")};
      auto got = co_await fetch(fresh, request);
      EXPECT_TRUE(got);
      out.push_back(server.connection_count());
    }
    co_return out;
  });
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::vector<std::size_t>{1, 1, 2, 3, 4}));
}

// Requests that follow one another on a few workers reuse the connections those workers opened: never more
// connections than requests in flight, however the transfers interleave.
TEST(HttpClient, ConnectionsNeverOutnumberTheRequestsInFlight) {
  for (const int in_flight : {1, 8, 32}) {
    FakeHttpServer server;
    server.set_handler([](const test_support::RecordedRequest&) { return ScriptedReply::text(200, "ok"); });
    auto runtime = base::rt::Runtime::current_thread();
    HttpClient client(bounded());
    constexpr int kPerWorker = 25;
    auto failures = runtime.block_on([&]() -> base::rt::Task<int> {
      std::vector<base::rt::JoinHandle<int>> workers;
      // Each worker waits for its answer before it sends again, so the number of workers bounds
      // the requests in flight. With 32 workers that makes 800 requests over at most 32
      // connections.
      for (int w = 0; w < in_flight; ++w) {
        workers.push_back(base::rt::spawn([&client, &server]() -> base::rt::Task<int> {
          int failed = 0;
          for (int i = 0; i < kPerWorker; ++i) {
            HttpRequest request{"GET", server.url("/")};
            auto got = co_await fetch(client, request);
            // Adds one for a failed exchange or a wrong body; the body is looked at only when
            // there is a result.
            failed += !got || got->body != "ok";
          }
          co_return failed;
        }));
      }
      int failed = 0;
      for (auto& w : workers) {
        auto n = co_await w.join();
        // A worker that did not end normally has no count to report, so all of its requests are
        // taken as failed.
        failed += n ? *n : kPerWorker;
      }
      co_return failed;
    });
    ASSERT_TRUE(failures);
    EXPECT_EQ(*failures, 0) << in_flight;
    EXPECT_EQ(server.request_count(), static_cast<std::size_t>(in_flight * kPerWorker));
    // An upper bound, not an equality: a connection that becomes free early may serve several
    // workers, so fewer connections are fine too.
    EXPECT_LE(server.connection_count(), static_cast<std::size_t>(in_flight)) << in_flight << " in flight";
  }
}

// A client that keeps no connection open still serves many requests, each on a connection it opens and closes.
TEST(HttpClient, WithoutReuseEveryRequestHasAConnectionOfItsOwn) {
  FakeHttpServer server;
  server.set_handler([](const test_support::RecordedRequest&) { return ScriptedReply::text(200, "x"); });
  auto runtime = base::rt::Runtime::current_thread();
  auto options = bounded();
  options.reuse_connections = false;
  HttpClient client(options);
  auto counts = runtime.block_on([&]() -> base::rt::Task<std::vector<std::size_t>> {
    std::vector<std::size_t> out;
    for (int i = 0; i < 3; ++i) {
      HttpRequest request{"GET", server.url("/a")};
      auto got = co_await fetch(client, request);
      EXPECT_TRUE(got && got->body == "x");
      out.push_back(server.connection_count());
    }
    co_return out;
  });
  ASSERT_TRUE(counts);
  // The counterpart of the shared pool: three requests in a row on one client raise the count each
  // time, though the requests never overlap and the first connection would have been free.
  EXPECT_EQ(*counts, (std::vector<std::size_t>{1, 2, 3}));
}

// What a reader may take as the whole body without waiting: never a body still on its way or cut short.
TEST(HttpClient, ABodyHasArrivedOnlyWhenItIsWhole) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool read_first;  // read the body (and its fault) before asking
    bool arrived;
  };
  // The head comes with the first part, and the second is due a second later, so a question asked
  // right after send() falls while the body is still incomplete.
  ScriptedReply slow;
  slow.parts = {{0ms, "first "}, {1000ms, "second"}};
  ScriptedReply cut = ScriptedReply::text(200, "half");
  // Four bytes of an announced hundred, then the connection closes. After the read nothing more
  // will come, yet the answer must stay false: a transfer that is over is not the same as a body
  // that is whole.
  cut.content_length = 100;
  cut.close_after = true;
  const Case cases[] = {
      {"read whole", ScriptedReply::text(200, "all of it"), true, true},
      {"still coming", slow, false, false},
      {"cut short", cut, true, false},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.push(c.reply);
    const bool arrived = run([&]() -> asio::awaitable<bool> {
      HttpClient client;
      HttpRequest request{"GET", server.url("/")};
      auto response = co_await client.send(request);
      if (!response) {
        ADD_FAILURE() << c.name << ": " << response.error().text();
        // Returns the opposite of what is expected, so the comparison after run() fails as well
        // and cannot pass by accident for a case that expects false.
        co_return !c.arrived;
      }
      // The result is dropped on purpose. For the body cut short it is an error, and the point is
      // what body_arrived() says after that.
      if (c.read_first) (void)co_await response->read_all(kAnyBody);
      co_return response->body_arrived();
    }());
    EXPECT_EQ(arrived, c.arrived) << c.name;
  }
}
