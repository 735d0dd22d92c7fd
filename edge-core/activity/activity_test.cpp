/*
 * Checks the exact JSON of events, the size and order of the hub's history, and what a subscriber
 * gets after falling behind. The stream test publishes everything before its receiver first runs,
 * so the number of missed events is exact.
 */
#include "edge-core/activity/activity.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/rt/runtime.hpp"
#include "tests/support/virtual_time.hpp"

namespace edge::activity {
namespace {

namespace rt = base::rt;
using Type = ActivityKind::Type;

const auto kId = base::text::Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff").value();

TEST(ActivityEvent, JsonForms) {
  const auto id = base::text::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
  struct Case {
    ActivitySource source;
    ActivityKind kind;
    std::string json;
  };
  // The last case sets a rule on an info event and expects JSON without it.
  const Case cases[] = {
      {ServiceSource{kId, "inbox"}, ActivityKind::policy_denied("denylist"),
       R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","ts":"2025-03-01T10:00:00.120Z","source":{"type":"service",)"
       R"("id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"inbox"},"kind":"policy_denied","rule":"denylist","text":"t"})"},
      {TaskSource{kId, "writer"}, ActivityKind::of(Type::tool_call),
       R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","ts":"2025-03-01T10:00:00.120Z","source":{"type":"task",)"
       R"("run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","agent":"writer"},"kind":"tool_call","text":"t"})"},
      {SystemSource{}, ActivityKind{Type::info, "ignored unless policy_denied"},
       R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","ts":"2025-03-01T10:00:00.120Z","source":{"type":"system"},)"
       R"("kind":"info","text":"t"})"},
  };
  for (const auto& c : cases) {
    // 1740823200 seconds is 2025-03-01T10:00:00Z, and the 120'000'000 nanoseconds appear as
    // ".120".
    ActivityEvent e{id, base::text::Timestamp{1740823200, 120'000'000}, c.source, c.kind, "t"};
    EXPECT_EQ(e.to_json(), c.json);
    EXPECT_TRUE(e.to_value().has_value());
  }
}

TEST(ActivityHub, RecentKeepsTheLastThousandOldestFirst) {
  auto hub = ActivityHub::create();
  EXPECT_TRUE(hub->recent(5).empty());
  // One event more than the history holds, so "1" falls out and "2" to "1001" remain.
  for (int i = 1; i <= 1001; ++i) publish(*hub, SystemSource{}, ActivityKind::of(Type::info), std::to_string(i));
  EXPECT_TRUE(hub->recent(0).empty());
  auto all = hub->recent(1000);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().text, "2");
  EXPECT_EQ(all.back().text, "1001");
  EXPECT_EQ(hub->recent(5000), all);
  auto last = hub->recent(2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].text, "1000");
  // A repeated id would make the set smaller than the list.
  std::set<base::text::Uuid> ids;
  for (const auto& e : all) ids.insert(e.id);
  EXPECT_EQ(ids.size(), all.size());
}

class ActivityStream : public support::VirtualTimeTest {};

TEST_F(ActivityStream, SubscribersSeeLaterEventsAndAreToldWhatTheyMissed) {
  // Read before anything is published; the test expects events to carry this same time, which
  // holds while the virtual clock stands still.
  auto wall = clock->wall_now();
  auto hub = ActivityHub::create(clock);
  // Sent before the subscription, so the receiver doesn't see it, though the history keeps it.
  hub->publish(SystemSource{}, ActivityKind::of(Type::run_started), "before");
  auto rx = hub->subscribe();
  // The channel holds 256 events, so of these 300 the first 44, "0" to "43", are lost to the
  // receiver.
  for (int i = 0; i < 300; ++i) hub->publish(TaskSource{kId, "a"}, ActivityKind::of(Type::tool_call), std::to_string(i));
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto first = co_await rx.recv();
    // The usual ASSERT macros leave with a plain return, which a coroutine doesn't allow.
    CO_ASSERT_TRUE(!first);
    EXPECT_EQ(first.error(), rt::RecvError::lagged(300 - ActivityHub::channel_capacity));
    // The lag is reported once, in place of an event; receiving then goes on with the oldest event
    // still held, "44".
    auto next = co_await rx.recv();
    CO_ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->text, "44");
    EXPECT_EQ(next->ts, base::text::from_time_point(wall));
  }));
  // The history has its own limit: its 301 events are below 1000, so the earliest is still there.
  EXPECT_EQ(hub->recent(1000).front().text, "before");
}

}  // namespace
}  // namespace edge::activity
