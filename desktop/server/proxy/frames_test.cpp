/*
 * Exercises generated frames at two levels. The validation tests pass hand-built queries straight
 * to validate_frame_target, while the open and token tests send raw HTTP requests to the local
 * router through FrameServer. That router and the test body share one TestState, so a test can
 * mint, count or clear tokens in the same table that the router consults. The tables pin exact
 * messages, statuses and hosts, so a reworded refusal or a changed order of checks shows up as a
 * failed row.
 */
#include "desktop/server/proxy/frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/net/url.hpp"
#include "base/text/ascii.hpp"
#include "desktop/server/proxy/test_state.hpp"
#include "desktop/server/proxy/tokens.hpp"
#include "desktop/server/routes.hpp"
#include "desktop/server/test_server.hpp"

namespace desktop::server::proxy {
namespace {

using base::text::Uuid;
using server::testing::RawClient;
using server::testing::request_text;

// Given to the router as its boot value and sent back by the tests as the "edge" cookie, so both
// sides must use this same constant.
const std::string kBoot = "0123456789abcdef0123456789abcdef";
const Uuid kAgent = *Uuid::parse("6f1c2b7e-3d4a-4e5f-9a8b-1c2d3e4f5a6b");
const Uuid kTeam = *Uuid::parse("11111111-2222-4333-8444-555555555555");
// The default namespace's id of the app "demo", as python3's uuid.uuid5 gives it.
const Uuid kDemoAgent = *Uuid::parse("4ed97415-bdfa-5d3f-8a61-33f9b61820cc");

// The defaults are a query without a resource for kAgent, so a row spells out a resource or an
// agent only where that is what it tests.
records::FrameTargetQuery query(PreviewKind surface, std::string target, std::optional<Uuid> resource = std::nullopt,
                                Uuid agent = kAgent) {
  return {agent, surface, resource, std::move(target)};
}

// A row must fail with exactly its message, which also pins the order of the checks. "/a/./b" is
// not the agent's preview path either, yet it must report not_allowed, so the general path checks
// have to run before those of the surface.
TEST(FrameTargets, ValidationMessages) {
  const auto preview = "/api/frontend-builder/projects/" + kAgent.to_string() + "/preview";
  const auto team_q = "?team_id=" + kTeam.to_string();
  struct Case {
    records::FrameTargetQuery request;
    std::string_view message;
  };
  using P = PreviewKind;
  // Several rows sit just beside an accepted value. preview + "x" continues the last segment
  // instead of starting a new one, a second team_id is refused even though both copies are right,
  // and "/apps/demo/" fails for kAgent because a system agent's id has to be the one derived from
  // the slug "demo".
  const std::vector<Case> cases = {
      {query(P::builder_preview, "apps/x/"), texts::not_relative},
      {query(P::builder_preview, "//x/y"), texts::not_relative},
      {query(P::builder_preview, "/a#b"), texts::not_relative},
      {query(P::builder_preview, ""), texts::not_relative},
      {query(P::builder_preview, "/a b"), texts::invalid_target},
      {query(P::builder_preview, "/a\x01"), texts::invalid_target},
      {query(P::builder_preview, "/a/./b"), texts::not_allowed},
      {query(P::builder_preview, "/a/../b"), texts::not_allowed},
      {query(P::builder_preview, "/a\\b"), texts::not_allowed},
      {query(P::builder_preview, "/a/%2E/b"), texts::not_allowed},
      {query(P::builder_preview, "/a%5Cb"), texts::not_allowed},
      {query(P::builder_preview, preview + "?__velmor_frame_token"), texts::not_allowed},
      {query(P::published_agent, "/apps/x"), texts::wrong_family},
      {query(P::published_agent, "/published-chat/"), texts::no_published_segment},
      {query(P::published_team, "/published-chat/abc"), texts::team_needs_resource},
      {query(P::published_agent, "/published-chat/abc", kTeam), texts::agent_without_resource},
      {query(P::system_agent, "/apps/demo/", kTeam, kDemoAgent), texts::system_without_resource},
      {query(P::system_agent, "/apps/demo", std::nullopt, kDemoAgent), texts::system_under_apps},
      {query(P::system_agent, "/apps/Demo/", std::nullopt, kDemoAgent), texts::system_under_apps},
      {query(P::system_agent, "/apps/d/", std::nullopt, kDemoAgent), texts::system_under_apps},
      {query(P::system_agent, "/apps/demo/"), texts::system_agent_mismatch},
      {query(P::builder_preview, "/api/frontend-builder/projects/" + kTeam.to_string() + "/preview"),
       texts::preview_agent_mismatch},
      {query(P::builder_preview, preview + "x"), texts::preview_agent_mismatch},
      {query(P::builder_preview, preview, kTeam), texts::builder_without_resource},
      {query(P::team_preview, preview + team_q), texts::team_preview_needs_resource},
      {query(P::team_preview, preview + team_q + "&team_id=" + kTeam.to_string(), kTeam),
       texts::team_preview_mismatch},
      {query(P::team_preview, preview + "?team_id=" + kAgent.to_string(), kTeam), texts::team_preview_mismatch},
  };
  for (const auto& c : cases) {
    auto r = validate_frame_target(c.request, system_agent_namespace());
    // ASSERT rather than EXPECT, because error() may not be read from a result that holds a value.
    ASSERT_FALSE(r) << c.request.target;
    EXPECT_EQ(r.error(), c.message) << c.request.target;
  }
}

// Follows accepted targets into the fields derived from them: the scope, the slug and the host to
// which a token is later bound.
TEST(FrameTargets, ScopesSlugsAndHosts) {
  // Host labels carry the to_simple form of an id, while the preview paths carry the to_string
  // form.
  const auto a = kAgent.to_simple();
  const auto preview = "/api/frontend-builder/projects/" + kAgent.to_string() + "/preview";
  struct Case {
    records::FrameTargetQuery request;
    std::string scope;
    std::optional<std::string> slug;
    std::string host;
  };
  using P = PreviewKind;
  // The scope is cut back to the root of what the frame shows: "/published-chat/abc/x/y" gives
  // "/published-chat/abc", and "/apps/demo/?x=1" gives "/apps/demo" without the slash or the
  // query. The host has "none" where there is no resource. The team_id in capitals must still
  // match kTeam, so ids are not compared as case-sensitive text.
  const std::vector<Case> cases = {
      {query(P::builder_preview, preview + "/index.html"), preview, std::nullopt,
       "builder-preview." + a + ".none.localhost"},
      {query(P::team_preview, preview + "?team_id=" + base::text::to_ascii_upper(kTeam.to_string()), kTeam), preview,
       std::nullopt, "team-preview." + a + "." + kTeam.to_simple() + ".localhost"},
      {query(P::published_agent, "/published-chat/abc/x/y"), "/published-chat/abc", "abc",
       "published-agent." + a + ".none.localhost"},
      {query(P::published_team, "/published-chat/abc", kTeam), "/published-chat/abc", "abc",
       "published-team." + a + "." + kTeam.to_simple() + ".localhost"},
      {query(P::system_agent, "/apps/demo/?x=1", std::nullopt, kDemoAgent), "/apps/demo", "demo",
       "system-agent." + kDemoAgent.to_simple() + ".none.localhost"},
  };
  for (const auto& c : cases) {
    auto r = validate_frame_target(c.request, system_agent_namespace());
    ASSERT_TRUE(r) << c.request.target << ": " << r.error();
    EXPECT_EQ(r->scope, c.scope);
    EXPECT_EQ(r->slug, c.slug);
    EXPECT_EQ(r->host, c.host);
    // The target itself is kept as it was asked for, with its query and anything below the scope.
    EXPECT_EQ(r->target, c.request.target);
  }
  // Another namespace, another agent.
  const auto other_ns = *Uuid::parse("00000000-0000-4000-8000-000000000000");
  // The same path and agent fail once the namespace changes, and the id derived from "demo" under
  // that other namespace then passes. The accepted id therefore depends on the namespace argument
  // and not on a fixed list.
  EXPECT_FALSE(validate_frame_target(query(P::system_agent, "/apps/demo/", std::nullopt, kDemoAgent), other_ns));
  EXPECT_TRUE(validate_frame_target(
      query(P::system_agent, "/apps/demo/", std::nullopt, Uuid::new_v5(other_ns, "demo")), other_ns));
}

class FrameServer {
 public:
  FrameServer()
      : server_([this](std::uint16_t port) {
          // The router is built from the port handed to this callback, since the state needs the
          // port to recognise its own origins.
          return local_router(t.serving(port, kBoot), {});
        }) {}
  std::string shell() const { return server_.host(); }
  std::uint16_t port() const { return server_.port(); }
  // Opens a new connection for each request. `extra` holds raw header lines, each ending in CRLF.
  // A failed read is recorded by EXPECT_TRUE and yields a default response, whose status in Beast
  // is 200, so that check and not the status reveals the failure.
  boost::beast::http::response<boost::beast::http::string_body> get(std::string_view target, std::string_view host,
                                                                    std::string extra) {
    RawClient c(port());
    c.send(request_text("GET", target, host, extra));
    auto r = c.read_response();
    EXPECT_TRUE(r);
    return r ? *r : boost::beast::http::response<boost::beast::http::string_body>{};
  }
  // Declared before server_, so it is built first and destroyed last; the router callback uses it
  // through `this`.
  testing::TestState t;

 private:
  server::testing::TestServer server_;
};

TEST(OpenGeneratedFrame, TrustedShellFrameGetsARedirectWithAToken) {
  FrameServer s;
  const auto target = "/api/frontend-builder/projects/" + kAgent.to_string() + "/preview/index.html";
  // The serializer needs a name and a value, so the target is encoded as "t=..." and substr(2)
  // then drops the "t=", leaving just the encoded value.
  const auto open = std::string(kFrameOpenPath) + "?agent_id=" + kAgent.to_string() +
                    "&surface=builder_preview&target=" + base::net::serialize_form_urlencoded(
                        std::vector<std::pair<std::string, std::string>>{{"t", target}}).substr(2);
  const std::string open_x = open + "&x=1";
  const std::string open_twice = open + "&surface=builder_preview";
  const auto cookie = "Cookie: edge=" + kBoot + "\r\n";
  const auto referer = "Referer: http://" + s.shell() + "/\r\n";
  // The accepted form: boot cookie, Referer on the shell origin and a destination of "iframe". The
  // refused rows below take away or alter parts of it.
  auto r = s.get(open, s.shell(), cookie + referer + "Sec-Fetch-Dest: iframe\r\n");
  ASSERT_EQ(r.result_int(), 307) << r.body();
  const std::string location(r[boost::beast::http::field::location]);
  // The target has no query of its own, so the token follows a "?", and whatever comes after this
  // prefix is the token alone.
  const auto prefix = "http://builder-preview." + kAgent.to_simple() + ".none.localhost:" + std::to_string(s.port()) +
                      target + "?__velmor_frame_token=";
  ASSERT_TRUE(location.starts_with(prefix)) << location;
  const auto token = location.substr(prefix.size());
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(r[boost::beast::http::field::cache_control], "no-store");
  EXPECT_EQ(r["Referrer-Policy"], "origin");
  // The baseline for the count at the end, which must still be 1 after all the refusals.
  EXPECT_EQ(s.t.frame_token_count(), 1u);

  // Refusals mint nothing.
  const std::string other_frame = "Referer: http://builder-preview." + kAgent.to_simple() + ".none.localhost:" +
                                  std::to_string(s.port()) + "/\r\n";
  struct Case {
    std::string name, target, extra;
    unsigned status;
    std::string body;
  };
  // Failed trust answers 403 and a bad query answers 400. The 400 rows send no Sec-Fetch-Dest and
  // still get as far as the query checks, which shows that the header may be absent.
  const std::vector<Case> cases = {
      {"document, not a frame", open, cookie + referer + "Sec-Fetch-Dest: document\r\n", 403,
       "generated frames require the trusted Desktop shell"},
      {"foreign Origin", open, cookie + referer + "Origin: http://evil.example\r\n", 403,
       "generated frames require the trusted Desktop shell"},
      {"no Referer", open, cookie, 403, "generated frames require the trusted Desktop shell"},
      {"Referer on a frame host", open, cookie + other_frame, 403,
       "generated frames require the trusted Desktop shell"},
      {"no boot cookie", open, referer, 403, "generated frames require the trusted Desktop shell"},
      {"extra key", open_x, cookie + referer, 400, "invalid generated frame request"},
      {"repeated surface", open_twice, cookie + referer, 400,
       "invalid generated frame request"},
      {"agent not a UUID",
       std::string(kFrameOpenPath) + "?agent_id=x&surface=builder_preview&target=%2Fa", cookie + referer, 400,
       "invalid generated frame request"},
      {"unknown surface",
       std::string(kFrameOpenPath) + "?agent_id=" + kAgent.to_string() + "&surface=other&target=%2Fa",
       cookie + referer, 400, "invalid generated frame request"},
      {"validation", std::string(kFrameOpenPath) + "?agent_id=" + kAgent.to_string() +
                         "&surface=builder_preview&target=%2Fa%2F..%2Fb", cookie + referer, 400,
       "generated frame target is not allowed"},
  };
  for (const auto& c : cases) {
    auto refused = s.get(c.target, s.shell(), c.extra);
    EXPECT_EQ(refused.result_int(), c.status) << c.name;
    EXPECT_EQ(refused.body(), c.body) << c.name;
  }
  EXPECT_EQ(s.t.frame_token_count(), 1u);
}

TEST(PresentedFrameToken, HeaderQueryAndReferer) {
  FrameServer s;
  // Only the host is filled in, because the lookup compares it with the host that the request
  // names.
  FrameTarget target;
  target.host = "published-agent." + kAgent.to_simple() + ".none.localhost";
  const auto now = std::chrono::steady_clock::now();
  const auto token = mint_frame_token(*s.t.state.frame_tokens, target, now);
  // A second valid token for the same host. The row where header and query differ is thus refused
  // for the disagreement, not because one of the two is unknown.
  const auto other = mint_frame_token(*s.t.state.frame_tokens, target, now);
  const auto host = target.host + ":" + std::to_string(s.port());
  const auto ref = [&](const std::string& t) {
    return "Referer: http://" + host + "/p?__velmor_frame_token=" + t + "\r\n";
  };
  // Asked through the frame boot script's route, which answers only a presented token.
  struct Case {
    std::string name, target, host, extra;
    bool presented;
  };
  const std::string path = std::string("/__velmor_generated_frame_boot.js");
  // One token is presented in different ways. An empty header still counts as a token source and
  // spoils a good query, and a repeated parameter is refused even when both copies are equal. The
  // last two rows send the valid token to hosts it was not minted for, where the boot cookie does
  // not help either.
  const std::vector<Case> cases = {
      {"header", path, host, "X-Velmor-Frame-Token: " + token + "\r\n", true},
      {"query", path + "?__velmor_frame_token=" + token, host, "", true},
      {"Referer", path, host, ref(token), true},
      {"all three agree", path + "?__velmor_frame_token=" + token, host,
       "X-Velmor-Frame-Token: " + token + "\r\n" + ref(token), true},
      {"header and query differ", path + "?__velmor_frame_token=" + other, host,
       "X-Velmor-Frame-Token: " + token + "\r\n", false},
      {"empty header beside the query", path + "?__velmor_frame_token=" + token, host,
       "X-Velmor-Frame-Token: \r\n", false},
      {"query twice", path + "?__velmor_frame_token=" + token + "&__velmor_frame_token=" + token, host, "", false},
      {"Referer of another origin", path, host,
       "Referer: http://localhost:1/p?__velmor_frame_token=" + token + "\r\n", false},
      {"another frame host", path + "?__velmor_frame_token=" + token,
       "system-agent." + kAgent.to_simple() + ".none.localhost:" + std::to_string(s.port()), "", false},
      {"the shell host", path + "?__velmor_frame_token=" + token, s.shell(), "Cookie: edge=" + kBoot + "\r\n",
       false},
  };
  for (const auto& c : cases) {
    auto r = s.get(c.target, c.host, c.extra);
    EXPECT_EQ(r.result_int(), c.presented ? 200u : 403u) << c.name << ": " << r.body();
  }
  // The request repeated here got 200 in the "query" row, so the 403 shows that a token is valid
  // only while the table holds it.
  clear_frame_tokens(*s.t.state.frame_tokens);
  EXPECT_EQ(s.get(path + "?__velmor_frame_token=" + token, host, "").result_int(), 403u);
}

}  // namespace
}  // namespace desktop::server::proxy
