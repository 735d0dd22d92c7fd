/*
 * Pins how the Cookie value of an upstream request is put together and what the Set-Cookie lines
 * of an answer do to the session stores, the jar and the frame tokens. The helpers run each
 * coroutine to its end on a current-thread runtime, so a test can read the changed state directly
 * afterwards. Where state is involved, it lives in a TestState that the test or the single case
 * owns, which keeps cases independent of each other.
 */
#include "desktop/server/proxy/cookies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/rt/runtime.hpp"
#include "desktop/server/proxy/test_state.hpp"
#include "desktop/server/proxy/tokens.hpp"

namespace desktop::server::proxy {
namespace {

using testing::TestState;

// Plain http, yet the session goes with it: the host is this computer. The cases with another host
// name show both sides of that rule.
constexpr std::string_view kSecureUrl = "http://127.0.0.1:8000/api/x";

// The star takes off only what block_on wraps around the result; an empty optional from
// upstream_headers still reaches the caller.
std::optional<std::string> cookie_for(TestState& t, HeaderLines headers, std::string_view url = kSecureUrl) {
  auto rt = base::rt::Runtime::current_thread();
  return *rt.block_on(upstream_headers(t.state, headers, url));
}

std::expected<void, edge::EdgeError> capture(TestState& t, std::vector<std::string> set_cookies) {
  base::net::Headers headers;
  // An unrelated header comes first, so the capture has to pick the Set-Cookie lines out of a
  // mixed head.
  headers.push_back({"Content-Type", "text/plain"});
  for (auto& v : set_cookies) headers.push_back({"Set-Cookie", std::move(v)});
  auto rt = base::rt::Runtime::current_thread();
  return *rt.block_on(capture_session_cookies(t.state, headers));
}

// The target stays empty because the tests only count tokens: one left means nothing was revoked.
void put_token(TestState& t) { (void)mint_frame_token(*t.state.frame_tokens, FrameTarget{}, base::rt::Instant{}); }

// The last-pair-wins case, traced: " x ; a=1;a=2 ; b= " splits into four pieces, x has no equals
// sign and goes, a=2 replaces a=1, and b stays with an empty value, which gives "a=2; b=".
TEST(UpstreamCookie, BuiltFromBrowserJarAndSession) {
  struct Case {
    std::string name;
    HeaderLines headers;
    std::vector<std::pair<std::string, std::string>> jar;
    std::optional<std::string> session;
    std::string url;
    std::optional<std::string> expected;  // the map's order: by name
  };
  const std::vector<Case> cases = {
      {"boot and stale session dropped", {{"Cookie", "edge=abc; session=stale; theme=dark"}}, {}, "s1",
       std::string(kSecureUrl), "session=s1; theme=dark"},
      {"nothing at all", {}, {}, std::nullopt, std::string(kSecureUrl), std::nullopt},
      {"jar beats browser", {{"cookie", "lang=fr"}}, {{"lang", "en"}}, std::nullopt, std::string(kSecureUrl),
       "lang=en"},
      {"first Cookie line only", {{"Cookie", "a=1"}, {"Cookie", "b=2"}}, {}, std::nullopt, std::string(kSecureUrl),
       "a=1"},
      {"non-ASCII Cookie ignored whole", {{"Cookie", "a=1; b=\xc3\xa9"}}, {}, std::nullopt, std::string(kSecureUrl),
       std::nullopt},
      {"pieces without = skipped, later pair wins", {{"Cookie", " x ; a=1;a=2 ; b= "}}, {}, std::nullopt,
       std::string(kSecureUrl), "a=2; b="},
      {"session over https", {}, {}, "s1", "https://platform.example/api", "session=s1"},
      {"session withheld over plain http to another host", {{"Cookie", "theme=dark"}}, {}, "s1",
       "http://platform.example/api", "theme=dark"},
  };
  for (const auto& c : cases) {
    TestState t;
    if (c.session) t.store_session(*c.session);
    // Filled directly rather than through a capture, so a fault in capturing cannot blur what this
    // test says about building.
    for (const auto& [n, v] : c.jar) t.state.upstream_cookies->entries.emplace(n, v);
    EXPECT_EQ(cookie_for(t, c.headers, c.url), c.expected) << c.name;
  }
}

// The session is stored before the fault is set, so its absence from the result comes from the
// failed read and not from an empty store. The browser's cookie still goes out.
TEST(UpstreamCookie, UnreadableStoreSendsNoSession) {
  TestState t;
  t.store_session("s1");
  t.backend->set_fault([](auto, std::string_view) {
    return std::optional(platform::credentials::Error{platform::credentials::ErrorKind::Failed, "locked"});
  });
  EXPECT_EQ(cookie_for(t, {{"Cookie", "theme=dark"}}), "theme=dark");
}

// The sessionid case guards against matching by prefix: only the exact name is taken out.
TEST(UpstreamCookie, WithoutTheSession) {
  const std::pair<std::string, std::string> cases[] = {
      {"session=s1", ""},
      {"theme=dark; session=s1", "theme=dark"},
      {"sessionid=7; lang=en; session=s1", "sessionid=7; lang=en"},
      {"theme=dark", "theme=dark"},
  };
  for (const auto& [cookie, left] : cases) EXPECT_EQ(cookie_without_session(cookie), left) << cookie;
}

// One token is minted before each capture and serves as the probe for revocation. Storing the
// value that is already there must leave it alone, otherwise every answer that repeats the session
// would cut off open frames.
TEST(CaptureCookies, SessionAndJarChanges) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    std::vector<std::string> set_cookies;
    std::optional<std::string> session_after;  // in both stores
    bool revoked;
  };
  const std::vector<Case> cases = {
      {"quoted value stored, new session revokes", "old", {"session=\"abc\"; Path=/; HttpOnly"}, "abc", true},
      {"first session revokes", std::nullopt, {"session=abc"}, "abc", true},
      {"same value again revokes nothing", "abc", {"session=abc; Path=/"}, "abc", false},
      {"empty value removes", "abc", {"session=; Max-Age=0"}, std::nullopt, true},
      {"upper-case MAX-AGE removes", "abc", {"session=x; MAX-AGE=0"}, std::nullopt, true},
      {"max-age=01 is a removal too", "abc", {"session=x; Max-Age=01"}, std::nullopt, true},
      {"past Expires is not a removal", "abc", {"session=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}, "x", true},
      {"edge ignored", "abc", {"edge=y"}, "abc", false},
      {"non-ASCII value skipped", "abc", {"session=\xc3\xa9x"}, "abc", false},
      {"no = skipped", "abc", {"session"}, "abc", false},
      {"white space and quotes trimmed", "abc", {" session = \"\"x\"\" ; Path=/"}, "x", true},
  };
  for (const auto& c : cases) {
    TestState t;
    if (c.stored) t.store_session(*c.stored);
    put_token(t);
    // Malformed or unreadable cookies are skipped, not reported, so the capture succeeds in every
    // case here.
    ASSERT_TRUE(capture(t, c.set_cookies)) << c.name;
    EXPECT_EQ(t.credential_session(), c.session_after) << c.name;
    EXPECT_EQ(t.file_session(), c.session_after) << c.name;
    EXPECT_EQ(t.frame_token_count(), c.revoked ? 0u : 1u) << c.name;
  }
}

TEST(CaptureCookies, JarTakesOtherCookiesAndLetsThemGo) {
  TestState t;
  ASSERT_TRUE(capture(t, {"csrftoken=t; Path=/api", "lang=en", "edge=nope"}));
  EXPECT_EQ(t.state.upstream_cookies->entries, (std::unordered_map<std::string, std::string>{
                                                   {"csrftoken", "t"}, {"lang", "en"}}));
  // A removal must erase the entry; an empty value left in the jar would still be sent as
  // "csrftoken=".
  ASSERT_TRUE(capture(t, {"csrftoken=; Max-Age=0"}));
  EXPECT_EQ(t.state.upstream_cookies->entries.count("csrftoken"), 0u);
  EXPECT_EQ(cookie_for(t, {}), "lang=en");
}

// The session stands between two jar cookies on purpose: csrftoken shows that earlier work is
// kept, lang that nothing after the failure is applied.
TEST(CaptureCookies, FailingStoreEndsTheCaptureAndKeepsEarlierCookies) {
  TestState t;
  t.store_session("old");
  put_token(t);
  // Set only after the old session is stored, since from here on writes fail.
  t.fail_writes();
  auto r = capture(t, {"csrftoken=t", "session=new", "lang=en"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("store locked"), std::string::npos) << r.error().display();
  EXPECT_EQ(t.state.upstream_cookies->entries.count("csrftoken"), 1u);
  EXPECT_EQ(t.state.upstream_cookies->entries.count("lang"), 0u);
  EXPECT_EQ(t.file_session(), "old");  // the credential store comes first, and nothing after its failure
  // The session did not change, so the frame token must survive.
  EXPECT_EQ(t.frame_token_count(), 1u);
}

}  // namespace
}  // namespace desktop::server::proxy
