// The proxy as the browser meets it, through the assembled router, with a scripted platform on loopback.
#include "desktop/server/proxy/reverse_proxy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.hpp"
#include "base/text/ascii.hpp"
#include "desktop/server/proxy/frame_boot.hpp"
#include "desktop/server/proxy/test_state.hpp"
#include "desktop/server/proxy/tokens.hpp"
#include "desktop/server/routes.hpp"
#include "desktop/server/test_server.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/other_user.hpp"

namespace desktop::server::proxy {
namespace {

using server::testing::RawClient;
using server::testing::request_text;
using test_support::FakeHttpServer;
using test_support::ScriptedReply;
using namespace std::chrono_literals;

// Runs the proxy behind the real router on a loopback port, sends it raw HTTP as a browser would,
// and compares two sides: the answer that comes back and the request a scripted platform recorded.
// The Proxied fixture ties these together: its state object is filled in first, the router is made
// from it, and sessions, cookies and frame tokens left in it are inspected after an exchange.
// Scripts, handlers and stored sessions must be in place before the request that needs them. The
// last three tests call the URL mapping and path rules directly, without a server.
const std::string kBoot = "0123456789abcdef0123456789abcdef";
// The agent that frame tokens are minted for. kOther is equally well formed, so a path refused for
// it is refused because the id differs, not because it fails to parse.
const auto kAgent = *base::text::Uuid::parse("6f1c2b7e-3d4a-4e5f-9a8b-1c2d3e4f5a6b");
const auto kOther = *base::text::Uuid::parse("11111111-2222-4333-8444-555555555555");

// Tests fill this with designated initializers, which C++20 requires in declaration order; moving
// a member breaks those that name two of them.
struct Setup {
  bool platform_routes = false;  // the fake platform's own routes; otherwise every request is answered "ok"
  std::chrono::milliseconds deadline = kUpstreamTimeout;
  std::optional<std::string> api_base;  // otherwise the fake platform's
};

// One platform, one state and one proxy server per object. Members are built in declaration order
// and destroyed in reverse: the server's router is made from the state and the platform's address,
// so both must exist before it and outlast it.
class Proxied {
 public:
  // The server calls the lambda with the port it got, because the state can only be completed once
  // the port is known. Address and deadline are written before the router is made from the state.
  explicit Proxied(Setup setup = {})
      : server_([this, setup](std::uint16_t port) {
          t_.state.api_base = setup.api_base.value_or(upstream.url() + "/");
          t_.state.upstream_deadline = setup.deadline;
          return local_router(t_.serving(port, kBoot), {});
        }) {
    // With the platform's own routes its handler must stay. Otherwise a blanket 200 "ok" replaces
    // it, so a status other than 200 can only come from the proxy or from a handler the test sets
    // later.
    if (setup.platform_routes) return;
    upstream.set_handler([](const test_support::RecordedRequest&) { return ScriptedReply::text(200, "ok"); });
  }

  testing::TestState& t() { return t_; }
  std::uint16_t port() const { return server_.port(); }
  // Requests with this Host are treated as the shell's, and those with a host from frame() as a
  // generated frame's. Both go to the same port.
  std::string shell_host() const { return server_.host(); }

  // A frame of `surface` for the agent, its token and its host with the port.
  std::pair<std::string, std::string> frame(std::string scope, PreviewKind surface = PreviewKind::system_agent,
                                            std::optional<std::string> slug = std::nullopt) {
    // Minting adds the token to the state's own table, so a call also matters for its side effect:
    // the sign-out tests drop the result and later expect a count of 0.
    FrameTarget target;
    target.scope = std::move(scope);
    // The target's host has no port, while a browser's Host header has one, so the port is added
    // only to the returned host. The agent id is written in its simple form, without hyphens.
    target.host = "system-agent." + kAgent.to_simple() + ".none.localhost";
    target.slug = std::move(slug);
    target.agent_id = kAgent;
    target.surface = surface;
    const auto token = mint_frame_token(*t_.state.frame_tokens, target, std::chrono::steady_clock::now());
    return {token, target.host + ":" + std::to_string(port())};
  }

  // One exchange on a connection of its own.
  boost::beast::http::response<boost::beast::http::string_body> ask(std::string_view method, std::string_view target,
                                                                    std::string_view host, std::string extra = "",
                                                                    std::string_view body = "") {
    // A new connection for each call means that nothing left over from one exchange, such as a cut
    // answer, can disturb the next.
    RawClient c(port());
    c.send(request_text(method, target, host, extra, body));
    // The answer to a HEAD has no body whatever its headers say, so the reader has to be told not
    // to wait for one.
    auto r = c.read_response(method == "HEAD");
    // EXPECT and not ASSERT: gtest's ASSERT macros return void and do not compile in a function
    // that returns a value. A failed read is recorded and an empty response handed back.
    EXPECT_TRUE(r) << method << " " << target;
    return r ? std::move(*r) : boost::beast::http::response<boost::beast::http::string_body>{};
  }
  // The boot cookie goes out as a Cookie line of its own ahead of `extra`. A Cookie line in
  // `extra` is therefore a second one; tests that need all cookies on one line call ask() instead.
  auto shell(std::string_view method, std::string_view target, std::string extra = "", std::string_view body = "") {
    return ask(method, target, shell_host(), "Cookie: edge=" + kBoot + "\r\n" + extra, body);
  }

  test_support::FakePlatform platform;
  // A reference into `platform`, which must therefore be declared above it.
  FakeHttpServer& upstream = platform.server();

 private:
  testing::TestState t_;
  // Declared last so that it stops first: no request can still be running when the state and the
  // platform go away.
  server::testing::TestServer server_;
};

TEST(ReverseProxy, WhoMayReachThePlatform) {
  Proxied p;
  const auto [token, frame_host] = p.frame("/apps/demo");
  const auto shell_cookie = "Cookie: edge=" + kBoot + "\r\n";
  // A Referer as the frame's own page would send it, with the token in its query. The cases below
  // use it to show which source of the token wins.
  const auto referer = "Referer: http://" + frame_host + "/apps/demo/?__velmor_frame_token=" + token + "\r\n";
  struct Case {
    std::string name, method, target, host, extra;
    unsigned status;
    std::string body;  // of a refusal; "" for a proxied answer
  };
  // Three rules meet here. A token counts only on the host it was minted for, so the same token on
  // the published-agent host is as good as none. A token header that is present but empty still
  // decides, and the valid Referer beside it is not consulted. A scope ends at a path segment:
  // "/apps/demo" covers "/apps/demo/a" but not "/apps/demox". The boot cookie opens neither
  // generated content on the shell's host nor anything on a frame host.
  const std::vector<Case> cases = {
      {"callback without boot cookie", "GET", "/auth/google/callback?code=1", p.shell_host(), "", 200, ""},
      {"skill callback", "GET", "/api/agents/a/skills/b/oauth/callback", p.shell_host(), "", 200, ""},
      {"empty skill segment", "GET", "/api/agents/a/skills//oauth/callback", p.shell_host(), "", 403,
       "missing Desktop proxy authorization"},
      {"API without boot cookie", "GET", "/api/auth/me", p.shell_host(), "", 403,
       "missing Desktop proxy authorization"},
      {"shell with boot cookie", "GET", "/api/auth/me", p.shell_host(), shell_cookie, 200, ""},
      {"shell on apps", "GET", "/apps/demo/", p.shell_host(), shell_cookie, 403,
       "generated content requires the dedicated frame origin"},
      {"shell on published chat", "GET", "/published-chat/s/x", p.shell_host(), shell_cookie, 403,
       "generated content requires the dedicated frame origin"},
      {"frame host without token", "GET", "/apps/demo/", frame_host, shell_cookie, 403,
       "missing Desktop proxy authorization"},
      {"frame in its scope", "GET", "/apps/demo/index.html?__velmor_frame_token=" + token, frame_host, "", 200, ""},
      {"frame POST in its scope", "POST", "/apps/demo/x?__velmor_frame_token=" + token, frame_host, "", 403,
       "route is not available to generated Desktop frames"},
      {"frame beside its scope", "GET", "/apps/demox?__velmor_frame_token=" + token, frame_host, "", 403,
       "route is not available to generated Desktop frames"},
      {"token in the header", "GET", "/apps/demo/a", frame_host, "X-Velmor-Frame-Token: " + token + "\r\n" + referer,
       200, ""},
      {"empty header beside the Referer", "GET", "/apps/demo/a", frame_host,
       "X-Velmor-Frame-Token: \r\n" + referer, 403, "missing Desktop proxy authorization"},
      {"token on another frame host", "GET", "/apps/demo/?__velmor_frame_token=" + token,
       "published-agent." + kAgent.to_simple() + ".none.localhost:" + std::to_string(p.port()), "", 403,
       "missing Desktop proxy authorization"},
      {"chat stream refused to frames", "GET", "/api/chat/stream?__velmor_frame_token=" + token, frame_host, "", 403,
       "route is not available to generated Desktop frames"},
  };
  for (const auto& c : cases) {
    // The count is taken per case because all cases share one platform. A proxied request must
    // raise it by exactly one and a refused one must leave it alone, which shows that the refusal
    // came before any upstream contact.
    const auto before = p.upstream.request_count();
    auto r = p.ask(c.method, c.target, c.host, c.extra);
    EXPECT_EQ(r.result_int(), c.status) << c.name;
    if (c.body.empty()) {
      EXPECT_EQ(r.body(), "ok") << c.name;
      EXPECT_EQ(p.upstream.request_count(), before + 1) << c.name;
    } else {
      EXPECT_EQ(r.body(), c.body) << c.name;
      EXPECT_EQ(p.upstream.request_count(), before) << c.name;
    }
  }
}

// A link inside a frame's page loses the token, and only the Referer still has it. The proxy sends
// the browser back to the same path with the token in the query, so that the next page's Referer
// has it again.
TEST(ReverseProxy, TokenOnlyInTheRefererIsAddedBack) {
  Proxied p;
  const auto [token, frame_host] = p.frame("/apps/demo");
  const auto referer = "Referer: http://" + frame_host + "/apps/demo/?__velmor_frame_token=" + token + "\r\n";
  auto r = p.ask("GET", "/apps/demo/page?x=1", frame_host, referer);
  EXPECT_EQ(r.result_int(), 307);
  // The existing query is kept and the token appended: "?x=1" becomes
  // "?x=1&__velmor_frame_token=...".
  EXPECT_EQ(r[boost::beast::http::field::location], "/apps/demo/page?x=1&__velmor_frame_token=" + token);
  // The redirect's address contains a token, so no cache may keep it.
  EXPECT_EQ(r[boost::beast::http::field::cache_control], "no-store");
  EXPECT_EQ(p.upstream.request_count(), 0u);

  // A POST is never sent round again; the token in the Referer admits it.
  auto post = p.ask("POST", "/api/agents/" + kAgent.to_string() + "/conversations", frame_host, referer);
  // A 200 here instead of a 307 means that the request went through directly with its method
  // intact.
  EXPECT_EQ(post.result_int(), 200);
}

// Sends nearly every header a browser would and checks what is left: content type and accept pass,
// identity and origin headers do not, and the session is the stored one, not the browser's.
TEST(ReverseProxy, TheReducedRequestUpstream) {
  Proxied p;
  p.t().store_session("s1");
  auto r = p.shell("POST", "/api/agents/x/chat-files/presign?a=1",
                   "Cookie: edge=" + kBoot + "; session=stale; theme=dark\r\n"
                   "Origin: http://" + p.shell_host() + "\r\nReferer: http://127.0.0.1/\r\nUser-Agent: Browser/1\r\n"
                   "Accept-Encoding: gzip\r\nAuthorization: Bearer x\r\nContent-Type: application/json\r\n"
                   "Accept: application/json\r\nX-Velmor-Frame-Token: t\r\n",
                   "{\"a\":1}");
  ASSERT_EQ(r.result_int(), 200);
  // at(0) throws if nothing reached the platform, so a lost request fails the test at once.
  const auto seen = p.upstream.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/agents/x/chat-files/presign?a=1");
  EXPECT_EQ(seen.body, "{\"a\":1}");
  // The shell sends its own boot cookie first, so the browser's first Cookie line is that one.
  EXPECT_EQ(seen.header("cookie"), "session=s1");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("accept"), "application/json");
  // The browser did not send this header; the proxy adds it to the upload presign request.
  EXPECT_EQ(seen.header("x-velmor-desktop-upload"), "true");
  for (const char* gone : {"origin", "referer", "user-agent", "accept-encoding", "authorization",
                           "x-velmor-frame-token"}) {
    // header() gives an optional, so this asks that the header be absent, not merely empty.
    EXPECT_FALSE(seen.header(gone)) << gone;
  }
}

TEST(ReverseProxy, ThePlatformSessionGoesToNoListenerOfAnotherUser) {
  // The platform's listener has to belong to a different user account, and only root can take on
  // another account.
  if (!test_support::can_play_stranger()) GTEST_SKIP() << "acting as another user needs root";
  test_support::LogCapture log;
  // Both the literal address and the name are tried, since either can lead to a listener on this
  // computer.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    FakeHttpServer stranger(test_support::kStranger);
    stranger.set_handler([](const test_support::RecordedRequest&) { return ScriptedReply::text(200, "ok"); });
    Proxied p({.api_base = "http://" + host + ":" + std::to_string(stranger.port()) + "/"});
    p.t().store_session("s1");
    // Only the session is held back. With "theme=dark" in the browser's line that cookie still
    // goes; with nothing but the boot cookie no Cookie header is sent at all.
    for (const auto& [cookies, sent] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"; theme=dark", "theme=dark"}, {"", std::nullopt}}) {
      auto r = p.ask("POST", "/api/x", p.shell_host(), "Cookie: edge=" + kBoot + cookies + "\r\n", "{}");
      // The request itself is not refused: it arrives with its body and is answered, only without
      // the session.
      EXPECT_EQ(r.result_int(), 200) << host;
      ASSERT_FALSE(stranger.requests().empty());
      EXPECT_EQ(stranger.requests().back().header("cookie"), sent) << host;
      EXPECT_EQ(stranger.requests().back().body, "{}") << host;
    }
  }
  // Read after both hosts, so the notice must appear at least once in the whole log, not
  // necessarily once per host.
  const auto text = log.text();
  EXPECT_NE(text.find("platform session withheld from a listener of another user of this computer"),
            std::string::npos)
      << text;
}

TEST(ReverseProxy, BrowserCookiesBesideTheSession) {
  Proxied p;
  p.t().store_session("s1");
  auto r = p.ask("GET", "/api/x", p.shell_host(), "Cookie: edge=" + kBoot + "; session=stale; theme=dark\r\n");
  ASSERT_EQ(r.result_int(), 200);
  // Three cookies came in on one line: the boot cookie is dropped, the browser's stale session
  // gives way to the stored one, and the rest follows after it.
  EXPECT_EQ(p.upstream.requests().at(0).header("cookie"), "session=s1; theme=dark");
}

TEST(ReverseProxy, AnswersPassBackWithoutThePlatformsCookies) {
  Proxied p({.platform_routes = true});
  // The cookies ride on a 401 on purpose: capturing them does not depend on the status. Two X-Many
  // lines check that repeated headers are not merged or lost on the way back.
  p.platform.script("GET /api/x",
                    ScriptedReply::text(401, "no", {{"Set-Cookie", "session=\"abc\"; Path=/"}, {"Set-Cookie", "lang=en"},
                                                    {"X-Many", "1"}, {"X-Many", "2"}, {"Referrer-Policy", "no-referrer"}}));
  auto redirect = p.shell("GET", "/api/redirect");
  EXPECT_EQ(redirect.result_int(), 302);
  EXPECT_EQ(redirect[boost::beast::http::field::location], "/elsewhere");
  EXPECT_EQ(p.upstream.request_count(), 1u);  // not followed

  auto r = p.shell("GET", "/api/x");
  EXPECT_EQ(r.result_int(), 401);
  EXPECT_EQ(r.body(), "no");
  EXPECT_EQ(r.count(boost::beast::http::field::set_cookie), 0u);
  EXPECT_EQ(r.count("X-Many"), 2u);
  EXPECT_EQ(r["Referrer-Policy"], "no-referrer");  // kept for the shell
  // The platform sent the value in quotes; it is stored without them, in the credential store and
  // in the session file alike.
  EXPECT_EQ(p.t().credential_session(), "abc");
  EXPECT_EQ(p.t().file_session(), "abc");
  // Cookies other than the session go to the in-memory jar, from which later upstream requests
  // take them.
  EXPECT_EQ(p.t().state.upstream_cookies->entries.at("lang"), "en");
}

TEST(ReverseProxy, FrameHtmlGetsTheBootTag) {
  Proxied p({.platform_routes = true});
  // The scope "/apps" covers all three paths below, so what differs between them is the treatment
  // of the answer and not the access.
  const auto [token, frame_host] = p.frame("/apps");
  const std::string page =
      "<!DOCTYPE html><html><head><title>demo</title></head><body><p>demo app</p></body></html>";
  const auto q = "?__velmor_frame_token=" + token;
  // The tag belongs directly before "</head>", with every other byte of the page unchanged.
  const auto tagged = "<!DOCTYPE html><html><head><title>demo</title>" + std::string(kFrameBootTag) +
                      "</head><body><p>demo app</p></body></html>";
  struct Case {
    std::string path;
    unsigned status;
    std::string body, policy;
  };
  // Only the first answer is rewritten, and with the tag comes the same-origin policy. The 404 and
  // "/apps/upper/" return the page byte for byte and without a policy header.
  const Case cases[] = {
      {"/apps/demo/", 200, tagged, "same-origin"},
      {"/apps/missing/", 404, page, ""},
      {"/apps/upper/", 200, page, ""},
  };
  for (const auto& c : cases) {
    auto r = p.ask("GET", c.path + q, frame_host);
    EXPECT_EQ(r.result_int(), c.status) << c.path;
    EXPECT_EQ(r.body(), c.body) << c.path;
    EXPECT_EQ(r["Referrer-Policy"], c.policy) << c.path;
    // The platform's upstream URL never carries the token.
    EXPECT_EQ(p.upstream.requests().back().target, c.path);
  }
  // HTML to the shell passes unchanged.
  p.platform.script("GET /api/page", ScriptedReply::text(200, page, {{"Content-Type", "text/html"}}));
  auto shell = p.shell("GET", "/api/page");
  EXPECT_EQ(shell.body(), page);
}

// Order matters in a sign-out: the request needs the session to end it on the platform, so the
// session goes upstream first and is erased locally afterwards.
TEST(ReverseProxy, SignOut) {
  Proxied p;
  p.t().store_session("s1");
  (void)p.frame("/apps/demo");
  auto r = p.shell("POST", "/api/auth/logout");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(p.upstream.requests().at(0).header("cookie"), "session=s1");
  EXPECT_EQ(p.t().frame_token_count(), 0u);
  EXPECT_EQ(p.t().credential_session(), std::nullopt);
  EXPECT_EQ(p.t().file_session(), std::nullopt);  // the runtime service reads this one
}

// The two halves of a sign-out part ways when the platform gives no answer: the frame tokens are
// dropped regardless, while the session stays stored because the platform never confirmed its end.
TEST(ReverseProxy, SignOutThatCannotReachThePlatform) {
  Proxied p;
  p.t().store_session("s1");
  (void)p.frame("/apps/demo");
  // The platform takes the connection and closes it without an answer.
  p.upstream.push(ScriptedReply::close());
  auto r = p.shell("POST", "/api/auth/logout");
  EXPECT_EQ(r.result_int(), 502);
  EXPECT_TRUE(r.body().starts_with("upstream error: ")) << r.body();
  EXPECT_EQ(p.t().frame_token_count(), 0u);
  EXPECT_EQ(p.t().credential_session(), "s1");
}

// A session that cannot be stored turns the platform's 200 into a 502, so the browser is not told
// of a sign-in that was not kept.
TEST(ReverseProxy, FailingStoreWhileCapturingIs502) {
  Proxied p;
  p.upstream.set_handler([](const test_support::RecordedRequest&) {
    return ScriptedReply::text(200, "ok", {{"Set-Cookie", "lang=en"}, {"Set-Cookie", "session=new"}});
  });
  p.t().fail_writes();
  auto r = p.shell("POST", "/api/auth/login");
  EXPECT_EQ(r.result_int(), 502);
  EXPECT_EQ(r.body(), "upstream error: secret store error: keyring set velmor/session: store locked");
  // The jar lives in memory and is untouched by the failing store, so the other cookie is kept
  // even though the exchange ends in an error.
  EXPECT_EQ(p.t().state.upstream_cookies->entries.at("lang"), "en");
}

TEST(ReverseProxy, BodyOverTheLimitNeverGoesUpstream) {
  Proxied p;
  RawClient c(p.port());
  // The length is kProxyBodyLimit plus one, 67,108,864 + 1. No byte of the body follows, so the
  // answer can only come if the announced length alone is enough to refuse.
  c.send("POST /api/upload HTTP/1.1\r\nHost: " + p.shell_host() + "\r\nCookie: edge=" + kBoot +
         "\r\nContent-Length: 67108865\r\n\r\n");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 502);
  EXPECT_TRUE(r->body().starts_with("upstream error: ")) << r->body();
  EXPECT_EQ(p.upstream.request_count(), 0u);
}

TEST(ReverseProxy, AnswersStreamAsTheyCome) {
  Proxied p({.platform_routes = true});  // three pieces, 200 ms apart
  // Read from the socket directly, because read_response returns only once the answer is complete
  // and would hide when each piece arrived.
  RawClient c(p.port());
  const auto start = std::chrono::steady_clock::now();
  c.send(request_text("GET", "/api/stream", p.shell_host(), "Cookie: edge=" + kBoot + "\r\n"));
  std::string seen;
  char buf[4096];
  // Zero stands for "not seen yet"; the loop sets it once, when the first piece shows up.
  std::chrono::steady_clock::duration first{};
  // Searching the collected text and not the latest read finds a piece even when it is split over
  // two reads.
  while (seen.find("chunk2") == std::string::npos) {
    boost::system::error_code ec;
    const auto n = c.socket().read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    seen.append(buf, n);
    if (first == std::chrono::steady_clock::duration{} && seen.find("chunk0") != std::string::npos) {
      first = std::chrono::steady_clock::now() - start;
    }
  }
  const auto all = std::chrono::steady_clock::now() - start;
  EXPECT_NE(seen.find("chunk2"), std::string::npos);
  EXPECT_LT(first, 200ms);  // the first piece came before the platform had sent the rest
  // The third piece is sent about 400 ms after the first. The bound of 350 ms leaves slack for
  // timers, yet fails if the pieces had not been spaced out.
  EXPECT_GE(all, 350ms);
}

// The platform that stops answering meets the deadline of the whole exchange: before its head, a 502; after it,
// the browser's answer ends short.
TEST(ReverseProxy, StalledPlatformMeetsTheDeadline) {
  // Pins the default of ten minutes, which the test itself cannot wait for; the fixture below
  // shortens it to 300 ms.
  EXPECT_EQ(LocalServerState{}.upstream_deadline, std::chrono::seconds(600));
  Proxied p({.platform_routes = true, .deadline = 300ms});
  auto start = std::chrono::steady_clock::now();
  auto r = p.shell("GET", "/api/stall");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.result_int(), 502);
  EXPECT_EQ(r.body(), "upstream error: request timed out");
  EXPECT_GE(took, 300ms);
  // A wide upper bound for slow machines that still shows it was the short deadline that ended the
  // wait.
  EXPECT_LT(took, 5s);

  RawClient c(p.port());
  start = std::chrono::steady_clock::now();
  c.send(request_text("GET", "/api/stall-body", p.shell_host(), "Cookie: edge=" + kBoot + "\r\n"));
  std::string seen;
  char buf[4096];
  // Runs until the server closes the connection. A cut chunked answer is no valid message, so it
  // is collected as raw text and not parsed.
  while (true) {
    boost::system::error_code ec;
    const auto n = c.socket().read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    seen.append(buf, n);
  }
  took = std::chrono::steady_clock::now() - start;
  // The head had already gone to the browser when the deadline struck, so the status can no longer
  // become a 502.
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 200 ")) << seen;
  EXPECT_NE(seen.find("first"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\r\n0\r\n\r\n"), std::string::npos) << seen;  // no last chunk: the answer is cut short
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

// A whole session on the platform's own routes: a refused and an accepted sign-in, the platform recognising the
// stored session and the kept cookies, and a sign-out that ends the session on both sides.
TEST(ReverseProxy, SessionOnThePlatformsRoutes) {
  Proxied p({.platform_routes = true});
  // An account with its password, the session value a sign-in hands out, and the JSON that
  // "/api/auth/me" returns for it.
  p.platform.add_account("a@example.com", "right", "s1", R"({"email":"a@example.com"})");
  (void)p.frame("/apps/demo");
  const auto login = [&](std::string_view password) {
    return p.shell("POST", "/api/auth/login", "Content-Type: application/json\r\n",
                   R"({"email":"a@example.com","password":")" + std::string(password) + "\"}");
  };
  auto wrong = login("wrong");
  EXPECT_EQ(wrong.result_int(), 401);
  EXPECT_EQ(wrong.body(), R"({"detail":"Invalid email or password"})");
  // A refused sign-in passes through with the platform's own status and text and leaves nothing
  // stored.
  EXPECT_EQ(p.t().credential_session(), std::nullopt);

  auto right = login("right");
  EXPECT_EQ(right.result_int(), 200);
  EXPECT_EQ(right.count(boost::beast::http::field::set_cookie), 0u);
  EXPECT_EQ(p.t().credential_session(), "s1");
  EXPECT_EQ(p.t().file_session(), "s1");
  {
    // The jar is shared with the server, so it is read under its mutex. The inner block releases
    // the lock before the next requests, whose upstream cookies come from this jar.
    std::lock_guard lock(p.t().state.upstream_cookies->mutex);
    const auto& jar = p.t().state.upstream_cookies->entries;
    // One entry: the session is stored separately and never enters the jar, otherwise it would be
    // sent twice.
    EXPECT_EQ(jar.size(), 1u);
    EXPECT_EQ(jar.count("theme"), 1u);
  }
  EXPECT_EQ(p.shell("GET", "/api/auth/me").body(), R"({"email":"a@example.com"})");
  auto echo = base::json::parse(p.shell("GET", "/api/echo").body());
  ASSERT_TRUE(echo);
  std::vector<std::string> cookies;
  // The echo route lists the headers it received as pairs of name and value. Collecting every
  // match, and not just the first, reveals a second Cookie line.
  for (const auto& line : echo->find("headers")->as_array()) {
    if (base::text::equals_ignore_ascii_case(line.as_array()[0].as_string(), "cookie")) {
      cookies.push_back(line.as_array()[1].as_string());
    }
  }
  ASSERT_EQ(cookies.size(), 1u);
  // The browser sent only its boot cookie this time, so "theme=dark" comes from the jar.
  EXPECT_EQ(cookies[0], "session=s1; theme=dark");

  auto out = p.shell("POST", "/api/auth/logout");
  EXPECT_EQ(out.result_int(), 200);
  EXPECT_EQ(out.count(boost::beast::http::field::set_cookie), 0u);
  EXPECT_EQ(p.t().credential_session(), std::nullopt);
  EXPECT_EQ(p.t().file_session(), std::nullopt);
  EXPECT_EQ(p.t().frame_token_count(), 0u);
  // With the session gone on both sides the platform no longer recognises the caller; the 401 is
  // its answer, passed through.
  EXPECT_EQ(p.shell("GET", "/api/auth/me").result_int(), 401);
}

// A streamed answer is several small writes; held back by Nagle's algorithm until the client's delayed
// acknowledgement, each would take about 40 ms however fast the platform is.
TEST(ReverseProxy, SmallAnswersAreNotHeldBack) {
  Proxied p;
  RawClient c(p.port());
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    c.send(request_text("GET", "/api/x", p.shell_host(), "Cookie: edge=" + kBoot + "\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "ok");
    // The best of five rounds counts, so a busy machine may spoil some of them. The limit of 30 ms
    // lies below the roughly 40 ms that a held-back write would cost.
    fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
  }
  EXPECT_LT(fastest, 30ms);
}

// One client serves every proxied request, yet no upstream connection passes from one request to the next.
TEST(ReverseProxy, EveryRequestHasAnUpstreamConnectionOfItsOwn) {
  Proxied p;
  // The browser's side stays on one connection for all three requests, so the count of three at
  // the end speaks of the upstream side alone.
  RawClient c(p.port());
  for (int i = 0; i < 3; ++i) {
    c.send(request_text("GET", "/api/x", p.shell_host(), "Cookie: edge=" + kBoot + "\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "ok");
  }
  EXPECT_EQ(p.upstream.connection_count(), 3u);
}

// An answer whole by the time its head is read goes out in one piece with its length; HEAD and the bodiless
// statuses keep a head without one (a length of 0 would tell the browser the resource is empty).
TEST(ReverseProxy, WholeAnswersGoOutWithTheirLength) {
  struct Case {
    std::string method;
    std::uint16_t status;
    std::optional<std::string> length;
    std::string body;
  };
  const Case cases[] = {
      {"GET", 200, "2", "ok"},
      {"POST", 404, "2", "ok"},
      {"HEAD", 200, std::nullopt, ""},
      {"GET", 204, std::nullopt, ""},
      {"GET", 304, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Proxied p;
    // Capturing by reference is sound because `c` is an element of `cases`, which outlives the
    // fixture made inside the loop.
    p.upstream.set_handler([&c](const test_support::RecordedRequest&) {
      return ScriptedReply::text(c.status, c.status == 204 || c.status == 304 ? "" : "ok");
    });
    auto r = p.shell(c.method, "/api/x");
    const auto label = c.method + " " + std::to_string(c.status);
    EXPECT_EQ(r.result_int(), c.status) << label;
    const auto length = r.find(boost::beast::http::field::content_length);
    EXPECT_EQ(length == r.end() ? std::nullopt : std::optional(std::string(length->value())), c.length) << label;
    // With or without a length, none of these answers may be sent in chunks.
    EXPECT_EQ(r.find(boost::beast::http::field::transfer_encoding), r.end()) << label;
    EXPECT_EQ(r.body(), c.body) << label;
  }
}

// The request line and framing the platform gets: a body's length goes with POST, PUT and PATCH always and with
// any other method that has a body; HEAD never sends one.
TEST(ReverseProxy, RequestBodiesCarryTheirLength) {
  struct Case {
    std::string method, body;
    std::optional<std::string> length;
  };
  // The browser's side sends a length only with a body, so the "0" expected for an empty POST or
  // PUT must be the proxy's own. An empty DELETE gets none, while a DELETE with "[1]" gets 3.
  const Case cases[] = {
      {"GET", "", std::nullopt},     {"HEAD", "", std::nullopt}, {"DELETE", "", std::nullopt},
      {"DELETE", "[1]", "3"},        {"POST", "", "0"},          {"PUT", "", "0"},
      {"PATCH", "{}", "2"},          {"OPTIONS", "", std::nullopt},
  };
  Proxied p;
  for (const auto& c : cases) {
    const auto extra = c.body.empty() ? std::string() : "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    auto r = p.shell(c.method, "/api/x?q=%20a", extra, c.body);
    EXPECT_EQ(r.result_int(), 200) << c.method;
    const auto seen = p.upstream.requests().back();
    EXPECT_EQ(seen.method, c.method);
    // The query passes as written: "%20" is neither decoded nor encoded again.
    EXPECT_EQ(seen.target, "/api/x?q=%20a") << c.method;
    EXPECT_EQ(seen.body, c.body) << c.method;
    EXPECT_EQ(seen.header("content-length"), c.length) << c.method << " " << c.body;
    EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(p.upstream.port())) << c.method;
    EXPECT_EQ(seen.header_names().front(), "host") << c.method;
    EXPECT_EQ(seen.header("connection"), "close") << c.method;  // the connection serves this request only
  }
}

// Answers as the platform frames them (a length, chunks, a body larger than one read) come back whole; a head
// past the limit and a platform that cannot be reached are 502s that say why.
TEST(ReverseProxy, AnswerFramingsAndUpstreamFaults) {
  std::string large(1'000'003, 'x');
  // Puts a letter at the start of each 4096-byte block: 'a' at byte 0, 'b' at byte 4096, and 'a'
  // again at block 26. A uniform body would look right even with blocks swapped; the marks make
  // that show.
  for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('a' + (i / 4096) % 26);
  struct Case {
    std::string label;
    ScriptedReply reply;
    std::uint16_t status;
    std::string body;
  };
  auto chunked = ScriptedReply::text(200, "");
  chunked.chunked = true;
  // The last piece comes 20 ms late, so the answer has to be put together over more than one
  // arrival.
  chunked.parts = {{0ms, "one "}, {0ms, "two "}, {20ms, "three"}};
  auto chunked_large = ScriptedReply::text(200, large);
  chunked_large.chunked = true;
  // A single header of 204,800 bytes, which is past the limit for a response head.
  auto big_head = ScriptedReply::text(200, "ok", {{"X-Big", std::string(200 * 1024, 'h')}});
  const Case cases[] = {
      {"length", ScriptedReply::text(201, "made"), 201, "made"},
      {"chunks", chunked, 200, "one two three"},
      {"large", ScriptedReply::text(200, large), 200, large},
      {"large chunked", chunked_large, 200, large},
      {"head too large", big_head, 502, "upstream error: receiving the response failed: response header too large"},
  };
  for (const auto& c : cases) {
    Proxied p;
    p.upstream.set_handler([&c](const test_support::RecordedRequest&) { return c.reply; });
    auto r = p.shell("GET", "/api/x");
    EXPECT_EQ(r.result_int(), c.status) << c.label;
    // EXPECT_TRUE with a size in the message, since EXPECT_EQ would print both bodies of a million
    // bytes on failure.
    EXPECT_TRUE(r.body() == c.body) << c.label << ": " << r.body().size() << " bytes";
  }

  // A port on which connections are refused, so the error text can be checked down to the system's
  // own reason.
  const auto refused = test_support::refused_port();
  Proxied p({.api_base = "http://127.0.0.1:" + std::to_string(refused) + "/"});
  auto r = p.shell("GET", "/api/x");
  EXPECT_EQ(r.result_int(), 502);
  EXPECT_EQ(r.body(), "upstream error: connection failed: cannot connect to 127.0.0.1:" + std::to_string(refused) +
                          ": Connection refused");
}

// A platform whose listener has no room for another connection: the proxy's connection is still being made when
// connect returns, so the request waits for it on the loop. The deadline ends that wait; once the platform makes
// room, the connection is made (at the next try of its opening) and the request goes then.
TEST(ReverseProxy, ConnectionsStillBeingMade) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io;
  // Port 0 lets the system choose. This constructor already listens with a default backlog, so the
  // next line calls listen again to shrink it to 0.
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), false);
  listener.listen(0);
  const auto port = listener.local_endpoint().port();
  tcp::socket filler(io);
  filler.connect(listener.local_endpoint());  // made, never accepted: the listener's room is full
  const auto base = "http://127.0.0.1:" + std::to_string(port) + "/";
  {
    // In a block of its own, so that this proxy and its unfinished connection are gone before the
    // second half starts.
    Proxied p({.deadline = 300ms, .api_base = base});
    auto r = p.shell("GET", "/api/x");
    EXPECT_EQ(r.result_int(), 502);
    EXPECT_EQ(r.body(), "upstream error: request timed out");
  }
  Proxied p({.api_base = base});
  // Written by the platform thread and read here only after join(), which makes it visible without
  // a lock.
  std::string request;
  std::thread platform([&] {
    std::this_thread::sleep_for(200ms);  // the proxy's first try meets the full listener
    boost::system::error_code ec;
    // Connections are accepted in the order they were made: the first is the filler, and taking it
    // frees the room the proxy's connection is waiting for.
    tcp::socket first = listener.accept(ec);
    tcp::socket proxied = listener.accept(ec);
    char buf[4096];
    // A request head may come in several reads; it is complete at the blank line, and this GET has
    // no body after it.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const auto n = proxied.read_some(asio::buffer(buf), ec);
      if (ec) return;
      request.append(buf, n);
    }
    const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nmade";
    asio::write(proxied, asio::buffer(answer.data(), answer.size()), ec);
  });
  auto r = p.shell("GET", "/api/x");
  platform.join();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "made");
  EXPECT_TRUE(request.starts_with("GET /api/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"))
      << request;
}

TEST(UpstreamUrl, PlatformUrlOfALocalPath) {
  struct Case {
    std::string base, builder;
    bool strip;
    std::string uri, expected;
  };
  const std::string b = "https://platform.example";
  const std::string f = "https://builder.example";
  // An empty builder, or one on the platform itself, leaves the path alone. A separate builder
  // takes the place of "/api/frontend-builder", and "/published-chat" becomes "/published" there.
  // Stripping drops a leading "/api", so "/api/agents" turns into "/agents" and a bare "/api" into
  // "/". With stripping on, "/apps" moves from port 8000 to 8080 on the loopback base, while the
  // example host keeps its address.
  const Case cases[] = {
      {b + "/", "", false, "/api/agents?a=1&__velmor_frame_token=t&b=2", b + "/api/agents?a=1&b=2"},
      {b, "", false, "/api/x?__velmor_frame_token=t", b + "/api/x"},
      {b + "/", b + "/", false, "/api/frontend-builder/projects/p", b + "/api/frontend-builder/projects/p"},
      {b, b + "/api/frontend-builder", false, "/api/frontend-builder/projects/p", b + "/api/frontend-builder/projects/p"},
      {b, f, false, "/api/frontend-builder/projects/p", f + "/projects/p"},
      {b, f, false, "/api/frontend-builder", f + "/"},
      {b, f, false, "/published-chat/s/x?y=1", f + "/published/s/x?y=1"},
      {b, "", false, "/published-chat/s/x?y=1", b + "/published-chat/s/x?y=1"},
      // The builder's prefix ends at a segment: no other host can be named through it.
      {b, f, false, "/api/frontend-builder@evil.example/x", b + "/api/frontend-builder@evil.example/x"},
      {b, f, false, "/api/frontend-builderx", b + "/api/frontend-builderx"},
      {"http://127.0.0.1:8000/", "", true, "/api/agents", "http://127.0.0.1:8000/agents"},
      {"http://127.0.0.1:8000/", "", true, "/api", "http://127.0.0.1:8000/"},
      {"http://127.0.0.1:8000/", "", true, "/apps/x/", "http://127.0.0.1:8080/apps/x/"},
      {b + "/", "", true, "/apps/x/", b + "/apps/x/"},
      {b, "", false, "/v1", b + "/v1"},
  };
  for (const auto& c : cases) {
    // A bare state is enough: the mapping reads only these three settings and the given path, so
    // no server is started.
    LocalServerState s;
    s.api_base = c.base;
    s.builder_base = c.builder;
    s.strip_api_prefix = c.strip;
    EXPECT_EQ(upstream_url(s, c.uri), c.expected) << c.uri << " base " << c.base << " builder " << c.builder;
  }
}

TEST(FrameAllowList, MethodsAndPaths) {
  const auto a = kAgent.to_string();
  const auto u = kOther.to_string();
  FrameTarget apps;
  apps.scope = "/apps/demo";
  apps.slug = "demo";
  apps.agent_id = kAgent;
  apps.surface = PreviewKind::system_agent;
  // A copy that keeps the agent id. `team` differs from `published` in its surface alone, so where
  // the two get different answers the surface is the cause.
  FrameTarget published = apps;
  published.scope = "/published-chat/abc";
  published.slug = "abc";
  published.surface = PreviewKind::published_agent;
  FrameTarget team = published;
  team.surface = PreviewKind::published_team;
  struct Case {
    const FrameTarget* target;
    std::string method, path;
    bool allowed;
  };
  // Paths are tied to the frame in different ways. Agent routes need the frame's own agent, with
  // the id accepted with or without hyphens. Public agent and team routes need its slug and the
  // matching surface. Conversation routes take any well-formed UUID, as the rows with the other id
  // show. Parent segments are refused even when percent-encoded in mixed case, and so is a
  // backslash, since either could lead out of the scope. Methods count per route: a conversation's
  // title may be PUT but not read.
  const std::vector<Case> cases = {
      {&apps, "GET", "/apps/demo", true},
      {&apps, "HEAD", "/apps/demo/a/b", true},
      {&apps, "POST", "/apps/demo/x", false},
      {&apps, "GET", "/apps/demox", false},
      {&apps, "GET", "/apps/demo/../x", false},
      {&apps, "GET", "/apps/demo/%2E%2e/x", false},
      {&apps, "GET", "/apps/demo/a\\b", false},
      {&apps, "GET", "/api/chat/ws/" + a, true},
      {&apps, "GET", "/api/chat/ws/" + kAgent.to_simple(), true},
      {&apps, "POST", "/api/chat/ws/" + a, false},
      {&apps, "GET", "/api/chat/personal/v3/ws/" + u, false},
      {&apps, "GET", "/api/chat/stream", false},
      {&apps, "GET", "/api/chat/personal/v3/stream", false},
      {&apps, "PATCH", "/api/system-agents/demo/settings", true},
      {&apps, "OPTIONS", "/api/system-agents/demo", false},
      {&published, "POST", "/api/system-agents/abc", false},
      {&apps, "GET", "/api/auth/me", true},
      {&apps, "POST", "/api/auth/logout", false},
      {&apps, "GET", "/api/agents/" + a, true},
      {&apps, "GET", "/api/agents/" + u, false},
      {&apps, "GET", "/api/agent-files/" + a + "/list", true},
      {&apps, "GET", "/api/conversations/" + u + "/artifacts/" + u + "/content", true},
      {&apps, "GET", "/api/public/voice-models", true},
      {&apps, "POST", "/api/public/media-models", false},
      {&published, "GET", "/api/public/agents/abc/profile", true},
      {&published, "POST", "/api/public/agents/abc/auth", true},
      {&team, "POST", "/api/public/teams/abc/auth", false},
      {&team, "POST", "/api/public/teams/abc/join", true},
      {&published, "POST", "/api/public/agents/abc/other", false},
      {&published, "GET", "/api/public/agents/abcd", false},
      {&apps, "GET", "/api/public/agents/demo", false},
      {&apps, "HEAD", "/api/collections/" + u, true},
      {&apps, "DELETE", "/api/conversations/" + u, true},
      {&apps, "PUT", "/api/conversations/" + u + "/title", true},
      {&apps, "GET", "/api/conversations/" + u + "/title", false},
      {&apps, "DELETE", "/api/conversations/" + u + "/messages", true},
      {&apps, "GET", "/api/conversations/not-a-uuid", false},
      {&apps, "GET", "/api/generated-files/" + u + "/download", true},
      {&apps, "GET", "/api/agents/" + a + "/state/x", true},
      {&apps, "GET", "/api/agents/" + a + "/files", true},
      {&apps, "GET", "/api/agents/" + a + "/files/x", false},
      {&apps, "POST", "/api/agents/" + a + "/chat-files/presign", true},
      {&apps, "PUT", "/api/agents/" + a + "/chat-files/upload/uploads/1", true},
      {&apps, "PATCH", "/api/agents/" + a + "/db/t", true},
      {&apps, "DELETE", "/api/agents/" + a + "/documents", false},
      {&apps, "TRACE", "/api/agents/" + a + "/state/x", false},
      {&apps, "GET", "/api/agents/" + u + "/state/x", false},
      {&apps, "GET", "/api/other", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_may_access(*c.target, c.method, c.path), c.allowed) << c.method << " " << c.path;
  }
}

TEST(GeneratedContentPaths, PublishedAppsAndPreviews) {
  // Prefixes end at a segment: "/apps/x" is generated content, the bare "/apps" is not, and
  // "previewx" is not "preview". An empty project id still counts as a preview, so a doubled slash
  // does not take the path out of the frame-only rule.
  const std::pair<std::string, bool> cases[] = {
      {"/published-chat/x", true},   {"/apps/x", true},
      {"/apps", false},              {"/api/frontend-builder/projects/p/preview", true},
      {"/api/frontend-builder/projects//preview/a", true},
      {"/api/frontend-builder/projects/p/previewx", false},
      {"/api/frontend-builder/projects/p", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_generated_content_path(path), expected) << path;
}

}  // namespace
}  // namespace desktop::server::proxy
