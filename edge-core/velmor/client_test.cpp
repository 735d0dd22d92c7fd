/*
 * Checks the discovery of the API base, the rules for putting ids and sessions into requests, and
 * the error texts of the platform operations. The fake platform answers on a local port; tests of
 * the process-wide cache reach it under an invented host name, because loopback bases are not
 * cached. The number of probes the fake has seen tells whether a base was remembered or asked for.
 * operations() lists the calls once, and three tests run that whole table: under refused statuses,
 * with no reply, and with a plain-http address.
 */
#include "edge-core/velmor/client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "base/rt/task.hpp"
#include "edge-core/velmor/agents.hpp"
#include "edge-core/velmor/identity.hpp"
#include "edge-core/velmor/node.hpp"
#include "edge-core/velmor/personal_runs.hpp"
#include "edge-core/velmor/request.hpp"
#include "edge-core/velmor/tasks.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/virtual_time.hpp"

namespace edge::velmor {
namespace {

namespace rt = base::rt;
using namespace std::chrono_literals;
using test_support::FakePlatform;
using test_support::ScriptedReply;

// A host name of its own for each use, so that the process-wide API-base cache starts empty for it.
std::string fresh_host() {
  // Atomic, so each call gets a new number: p0, then p1, and so on. The cache is never emptied, so
  // a name used before might already have an entry.
  static std::atomic<int> n{0};
  return "p" + std::to_string(n++) + ".platform.test";
}

// A client for `host` (not a loopback name, so its API base is cached) reaching the fake.
struct RemoteBase {
  std::string base;
  PlatformClientOptions options;
};
RemoteBase remote(const FakePlatform& fake) {
  const auto host = fresh_host();
  RemoteBase r{"http://" + host + ":" + std::to_string(fake.port()), {}};
  r.options.resolve.push_back({host, "127.0.0.1"});
  return r;
}

// A probe answer that keeps later callers waiting for the first one's discovery.
ScriptedReply slow_probe() {
  auto slow = ScriptedReply::json(200, "{}");
  slow.head_delay = 200ms;
  return slow;
}

class PlatformClientTest : public support::VirtualTimeTest {};

TEST(PlatformClient, TrimsEveryTrailingSlashAndNothingElse) {
  // The last case ends in a space, so trimming stops at once and even the slash before it stays.
  const std::pair<const char*, const char*> cases[] = {
      {"https://velmor.example///", "https://velmor.example"},
      {"https://velmor.example/app/", "https://velmor.example/app"},
      {"///", ""},
      {"", ""},
      {"https://velmor.example/ ", "https://velmor.example/ "},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(PlatformClient(given).base_url(), want) << given;
}

TEST_F(PlatformClientTest, ProbeStatusDecidesTheApiBaseAndOnlyFoundBasesAreCached) {
  struct Case {
    std::uint16_t status;
    const char* suffix;  // appended to the base; nullptr: nothing found
  };
  const Case cases[] = {
      {200, "/api"}, {204, "/api"}, {299, "/api"},  // the API under /api
      {404, ""},     {405, ""},     {410, ""},      // no such route: the API at the root
      {400, nullptr}, {401, nullptr}, {403, nullptr}, {429, nullptr},  // say nothing about where it is
      {500, nullptr}, {503, nullptr}, {304, nullptr},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    auto r = remote(fake);
    // Three replies cover the most probes a case can cause. The body is not valid JSON, which must
    // not matter, as only the status decides.
    for (int i = 0; i < 3; ++i) fake.script("GET /api/config/platform", ScriptedReply::json(c.status, "{not json"));
    ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
      // The two slashes are trimmed before the lookup, so the second call, without them, meets the
      // same cache entry.
      auto first = co_await fetch_api_base(r.base + "//", r.options);
      auto second = co_await fetch_api_base(r.base, r.options);
      if (c.suffix) {
        EXPECT_EQ(first, r.base + c.suffix) << c.status;
        EXPECT_EQ(second, first) << c.status;
      } else {
        EXPECT_EQ(first, std::nullopt) << c.status;
        EXPECT_EQ(second, std::nullopt) << c.status;
        EXPECT_EQ(co_await resolve_api_base(r.base + "/", r.options), r.base) << c.status;
      }
    }));
    // A found base costs one probe and then comes from the cache; an unfound one is asked for by
    // both fetches and by resolve_api_base, which makes three.
    EXPECT_EQ(fake.probe_count(), c.suffix ? 1u : 3u) << c.status;
  }
}

TEST_F(PlatformClientTest, TwoCallersOnAFreshClientShareOneProbe) {
  FakePlatform fake;
  auto r = remote(fake);
  fake.script("GET /api/config/platform", slow_probe());
  PlatformClient client(r.base, r.options);
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto a = rt::spawn(client.api_url("/auth/me"));
    // This call arrives while the first is waiting for its slow answer, queues on the client's
    // guard and then finds the base already stored.
    auto b = rt::spawn(client.api_url("/edge/nodes/me"));
    EXPECT_EQ(co_await a.join(), r.base + "/api/auth/me");
    EXPECT_EQ(co_await b.join(), r.base + "/api/edge/nodes/me");
  }));
  EXPECT_EQ(fake.probe_count(), 1u);
  EXPECT_EQ(client.known_api_base(), r.base + "/api");
}

TEST_F(PlatformClientTest, AnAbandonedWaiterDoesNotHoldUpTheOthers) {
  FakePlatform fake;
  auto r = remote(fake);
  fake.script("GET /api/config/platform", slow_probe());
  PlatformClient client(r.base, r.options);
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto first = rt::spawn(client.api_url("/a"));
    auto abandoned = rt::spawn(client.api_url("/b"));
    auto third = rt::spawn(client.api_url("/c"));
    boost::asio::steady_timer real(co_await boost::asio::this_coro::executor, 50ms);  // all three are waiting
    // The pause of 50 ms is shorter than the 200 ms the probe answer takes, so the abort hits a
    // task that is still queued, ahead of the third.
    co_await real.async_wait(boost::asio::use_awaitable);
    abandoned.abort();
    EXPECT_EQ(co_await first.join(), r.base + "/api/a");
    EXPECT_FALSE(co_await abandoned.join());
    // Had the aborted task stayed in the queue, the guard would have been handed to it and this
    // join would not finish.
    EXPECT_EQ(co_await third.join(), r.base + "/api/c");
    // No client is involved here, so the answer comes from the process-wide cache and the probe
    // count stays at one.
    EXPECT_EQ(co_await platform_config(r.base, r.options), r.base + "/api");
  }));
  EXPECT_EQ(fake.probe_count(), 1u);
}

TEST_F(PlatformClientTest, FailedDiscoveryUsesTheBaseForOneCallAndAsksAgainNext) {
  FakePlatform fake;
  auto r = remote(fake);
  // Only the first probe is scripted to fail; the second gets the fake's usual answer, which puts
  // the API under /api.
  fake.script("GET /api/config/platform", ScriptedReply::json(503, "{}"));
  PlatformClient client(r.base, r.options);
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    EXPECT_EQ(co_await client.api_url("/auth/me"), r.base + "/auth/me");
    EXPECT_EQ(client.known_api_base(), std::nullopt);
    EXPECT_EQ(co_await client.api_url("/auth/me"), r.base + "/api/auth/me");
    // The base is stored by now, so this call asks nothing and the count ends at two.
    EXPECT_EQ(co_await client.api_url("/x"), r.base + "/api/x");
  }));
  EXPECT_EQ(fake.probe_count(), 2u);
}

TEST_F(PlatformClientTest, UnreachablePlatformLeavesTheCellEmpty) {
  PlatformClient client("http://127.0.0.1:" + std::to_string(test_support::refused_port()) + "/");
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    EXPECT_EQ(co_await client.api_url("/auth/me"), client.base_url() + "/auth/me");
  }));
  EXPECT_EQ(client.known_api_base(), std::nullopt);
}

TEST_F(PlatformClientTest, LoopbackBasesAreProbedByEveryNewClient) {
  FakePlatform fake(FakePlatform::ApiAt::root);
  const std::string bases[] = {fake.base_url(), "http://localhost:" + std::to_string(fake.port())};
  for (const auto& base : bases) {
    ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
      for (int i = 0; i < 2; ++i) {
        PlatformClient client(base);
        EXPECT_EQ(co_await client.api_url("/auth/me"), base + "/auth/me");
        EXPECT_EQ(co_await client.api_url("/auth/me"), base + "/auth/me");  // the client's own cell
      }
    }));
  }
  // Two spellings of the address times two clients, one probe each: a client's second call uses
  // its own stored base, and no client profits from another's.
  EXPECT_EQ(fake.probe_count(), 4u);
}

TEST(PlatformRequest, IdsBecomeOnePathSegment) {
  // Letters, digits and the marks - . _ ~ stay as they are; the other bytes here become percent
  // escapes, so the two bytes of an accented letter give two of them. Empty and dot ids have no
  // encoded form at all, since URL handling would resolve a dot segment away and so change the
  // route.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"3f2c9a7e-1b2d-4c5e-8f90-123456789abc", "3f2c9a7e-1b2d-4c5e-8f90-123456789abc"},
      {"agent_1.v2~x", "agent_1.v2~x"},
      {"../../auth/me", "..%2F..%2Fauth%2Fme"},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"\xC3\xA9", "%C3%A9"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(request::path_segment(id), want) << id;
}

TEST(PlatformRequest, SessionsTravelOnlyOverHttpsOrToThisComputer) {
  const std::pair<const char*, bool> cases[] = {
      {"https://velmor.example/api/auth/me", true},
      {"http://127.0.0.1:8080/auth/me", true},
      {"http://localhost/auth/me", true},
      {"http://[::1]:3000/auth/me", true},
      {"http://velmor.example/api/auth/me", false},
      {"http://127.0.0.1.velmor.example/", false},
      {"ftp://127.0.0.1/", false},
      {"not a url", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(request::secure_for_session(url), want) << url;
}

// Each operation's texts for the failures every operation shares.
struct Operation {
  const char* name;
  std::function<rt::Task<std::string>(const PlatformClient&)> run;  // "ok" or the error's display text
  const char* route;                                                // as it reaches the fake
};

template <class T>
std::string outcome(const std::expected<T, EdgeError>& r) {
  return r ? "ok" : r.error().display();
}

// Parsed from a fixed valid text, so the dereference holds; the same text stands in the route of
// the controls poll below.
const base::text::Uuid kRun = *base::text::Uuid::parse("0b6f2a1e-8c4d-4e2f-9a1b-2c3d4e5f6a7b");

// The ids passed to each call reappear in its route, and the routes lack "/api", so a test that
// scripts them needs a fake with its API at the root.
std::vector<Operation> operations() {
  return {
      {"register node",
       [](const PlatformClient& c) -> rt::Task<std::string> {
         co_return outcome(co_await register_node(c, "s", "node-1", "PC", std::nullopt));
       },
       "PUT /edge/nodes/me"},
      {"poll tasks",
       [](const PlatformClient& c) -> rt::Task<std::string> {
         co_return outcome(co_await poll_tasks(c, "s", "node-1", 25));
       },
       "POST /edge/nodes/node-1/tasks/poll"},
      {"post result",
       [](const PlatformClient& c) -> rt::Task<std::string> {
         co_return outcome(co_await post_task_result(c, "s", "t1", true, std::nullopt, std::nullopt, {}));
       },
       "POST /edge/tasks/t1/result"},
      {"post activity",
       [](const PlatformClient& c) -> rt::Task<std::string> {
         co_return outcome(co_await post_task_activity(c, "s", "t1", "k", "m"));
       },
       "POST /edge/tasks/t1/activity"},
      {"runtime config",
       [](const PlatformClient& c) -> rt::Task<std::string> {
         co_return outcome(co_await agent_runtime_config(c, "s", "a1"));
       },
       "GET /edge/agents/a1/runtime-config"},
      {"rag search",
       [](const PlatformClient& c) -> rt::Task<std::string> {
         co_return outcome(co_await rag_search(c, "s", "a1", "q", 5));
       },
       "POST /edge/agents/a1/rag-search"},
      {"poll personal model controls",
       [](const PlatformClient& c) -> rt::Task<std::string> {
         co_return outcome(co_await poll_personal_model_controls(c, "s", "secret", kRun, -1, 25));
       },
       "POST /edge/personal-runs/0b6f2a1e-8c4d-4e2f-9a1b-2c3d4e5f6a7b/controls/poll"},
      {"me",
       [](const PlatformClient& c) -> rt::Task<std::string> {
         auto r = co_await me(c, "s");
         // me has a third outcome: the call succeeds but holds no user, which must be told apart
         // from "ok" before outcome() sees it.
         co_return r && !*r ? "nobody" : outcome(r);
       },
       "GET /auth/me"},
  };
}

TEST_F(PlatformClientTest, StatusFailureTextsOfEveryOperation) {
  const char* const v = "velmor platform error: ";
  // An empty text stands for a success without a user, which is how me answers a 401. The other
  // operations do not treat 401 alike: some ask for a new sign-in, others just report the status.
  const std::map<std::string, std::map<int, std::string>> want = {
      {"register node",
       {{401, "register node: session expired \u2014 sign in to Velmor again"},
        {403, "register node: unexpected status 403 Forbidden"},
        {500, "register node: unexpected status 500 Internal Server Error"},
        {599, "register node: unexpected status 599 <unknown status code>"}}},
      {"poll tasks",
       {{401, "poll tasks: session expired \u2014 sign in to Velmor again"},
        {500, "poll tasks: unexpected status 500 Internal Server Error"}}},
      {"post result",
       {{401, "post result: unexpected status 401 Unauthorized"},
        {500, "post result: unexpected status 500 Internal Server Error"}}},
      {"post activity",
       {{401, "post activity: status 401 Unauthorized"}, {404, "post activity: status 404 Not Found"}}},
      {"runtime config",
       {{401, "runtime config: session expired \u2014 sign in to Velmor again"},
        {502, "runtime config: unexpected status 502 Bad Gateway"}}},
      {"rag search",
       {{401, "rag search: unexpected status 401 Unauthorized"},
        {599, "rag search: unexpected status 599 <unknown status code>"}}},
      {"poll personal model controls",
       {{401, "poll personal model controls: session expired \u2014 sign in again"},
        {403, "poll personal model controls: unexpected status 403 Forbidden"}}},
      {"me", {{401, ""}, {500, "me: unexpected status 500 Internal Server Error"}}},
  };
  FakePlatform fake(FakePlatform::ApiAt::root);
  PlatformClient client(fake.base_url());
  for (const auto& op : operations()) {
    // at() throws for a name without an entry, so an operation added to operations() needs texts
    // here as well.
    for (const auto& [status, text] : want.at(op.name)) {
      fake.script(op.route, ScriptedReply::json(static_cast<std::uint16_t>(status), R"({"task":null})"));
      auto got = runtime.block_on(op.run(client));
      ASSERT_TRUE(got) << op.name;
      EXPECT_EQ(*got, text.empty() ? "nobody" : v + text) << op.name << " " << status;
    }
  }
}

TEST_F(PlatformClientTest, NoReplyTextsCarryTheOperationPrefix) {
  PlatformClient client("http://127.0.0.1:" + std::to_string(test_support::refused_port()));
  for (const auto& op : operations()) {
    auto got = runtime.block_on(op.run(client));
    ASSERT_TRUE(got) << op.name;
    EXPECT_TRUE(got->starts_with(std::string("velmor platform error: ") + op.name + ": ")) << *got;
    // With no reply there is no status, so the wording used for a bad status must not appear. The
    // failed probe before it leaves no trace, as api_url falls back to the base.
    EXPECT_EQ(got->find("unexpected"), std::string::npos) << *got;
  }
}

TEST_F(PlatformClientTest, PlainHttpToAnotherHostNeverCarriesTheSession) {
  FakePlatform fake;
  auto r = remote(fake);
  // The base is plain http under a name that is not loopback, so each operation must stop before
  // its own request; at most the probe gets out, and it carries no session.
  PlatformClient client(r.base, r.options);
  for (const auto& op : operations()) {
    auto got = runtime.block_on(op.run(client));
    ASSERT_TRUE(got) << op.name;
    EXPECT_EQ(*got, std::string("velmor platform error: ") + op.name +
                        ": the platform address (setting velmor_base_url) must use https unless it is on this "
                        "computer; the session is not sent over plain http");
  }
  for (const auto& request : fake.requests()) EXPECT_EQ(request.target, "/api/config/platform");
}

TEST_F(PlatformClientTest, IdsCannotRedirectTheSessionToAnotherRoute) {
  FakePlatform fake(FakePlatform::ApiAt::root);
  fake.add_session("s", R"({"id":"u1"})");
  PlatformClient client(fake.base_url());
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    // Unescaped, this id would lead to /auth/me with the rest of the path as a query; escaped, it
    // remains one segment.
    EXPECT_TRUE(co_await post_task_result(client, "s", "../../auth/me?x=", true, std::nullopt, std::nullopt, {}));
    auto dots = co_await agent_runtime_config(client, "s", "..");
    CO_ASSERT_TRUE(!dots);
    EXPECT_EQ(dots.error().display(),
              "velmor platform error: runtime config: the agent id is empty or a dot segment and cannot be sent");
  }));
  const auto requests = fake.requests();
  // The ".." id was refused while its route was being built, so it adds neither a request nor a
  // probe.
  ASSERT_EQ(requests.size(), 2u);  // the probe and the one result
  EXPECT_EQ(requests[1].target, "/edge/tasks/..%2F..%2Fauth%2Fme%3Fx%3D/result");
}

}  // namespace
}  // namespace edge::velmor
