#include "desktop/server/probes.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/rt/runtime.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/other_user.hpp"

namespace desktop::server {
namespace {

using test_support::FakeHttpServer;
using test_support::ScriptedReply;

// Answers by path; 404 for the rest.
void answer_by_path(FakeHttpServer& server, std::map<std::string, ScriptedReply> replies) {
  // The handler takes the map over, because it runs on later requests, after this function has
  // returned.
  server.set_handler([replies = std::move(replies)](const test_support::RecordedRequest& r) {
    auto it = replies.find(r.target);
    return it == replies.end() ? ScriptedReply::text(404, "no") : it->second;
  });
}

// Joins the Host header and the path of each request, so a test sees which name was asked for as
// well as what.
std::vector<std::string> targets(const FakeHttpServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.header("host").value_or("") + r.target);
  return out;
}

TEST(Probes, OriginHelpers) {
  // Only the host after the scheme may decide: a loopback name in the query or the path, or one
  // without a scheme, does not count.
  const std::pair<std::string, bool> loopback[] = {
      {"http://localhost:8000", true},
      {"http://LOCALHOST:8000", true},
      {"https://127.0.0.5/x", true},
      {"http://[::1]:8000", true},
      {"https://localhost.example.com", false},  // a name that only begins with localhost
      {"https://platform.example/?next=http://localhost", false},
      {"https://platform.example/://127.0.0.1", false},
      {"localhost:8000", false},
  };
  for (const auto& [text, expected] : loopback) EXPECT_EQ(is_loopback_origin(text), expected) << text;

  // The scheme and the letters of the host survive, while path, old port, spaces and slashes go;
  // whatever is not loopback or has no scheme gives none.
  const std::pair<std::string, std::optional<std::string>> origins[] = {
      {" http://localhost:8000// ", "http://localhost:8005"},
      {"http://LOCALHOST:8000", "http://LOCALHOST:8005"},
      {"https://127.0.0.1/app", "https://127.0.0.1:8005"},
      {"http://[::1]:8000", "http://[::1]:8005"},
      {"http://localhost.example.com", std::nullopt},
      {"localhost:8000", std::nullopt},
      {"https://platform.example", std::nullopt},
  };
  for (const auto& [text, expected] : origins) EXPECT_EQ(parse_origin(text, 8005), expected) << text;

  // The order is by bytes: digits before "L", "L" before "[", "[" before "l". The base's own
  // origin adds a third entry only when its text differs from the two fixed ones, as with https or
  // capital letters.
  const std::pair<std::string, std::vector<std::string>> candidates[] = {
      {"http://localhost:8000", {"http://127.0.0.1:8005", "http://localhost:8005"}},
      {"https://localhost:9000", {"http://127.0.0.1:8005", "http://localhost:8005", "https://localhost:8005"}},
      {"http://LOCALHOST:8000", {"http://127.0.0.1:8005", "http://LOCALHOST:8005", "http://localhost:8005"}},
      {"http://[::1]:8000", {"http://127.0.0.1:8005", "http://[::1]:8005", "http://localhost:8005"}},
      {"http://localhost.example.com", {"http://127.0.0.1:8005", "http://localhost:8005"}},
  };
  for (const auto& [base, expected] : candidates) EXPECT_EQ(allowed_origins(base), expected) << base;
}

TEST(Probes, ApiPrefix) {
  base::rt::Runtime rt = base::rt::Runtime::multi_thread(2);
  struct Case {
    std::string name;
    std::map<std::string, ScriptedReply> replies;
    bool loopback_base;  // the base names 127.0.0.1, else a platform name sent to the fake
    bool expected;
  };
  // In the redirect case the 302 is no 2xx and /config/platform gets a 404, so the loopback base
  // alone makes the result true; a followed redirect would show as a third request. The 204 case
  // shows that a 2xx without a body is enough.
  const Case cases[] = {
      {"both answer", {{"/api/config/platform", ScriptedReply::json(200, "{}")},
                       {"/config/platform", ScriptedReply::json(200, "{}")}}, false, false},
      {"only without the prefix", {{"/config/platform", ScriptedReply::json(204, "")}}, false, true},
      {"a redirect is not followed",
       {{"/api/config/platform", ScriptedReply::text(302, "", {{"Location", "/followed"}})}}, true, true},
      {"neither, loopback", {}, true, true},
      {"neither, elsewhere", {}, false, false},
  };
  for (const auto& c : cases) {
    FakeHttpServer fake;
    answer_by_path(fake, c.replies);
    ProbeOptions options;
    std::string base = fake.url("/");
    if (!c.loopback_base) {
      // Two slashes at the end must both go before the path is joined, or the recorded targets
      // would begin with extra slashes.
      base = "http://platform.example:" + std::to_string(fake.port()) + "//";
      options.resolve = {{"platform.example", "127.0.0.1"}};
    }
    auto r = rt.block_on(probe_api_prefix(base, options));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expected) << c.name;
    // Both requests, in order, whatever the first gave; nothing else.
    const auto host = c.loopback_base ? "127.0.0.1:" : "platform.example:";
    EXPECT_EQ(targets(fake), (std::vector<std::string>{host + std::to_string(fake.port()) + "/api/config/platform",
                                                       host + std::to_string(fake.port()) + "/config/platform"}))
        << c.name;
  }

  // Nothing listening: the loopback test decides, also for the names it no longer mistakes for loopback.
  const auto refused = std::to_string(test_support::refused_port());
  ProbeOptions elsewhere;
  // With the names mapped here, the requests end at the closed port on this computer and need no
  // name lookup outside.
  elsewhere.resolve = {{"localhost.example.com", "127.0.0.1"}, {"platform.example", "127.0.0.1"}};
  const std::pair<std::string, bool> unanswered[] = {
      {"http://localhost:" + refused + "/", true},
      {"http://platform.example:" + refused, false},
      {"http://localhost.example.com:" + refused, false},
      {"http://platform.example:" + refused + "/?q=://localhost", false},
  };
  for (const auto& [base, expected] : unanswered) {
    auto r = rt.block_on(probe_api_prefix(base, elsewhere));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, expected) << base;
  }
}

TEST(Probes, AnAnswerAfterTwoSecondsIsNoAnswer) {
  base::rt::Runtime rt = base::rt::Runtime::multi_thread(2);
  FakeHttpServer fake;
  auto slow = ScriptedReply::json(200, "{}");
  // The default timeout is 2000 ms, so this 200 comes 500 ms too late and counts as none. Were it
  // still accepted, the prefix would win and the result would be false; the quick second answer
  // makes it true.
  slow.head_delay = std::chrono::milliseconds(2500);
  answer_by_path(fake, {{"/api/config/platform", slow}, {"/config/platform", ScriptedReply::json(200, "{}")}});
  auto r = rt.block_on(probe_api_prefix(fake.url(), {}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST(Probes, BuilderBase) {
  base::rt::Runtime rt = base::rt::Runtime::multi_thread(2);
  struct Case {
    std::string name;
    std::string base;  // "{P}" stands for the fake's port
    std::string configured;
    std::map<std::string, ScriptedReply> replies;
    std::string expected;
    std::vector<std::string> asked;
  };
  // The first three cases expect no request at all, since the configured text or the base settles
  // them. In the last one /templates lacks the word and /health says "ok" with a 500, so three
  // candidates with two paths each make six requests before the fallback.
  const Case cases[] = {
      {"configured", "http://localhost:8000", "  http://builder.example//  ", {}, "http://builder.example", {}},
      {"not loopback", "https://platform.example/", "", {}, "https://platform.example", {}},
      {"a name that only begins with localhost", "https://localhost.example.com", "", {},
       "https://localhost.example.com", {}},
      {"templates answers",
       "http://localhost:8000",
       "",
       {{"/templates", ScriptedReply::json(200, R"({"templates":[]})")}},
       "http://127.0.0.1:{P}",
       {"127.0.0.1:{P}/templates"}},
      {"health with a status key",
       "http://localhost:8000",
       "",
       {{"/health", ScriptedReply::json(200, R"({"status":"up"})")}},
       "http://127.0.0.1:{P}",
       {"127.0.0.1:{P}/templates", "127.0.0.1:{P}/health"}},
      {"neither passes: the base's own host",
       "http://LOCALHOST:8000",
       "",
       {{"/templates", ScriptedReply::json(200, "{}")}, {"/health", ScriptedReply::text(500, "ok")}},
       "http://LOCALHOST:{P}",
       // The client writes every Host in lower case: the second and third candidates show as one name.
       {"127.0.0.1:{P}/templates", "127.0.0.1:{P}/health", "localhost:{P}/templates", "localhost:{P}/health",
        "localhost:{P}/templates", "localhost:{P}/health"}},
  };
  for (const auto& c : cases) {
    FakeHttpServer fake;
    answer_by_path(fake, c.replies);
    const auto port = std::to_string(fake.port());
    // The port is known only once the fake runs, so the table holds a mark that is replaced here;
    // one replacement is enough, as no string holds it twice.
    auto fill = [&](std::string s) {
      if (auto at = s.find("{P}"); at != std::string::npos) s.replace(at, 3, port);
      return s;
    };
    ProbeOptions options;
    options.builder_port = fake.port();
    // Sends the localhost candidates to the IPv4 address, whatever this computer resolves the name
    // to.
    options.resolve = {{"localhost", "127.0.0.1"}};
    auto r = rt.block_on(resolve_builder_base(c.base, c.configured, options));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, fill(c.expected)) << c.name;
    std::vector<std::string> asked;
    for (const auto& a : c.asked) asked.push_back(fill(a));
    EXPECT_EQ(targets(fake), asked) << c.name;
  }
}

TEST(Probes, ABuilderOfAnotherUserIsPassedOver) {
  if (!test_support::can_play_stranger()) GTEST_SKIP() << "acting as another user needs root";
  base::rt::Runtime rt = base::rt::Runtime::multi_thread(2);
  FakeHttpServer stranger(test_support::kStranger);
  // The reply is one that a real builder would pass with, so only the check of the listener's
  // owner can turn this server down.
  answer_by_path(stranger, {{"/templates", ScriptedReply::json(200, R"({"templates":[]})")}});
  ProbeOptions options;
  options.builder_port = stranger.port();
  options.resolve = {{"localhost", "127.0.0.1"}};
  const auto port = std::to_string(stranger.port());
  auto r = rt.block_on(resolve_builder_base("http://localhost:8000", "", options));
  ASSERT_TRUE(r);
  // No candidate is taken: the base's own host on the builder port, and nothing reached the stranger.
  EXPECT_EQ(*r, "http://localhost:" + port);
  EXPECT_EQ(stranger.request_count(), 0u);
}

TEST(Probes, BuilderWithNothingListening) {
  base::rt::Runtime rt = base::rt::Runtime::multi_thread(2);
  ProbeOptions options;
  // Each candidate is refused here, which leaves the base's own host with the builder port in
  // place of its own.
  options.builder_port = test_support::refused_port();
  const auto port = std::to_string(options.builder_port);
  auto r = rt.block_on(resolve_builder_base("http://localhost:8000", "", options));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "http://localhost:" + port);
  // The IPv6 host must keep its brackets in the fallback, or its colons would run into the port.
  auto v6 = rt.block_on(resolve_builder_base("http://[::1]:8000/", "", options));
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, "http://[::1]:" + port);
}

}  // namespace
}  // namespace desktop::server
