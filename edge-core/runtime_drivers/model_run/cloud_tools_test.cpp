// The run's cloud event channel and its cloud tools: numbering under concurrent emitters, the closed channel,
// the checks of a call, results and aborts, and the application of the platform's controls.
#include "edge-core/runtime_drivers/model_run/cloud_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "tests/support/virtual_time.hpp"

namespace rt = base::rt;
namespace json = base::json;
namespace pr = edge::personal_runtimes;
namespace mr = edge::personal_runtimes::model_run;
using namespace std::chrono_literals;
using base::text::Uuid;
using pr::ProviderErrorCode;

namespace {

const Uuid kRun = *Uuid::parse("11111111-2222-4333-8444-555555555555");

// The only tool on offer in these tests, so a call under another name must be denied.
std::vector<pr::CloudToolDefinition> search_tool() {
  return {pr::CloudToolDefinition{"web_search", "Search the web", json::Value(json::Object{{"type", "object"}})}};
}

json::Value object_args() { return json::Value(json::Object{{"q", "velmor"}}); }

// Every event queued so far, without waiting.
std::vector<pr::PersonalModelRunEvent> drain(rt::Receiver<pr::PersonalModelRunEvent>& rx, rt::Runtime& runtime) {
  std::vector<pr::PersonalModelRunEvent> out;
  for (;;) {
    // Two layers come back: the outcome of block_on outside, the event or nothing inside. A
    // receive that stays empty for 1ms loses the race and ends the drain, as does a closed
    // channel.
    auto got = runtime.block_on([&]() -> rt::Task<std::optional<pr::PersonalModelRunEvent>> {
      auto r = co_await rt::race(rx.recv(), rt::sleep(1ms));
      if (r.index() == 0) co_return std::move(std::get<0>(r));
      co_return std::nullopt;
    });
    if (!got || !*got) return out;
    out.push_back(std::move(**got));
  }
}

class CloudToolsTest : public support::VirtualTimeTest {
 protected:
  // The tools get copies of the sink and the token. Copies of the token share one cancelled state,
  // which is why tests can read the effect of an abort or a cancel on the fixture's own interrupt.
  CloudToolsTest() {
    auto [s, r] = mr::cloud_event_channel(kRun, clock);
    sink.emplace(std::move(s));
    rx.emplace(std::move(r));
    tools = mr::make_cloud_tools(kRun, search_tool(), *sink, interrupt);
  }
  rt::CancellationToken interrupt;
  std::optional<mr::CloudEventSink> sink;
  std::optional<rt::Receiver<pr::PersonalModelRunEvent>> rx;
  std::shared_ptr<mr::ModelRunCloudTools> tools;
};

TEST(CloudEventChannel, ConcurrentEmittersGetSequencesFromZeroWithoutGaps) {
  auto [sink, rx] = mr::cloud_event_channel(kRun);
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t) {
    // Each thread emits through its own copy of the sink, so the copies must share one counter: 4
    // threads with 250 events each have to give the numbers 0 to 999.
    emitters.emplace_back([sink = sink] {
      for (int i = 0; i < 250; ++i) ASSERT_TRUE(mr::relay_cloud_events(sink, pr::run_events::Heartbeat{}));
    });
  }
  for (auto& e : emitters) e.join();
  auto runtime = rt::Runtime::current_thread();
  auto events = drain(rx, runtime);
  ASSERT_EQ(events.size(), 1000u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Compares the number with the place in the queue. Were numbering and queueing two separate
    // steps, one thread could take 7, another take 8 and queue it first, and this would fail.
    EXPECT_EQ(events[i].sequence, i);
    EXPECT_EQ(events[i].protocol_version, 3u);
    EXPECT_EQ(events[i].run_id, kRun);
    if (i > 0) {
      // Times may be equal, as many events fall within one millisecond, but must not run backwards
      // in queue order.
      EXPECT_LE(base::text::unix_millis(events[i - 1].emitted_at), base::text::unix_millis(events[i].emitted_at));
    }
  }
}

TEST(CloudEventChannel, AnEmitAfterTheReceiverIsGoneFailsAndUsesNoSequence) {
  auto [sink, rx] = mr::cloud_event_channel(kRun);
  // Shows that the channel works and starts at 0 before the receiver goes. The block after it
  // moves the receiver into a local, which is destroyed at the closing brace.
  ASSERT_EQ(mr::relay_cloud_events(sink, pr::run_events::Heartbeat{}), 0u);
  { auto gone = std::move(rx); }
  // Tried twice, so that the failure is shown to repeat in the same form.
  for (int i = 0; i < 2; ++i) {
    auto closed = mr::relay_cloud_events(sink, pr::run_events::Completed{"x"});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code, ProviderErrorCode::workspace_offline);
    EXPECT_EQ(closed.error().message, "the cloud event channel closed");
    EXPECT_FALSE(closed.error().retryable);
  }
}

TEST_F(CloudToolsTest, CallsThatFailTheirChecks) {
  // Sits exactly on the limit when characters are counted and one over it when bytes are. It is
  // used below both ways: with a letter added it must be refused, alone it must be accepted.
  const std::string multibyte_256 = std::string(255, 'a') + "\xC3\xA9";  // 256 characters, 257 bytes
  struct Case {
    std::string name;
    std::string call_id;
    std::string tool;
    json::Value arguments;
    ProviderErrorCode code;
    std::string message;
  };
  // Each case breaks one rule and keeps the others, so the expected message tells which check
  // answered. The string "{}" only looks like an object: it is a JSON string and must be refused,
  // not parsed.
  const std::vector<Case> cases = {
      {"empty id", "", "web_search", object_args(), ProviderErrorCode::protocol_mismatch,
       "tool call id must contain between 1 and 256 characters"},
      {"257 characters", multibyte_256 + "b", "web_search", object_args(), ProviderErrorCode::protocol_mismatch,
       "tool call id must contain between 1 and 256 characters"},
      {"array arguments", "c1", "web_search", json::Value(json::Array{}), ProviderErrorCode::protocol_mismatch,
       "tool arguments must be a JSON object"},
      {"string arguments", "c1", "web_search", json::Value("{}"), ProviderErrorCode::protocol_mismatch,
       "tool arguments must be a JSON object"},
      {"name in other case", "c1", "Web_Search", object_args(), ProviderErrorCode::policy_denied,
       "Web_Search is not available to this model turn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runtime.block_on(mr::check_tool_call(tools, c.call_id, c.tool, c.arguments));
    // The outer value says that the runtime finished the task, the inner one is the answer of the
    // call.
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().code, c.code);
    EXPECT_EQ(r->error().message, c.message);
    EXPECT_FALSE(r->error().retryable);
  }
  // A refused call leaves no trace: the platform hears nothing of it and no entry waits for a
  // result.
  EXPECT_TRUE(drain(*rx, runtime).empty());
  EXPECT_EQ(tools->pending_count(), 0u);

  // 256 characters of which one takes two bytes: accepted, announced and left waiting.
  auto waiting = runtime.block_on([&]() -> rt::Task<void> {
    auto r = co_await rt::race(mr::check_tool_call(tools, multibyte_256, "web_search", object_args()), rt::sleep(1s));
    // Index 1 means that the sleep ended first: the call passed its checks and was still waiting,
    // since nobody sends a result here.
    EXPECT_EQ(r.index(), 1u);
  });
  EXPECT_TRUE(waiting);
  auto events = drain(*rx, runtime);
  ASSERT_EQ(events.size(), 1u);
  const auto& call = std::get<pr::run_events::ToolCall>(events[0].body);
  EXPECT_EQ(call.call_id, multibyte_256);
  EXPECT_EQ(call.name, "web_search");
  EXPECT_EQ(call.arguments, object_args());
}

namespace rr = edge::run_records;

// The defaults make a control that fits the fixture's run; a test overrides the version or the run
// to have it refused. All three payload fields are filled so that a lost one would show, and
// success is false because a tool's own failure must still arrive as a result.
rr::PersonalModelToolResult tool_result(std::string call_id, std::uint32_t version = 3, Uuid run = kRun) {
  rr::PersonalModelToolResult r;
  r.protocol_version = version;
  r.run_id = run;
  // Any number does, as apply_control does not look at the sequence of a control.
  r.sequence = 4;
  r.call_id = std::move(call_id);
  r.content = "no results";
  r.success = false;
  r.images = {rr::RuntimeToolImage{"image/png", "iVBORw0KGgo=", std::nullopt}};
  return r;
}

TEST_F(CloudToolsTest, AToolResultReachesItsCallerUnchangedAndADuplicateIdIsRefusedMeanwhile) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto first = rt::spawn(mr::check_tool_call(tools, "c1", "web_search", object_args()));
    // Lets the spawned call run until it has registered c1; without this pause the second call
    // could come first and be the one that waits.
    co_await rt::sleep(1s);
    auto second = co_await mr::check_tool_call(tools, "c1", "web_search", object_args());
    CO_ASSERT_TRUE(!second);
    EXPECT_EQ(second.error().message, "duplicate tool call id c1");
    EXPECT_EQ(second.error().code, ProviderErrorCode::protocol_mismatch);
    // The refused duplicate must neither end the first call nor take its place in the pending map.
    EXPECT_FALSE(first.is_finished());

    // Sent after the duplicate was refused, so its arrival also shows that the first call's sender
    // is still the registered one.
    EXPECT_TRUE(mr::apply_control(*tools, rr::PersonalModelRunControl(tool_result("c1"))));
    auto got = co_await first.join();
    // The join and the call both have to succeed before the result may be read.
    CO_ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->content, "no results");
    EXPECT_FALSE((*got)->success);
    EXPECT_EQ((*got)->images, tool_result("c1").images);
    EXPECT_EQ(tools->pending_count(), 0u);
  }));
}

TEST_F(CloudToolsTest, AbortEndsEveryWaitingCallAndLaterCallsAtOnce) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    std::vector<rt::JoinHandle<std::expected<mr::CloudToolResult, pr::ProviderFailure>>> calls;
    for (auto id : {"a", "b", "c"}) calls.push_back(rt::spawn(mr::check_tool_call(tools, id, "web_search", object_args())));
    // Gives all three spawned calls time to register, so the abort meets them waiting and not on
    // their way in.
    co_await rt::sleep(1s);
    EXPECT_EQ(tools->pending_count(), 3u);
    mr::abort_pending_tool_calls(*tools);
    EXPECT_TRUE(interrupt.is_cancelled());
    // Joining each call proves that none is left hanging by the abort.
    for (auto& call : calls) {
      auto r = co_await call.join();
      CO_ASSERT_TRUE(r && !*r);
      EXPECT_EQ(r->error().message, "the model turn ended before its tool result arrived");
      EXPECT_EQ(r->error().code, ProviderErrorCode::turn_cancelled);
    }
    // Passes the checks and registers like any other call, but its race meets the fired token at
    // once. The count of 0 below shows that it removed its own entry.
    auto late = co_await mr::check_tool_call(tools, "d", "web_search", object_args());
    CO_ASSERT_TRUE(!late);
    EXPECT_EQ(late.error().message, "the model turn ended before its tool result arrived");
    EXPECT_EQ(tools->pending_count(), 0u);
  }));
}

TEST_F(CloudToolsTest, AClosedEventChannelFailsTheCallAndLeavesNoPendingEntry) {
  // Destroys the receiver before the call, which still passes its checks and registers; only the
  // announcement fails. The pending count of 0 therefore shows that the registration was undone.
  rx.reset();
  auto r = runtime.block_on(mr::check_tool_call(tools, "c1", "web_search", object_args()));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().message, "the cloud event channel closed");
  EXPECT_EQ(tools->pending_count(), 0u);
}

TEST_F(CloudToolsTest, ControlsThatAreRefused) {
  const auto other = *Uuid::parse("99999999-2222-4333-8444-555555555555");
  rr::PersonalModelCancel cancel_v2{2, kRun, 1, {}};
  struct Case {
    std::string name;
    rr::PersonalModelRunControl control;
    ProviderErrorCode code;
    std::string display;
  };
  // No call is pending in this test. The version and run cases would end in session_not_found if
  // the lookup came first, so their codes also prove the order of the checks.
  const std::vector<Case> cases = {
      {"version 2", tool_result("c1", 2), ProviderErrorCode::protocol_mismatch,
       "ProtocolMismatch: model-run control uses protocol v2, this Desktop speaks v3"},
      {"cancel of version 2", cancel_v2, ProviderErrorCode::protocol_mismatch,
       "ProtocolMismatch: model-run control uses protocol v2, this Desktop speaks v3"},
      {"another run", tool_result("c1", 3, other), ProviderErrorCode::protocol_mismatch,
       "ProtocolMismatch: received a control for another personal model run"},
      {"unknown call", tool_result("nope"), ProviderErrorCode::session_not_found,
       "SessionNotFound: tool call nope is no longer pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = mr::apply_control(*tools, c.control);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().display(), c.display);
  }
  // Covers the version 2 cancel above: a refused control must have no effect on the run.
  EXPECT_FALSE(interrupt.is_cancelled());
  EXPECT_TRUE(mr::apply_control(*tools, rr::PersonalModelCancel{3, kRun, 2, {}}));
  EXPECT_TRUE(interrupt.is_cancelled());
}

}  // namespace
