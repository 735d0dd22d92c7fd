// The runner's preparation: the refresh of cloud-linked agents, the provider and its credential, chats.

#include "edge-core/agent/runner.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/rt/clock.hpp"
#include "edge-core/agent/prepare.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "platform/credentials.hpp"
#include "platform/fake_credentials.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/tool_context.hpp"

namespace edge::agent {
namespace {

namespace json = base::json;
namespace rt = base::rt;
namespace cred = platform::credentials;
using namespace std::chrono_literals;
using test_support::FakePlatform;
using test_support::FakeProvider;
using test_support::ScriptedReply;

class NamedTool final : public tools::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  llm::ToolDefinition definition() const override { return {name_, "d", std::nullopt, json::Object{}}; }
  rt::Task<tools::ToolResult> call(const tools::ToolContext&, json::Value) const override { co_return name_; }

 private:
  std::string name_;
};

// The same key scripts replies and counts requests, and its `p-1` has to match the `platform_id`
// that agent() sets.
constexpr std::string_view kConfigRoute = "GET /api/edge/agents/p-1/runtime-config";

// Starts each test signed in, with an Anthropic key stored and one model answer queued. Tests take
// away or break what they need to, then read the outcome from the requests the two fakes recorded.
class RunnerTest : public ::testing::Test {
 public:
  RunnerTest() {
    fake_platform.add_session("sess", "{}");
    EXPECT_TRUE(secrets->set(secrets::session_name, "sess"));
    // The provider keys live under the "llm/" prefix, which the failing-store case below uses to
    // break them without touching the session.
    EXPECT_TRUE(secrets->set("llm/anthropic", "sk-test"));
    provider.push(FakeProvider::anthropic_text("answer"));
  }

  // With `linked` false there is no `platform_id`, and so no refresh request. "computer_use" is
  // what admits "computer_windows"; "fs_list" is offered without it.
  records::AgentSpec agent(bool linked = true) const {
    records::AgentSpec a;
    a.id = base::text::Uuid::new_v4();
    a.name = "local name";
    a.system_prompt = "Local prompt.";
    a.model = {records::ProviderKind::anthropic, "local-model", provider.anthropic_base_url()};
    a.max_turns = 3;
    if (linked) a.platform_id = "p-1";
    a.tools_enabled = {"computer_use"};
    return a;
  }

  // An empty URL selects the fake platform. The runner shares the fixture's secret store, so a
  // test can still change the secrets after building it.
  LocalAgentRunner runner(std::string platform_url = "") const {
    return LocalAgentRunner(platform_url.empty() ? fake_platform.base_url() : platform_url, secrets, registry);
  }

  // Two layers can fail: block_on() may yield nothing, or the run may yield an error. The first is
  // turned into an error of the second kind, so callers check a single result and never
  // dereference an empty one.
  RunResult run(const LocalAgentRunner& r, const records::AgentSpec& spec) {
    auto done = f.runtime.block_on(r.run(spec, "task", f.context, token));
    EXPECT_TRUE(done);
    return done ? std::move(*done) : RunResult(std::unexpected(EdgeError::llm("no result")));
  }

  // What the provider's first request offered and asked.
  json::Value sent() const {
    const auto requests = provider.requests();
    EXPECT_FALSE(requests.empty());
    // EXPECT_FALSE doesn't leave the function, so this return is what keeps `requests[0]` from
    // reading an empty list.
    if (requests.empty()) return {};
    return *json::parse(requests[0].body);
  }
  std::vector<std::string> offered_tools() const {
    std::vector<std::string> out;
    // `find` gives back a pointer, so the parsed body needs a named local that lives until the
    // loop is done.
    const auto body = sent();
    if (const auto* list = body.find("tools")) {
      for (const auto& t : list->as_array()) out.push_back(t.find("name")->as_string());
    }
    return out;
  }

  test_support::ToolContextFixture f;
  FakePlatform fake_platform;
  FakeProvider provider;
  // Kept apart from the store built on it, so that a test can inject faults underneath the store.
  std::shared_ptr<cred::MemoryBackend> backend = std::make_shared<cred::MemoryBackend>();
  std::shared_ptr<secrets::SecretStore> secrets = std::make_shared<secrets::CredentialSecretStore>(backend);
  // One ordinary tool and one that needs computer use: the offered list then shows whether that
  // permission took effect.
  std::shared_ptr<const tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>(
      std::vector<std::shared_ptr<const tools::Tool>>{std::make_shared<NamedTool>("fs_list"),
                                                       std::make_shared<NamedTool>("computer_windows")},
      std::make_shared<tools::ComputerControl>());
  rt::CancellationToken token;
};

TEST_F(RunnerTest, AnAgentWithoutPlatformIdRunsAsGivenWithTheHostTools) {
  auto out = run(runner(), agent(false));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->text, "answer");
  // The session is stored and the platform is up, so only the absent `platform_id` can account for
  // there being no request.
  EXPECT_TRUE(fake_platform.requests().empty());
  EXPECT_EQ(sent().find("model")->as_string(), "local-model");
  EXPECT_EQ(offered_tools(), (std::vector<std::string>{"fs_list", "computer_windows"}));
}

TEST_F(RunnerTest, ACloudLinkedAgentTakesThePlatformsConfiguration) {
  struct Case {
    std::string name;
    std::string config;
    std::string model;
    std::string prompt_start;
    std::vector<std::string> tools;
  } cases[] = {
      {"one collection adds the knowledge search last",
       R"({"name":"Remote","system_prompt":"Remote prompt.","model":"remote-model","tools_enabled":["computer_use"],)"
       R"("collections":["kb"],"documents":[],"skills":[]})",
       "remote-model", "Remote prompt.\n\nStanding rules:", {"fs_list", "computer_windows", "memory_search"}},
      {"a blank prompt keeps the local one; an empty tool list drops computer use",
       R"({"name":"Remote","system_prompt":"   ","model":"remote-model","tools_enabled":[],"collections":[]})",
       "remote-model", "Local prompt.\n\nStanding rules:", {"fs_list"}},
      {"an unreadable configuration leaves the stored agent", R"({"name":)", "local-model",
       "Local prompt.\n\nStanding rules:", {"fs_list", "computer_windows"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own fixture, as the queued answer, the recorded requests and the secrets
    // would otherwise carry over. TestBody() is pure virtual in the gtest base class and has to be
    // defined before a fixture can be created by hand.
    struct Fresh : RunnerTest {
      void TestBody() override {}
    } t;
    t.fake_platform.set_runtime_config("p-1", c.config);
    auto out = t.run(t.runner(), t.agent());
    ASSERT_TRUE(out) << out.error().display();
    // One request is expected even for the truncated JSON, so an unreadable reply isn't asked for
    // again.
    EXPECT_EQ(t.fake_platform.requests_to(kConfigRoute).size(), 1u);
    EXPECT_EQ(t.sent().find("model")->as_string(), c.model);
    EXPECT_TRUE(t.sent().find("system")->as_string().starts_with(c.prompt_start));
    EXPECT_EQ(t.offered_tools(), c.tools);
  }
}

// Three ways for the refresh to bring nothing back. In each one the run must still succeed with
// the stored model and tools.
TEST_F(RunnerTest, RefreshIsSkippedOrAbandonedWithoutFailingTheRun) {
  struct Case {
    std::string name;
    std::function<void(RunnerTest&)> setup;
    bool platform_reachable;
    std::size_t config_requests;
  } cases[] = {
      {"no session", [](RunnerTest& t) { EXPECT_TRUE(t.secrets->remove(secrets::session_name)); }, true, 0},
      {"platform unreachable", [](RunnerTest&) {}, false, 0},
      {"no configuration on the platform", [](RunnerTest&) {}, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Fresh : RunnerTest {
      void TestBody() override {}
    } t;
    c.setup(t);
    // The session stays stored in the unreachable case, so its count of 0 comes from the address
    // and not from being signed out.
    const auto url = c.platform_reachable ? std::string() : "http://127.0.0.1:" + std::to_string(test_support::refused_port());
    auto out = t.run(t.runner(url), t.agent());
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(t.fake_platform.requests_to(kConfigRoute).size(), c.config_requests);
    EXPECT_EQ(t.sent().find("model")->as_string(), "local-model");
    EXPECT_EQ(t.offered_tools(), (std::vector<std::string>{"fs_list", "computer_windows"}));
  }
}

TEST_F(RunnerTest, ACancelDuringTheRefreshEndsTheRunAsCancelled) {
  // The stalled reply holds the run inside its refresh, so the cancel can't come too late.
  fake_platform.script(std::string(kConfigRoute), ScriptedReply::stall());
  auto r = runner();
  auto done = f.runtime.block_on([&]() -> rt::Task<RunResult> {
    // Waits until the platform has seen the request before cancelling; a cancel sent at once could
    // land before the refresh had begun. The watcher stays in scope until the run has been
    // awaited.
    auto watcher = rt::spawn([this]() -> rt::Task<void> {
      while (fake_platform.requests_to(kConfigRoute).empty()) co_await rt::sleep(2ms);
      token.cancel();
    });
    co_return co_await r.run(agent(), "task", f.context, token);
  });
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error().kind(), EdgeError::Kind::cancelled);
  EXPECT_TRUE(provider.requests().empty());
  const auto events = f.context.activity->recent(10);
  // run() has no early return for the refresh, so the cancel is reported further on, once the run
  // has begun publishing. That is why there are two events here, while a failed credential leaves
  // none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].text, "Run cancelled");
}

TEST_F(RunnerTest, ProviderCredentials) {
  struct Case {
    std::string name;
    records::ProviderKind provider;
    std::function<void(RunnerTest&)> setup;
    std::string error;  // empty: resolved
  } cases[] = {
      {"anthropic without a key", records::ProviderKind::anthropic,
       [](RunnerTest& t) { EXPECT_TRUE(t.secrets->remove("llm/anthropic")); },
       "llm auth error: no API key stored for provider Anthropic — add one in Settings"},
      {"compatible endpoint without a key", records::ProviderKind::open_ai_compat, [](RunnerTest&) {},
       "llm auth error: no API key stored for provider OpenAiCompat — add one in Settings"},
      {"platform models signed out", records::ProviderKind::velmor,
       [](RunnerTest& t) { EXPECT_TRUE(t.secrets->remove(secrets::session_name)); },
       "llm auth error: sign in to Velmor to use platform models"},
      {"a failing store", records::ProviderKind::anthropic,
       [](RunnerTest& t) {
         // Only names under "llm/" fail, with all others read as usual. The expected text shows
         // that a failed read is reported as a store error and not as a missing key.
         t.backend->set_fault([](cred::MemoryBackend::Op, std::string_view name) -> std::optional<cred::Error> {
           if (name.starts_with("llm/")) return cred::Error{cred::ErrorKind::Failed, "locked"};
           return std::nullopt;
         });
       },
       "secret store error: "},
      {"anthropic with a key", records::ProviderKind::anthropic, [](RunnerTest&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Fresh : RunnerTest {
      void TestBody() override {}
    } t;
    c.setup(t);
    // An unlinked agent keeps the refresh out of the way, so the errors come from resolving the
    // provider alone.
    auto spec = t.agent(false);
    spec.model.provider = c.provider;
    auto out = t.run(t.runner(), spec);
    // An empty `error` marks the success case, which must leave here because the checks below
    // require a failure.
    if (c.error.empty()) {
      EXPECT_TRUE(out);
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().display().starts_with(c.error)) << out.error().display();
    // Preparation errors come before the run publishes anything.
    EXPECT_TRUE(t.f.context.activity->recent(10).empty());
    EXPECT_TRUE(t.provider.requests().empty());
  }
}

// The platform's model service lives under the API base the platform names; the configured base URL is ignored.
TEST_F(RunnerTest, PlatformModelsUnderTheApiBase) {
  // Calls resolve_provider() directly, so no model request is made. A failure returns an empty
  // ResolvedProvider, and the comparisons below then fail instead of reading a missing value.
  auto resolve = [&](const LocalAgentRunner& r) {
    auto spec = agent(false);
    spec.model = {records::ProviderKind::velmor, "velmor-model", "https://elsewhere.example/v1"};
    auto done = f.runtime.block_on(resolve_provider(r, spec));
    EXPECT_TRUE(done && *done);
    return done && *done ? **done : ResolvedProvider{};
  };

  auto api = resolve(runner(fake_platform.base_url() + "/"));
  EXPECT_EQ(api.model.base_url, fake_platform.base_url() + "/api/llm");
  EXPECT_EQ(api.model.model, "velmor-model");
  // Platform models use the stored session as their credential, not an "llm/" key.
  EXPECT_EQ(api.credential, "sess");

  FakePlatform at_root(FakePlatform::ApiAt::root);
  EXPECT_EQ(resolve(runner(at_root.base_url())).model.base_url, at_root.base_url() + "/llm");

  // A loopback platform is asked every time.
  resolve(runner(at_root.base_url()));
  // Two resolves went to `at_root`, hence 2; a remembered first answer would have left the count
  // at 1.
  EXPECT_EQ(at_root.probe_count(), 2u);
}

TEST_F(RunnerTest, OnlyAMissingRouteOrASuccessPinsTheApiBase) {
  // A host name of its own, so that the process-wide cache of this run starts empty.
  static std::atomic<int> serial{0};
  // The process id separates parallel test processes and the serial separates repeats within one:
  // the second pass in process 4242 uses "platform-4242-1.test".
  const std::string host = "platform-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".test";
  velmor::PlatformClientOptions options;
  // Leads the invented name to the fake on this machine. The URL itself must not name a loopback
  // host, because those are asked every time and the cache would never come into play.
  options.resolve.push_back({host, "127.0.0.1"});
  const std::string base = "http://" + host + ":" + std::to_string(fake_platform.port());
  LocalAgentRunner r(base, secrets, registry, options);
  auto resolve = [&] {
    auto spec = agent(false);
    spec.model.provider = records::ProviderKind::velmor;
    auto done = f.runtime.block_on(resolve_provider(r, spec));
    // "(failed)" can't equal an expected URL, so a failed resolve shows up in the comparison.
    return done && *done ? (*done)->model.base_url.value_or("") : std::string("(failed)");
  };

  // A rate limit says nothing about where the API lives: this run falls back, the next one asks again.
  fake_platform.script("GET /api/config/platform", ScriptedReply::json(429, "{}"));
  // The 429 gives the "/llm" fallback and pins nothing. The second resolve asks again, finds
  // "/api/llm" and pins it; the third reuses that, so three resolves make 2 probes.
  EXPECT_EQ(resolve(), base + "/llm");
  EXPECT_EQ(resolve(), base + "/api/llm");
  EXPECT_EQ(resolve(), base + "/api/llm");
  EXPECT_EQ(fake_platform.probe_count(), 2u);
}

TEST_F(RunnerTest, ChatsNeedOneTurnWithText) {
  auto r = runner();
  // Two turns are passed, one blank and one empty, so the error depends on their text and not on
  // how many there are.
  auto blank = f.runtime.block_on(r.chat(agent(false), {{"user", " "}, {"assistant", ""}}, f.context, token));
  ASSERT_TRUE(blank);
  ASSERT_FALSE(*blank);
  EXPECT_EQ(blank->error().display(), "llm error: chat: no messages");
  EXPECT_TRUE(f.context.activity->recent(10).empty());
  EXPECT_TRUE(provider.requests().empty());

  // The blank chat never reached the provider, so the one queued answer is still there and sent()
  // will read this chat's request.
  auto answered = f.runtime.block_on(
      r.chat(agent(false), {{"user", "hi"}, {"assistant", "hello"}, {"user", "and now?"}}, f.context, token));
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ((*answered)->text, "answer");
  // Compares serialized text, so the order of the keys counts as well as the order of the turns.
  EXPECT_EQ(json::to_string(*sent().find("messages")),
            R"([{"content":[{"text":"hi","type":"text"}],"role":"user"},)"
            R"({"content":[{"text":"hello","type":"text"}],"role":"assistant"},)"
            R"({"content":[{"text":"and now?","type":"text"}],"role":"user"}])");
  EXPECT_EQ(f.context.activity->recent(1).at(0).text, "answer");
  // recent(n) lists the last n events oldest first: with 1 the first entry is the answer, with 2
  // it is the event before it, which quotes only the last turn.
  EXPECT_EQ(f.context.activity->recent(2).at(0).text, "Task: and now?");
}

}  // namespace
}  // namespace edge::agent
