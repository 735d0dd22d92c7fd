/*
 * Checks how a task is picked out of a poll reply, the exact bytes of the report bodies, and the
 * three operations against a fake platform. The time-out tests use two clocks: real timers wait
 * until the request has reached the fake, then the runtime's virtual clock is moved by the whole
 * request limit, so no test waits that long. Which error text appears shows whether the head or
 * the body was being awaited.
 */
#include "edge-core/velmor/tasks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/rt/task.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/virtual_time.hpp"

namespace edge::velmor {
namespace {

namespace rt = base::rt;
using namespace std::chrono_literals;
using test_support::FakePlatform;
using test_support::ScriptedReply;

constexpr const char* kPoll = "POST /edge/nodes/node-1/tasks/poll";

TEST(PolledTasks, ReadFromThePollReply) {
  struct Case {
    const char* reply;
    std::optional<PolledTask> want;
  };
  // The first three replies hold no task. An empty object and a plain string both count as a task
  // with every default. In the longer cases the numeric id 7 becomes "", the numeric kind 3 leaves
  // "agent", and an empty agent_id is kept as present while a null one is absent.
  const Case cases[] = {
      {R"({"task":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"task":{"id":"t"}}])", std::nullopt},
      {R"({"task":{}})", PolledTask{}},
      {R"({"task":"t1"})", PolledTask{}},
      {R"({"task":{"id":7,"prompt":"p","agent_id":"","kind":"computer","x":1}})",
       PolledTask{"", "p", "", "computer", std::nullopt}},
      {R"({"task":{"id":"t1","prompt":"go","agent_id":null,"kind":3}})", PolledTask{"t1", "go", std::nullopt, "agent", {}}},
      {R"({"task":{"id":"t1","personal_runtime":null}})", PolledTask{"t1", "", std::nullopt, "agent", std::nullopt}},
  };
  for (const auto& c : cases) {
    auto reply = base::json::parse(c.reply);
    ASSERT_TRUE(reply) << c.reply;
    EXPECT_EQ(task_from_poll_reply(*reply), c.want) << c.reply;
  }
}

TEST(TaskResults, BodiesAreByteExact) {
  EXPECT_EQ(task_result_body(true, std::nullopt, std::nullopt, {}),
            R"({"error":null,"files_created":[],"ok":true,"result_text":null})");
  // The C++ literals hold single backslashes and plain quotes; the raw string shows them as JSON
  // escapes them.
  EXPECT_EQ(task_result_body(true, "Done.", std::nullopt, {"C:\\out\\a.txt", "b \"c\""}),
            R"({"error":null,"files_created":["C:\\out\\a.txt","b \"c\""],"ok":true,"result_text":"Done."})");
  EXPECT_EQ(task_result_body(false, std::nullopt, "refused: no grant", {}),
            R"({"error":"refused: no grant","files_created":[],"ok":false,"result_text":null})");
}

TEST(PolledTasks, DelegationReadsAsATaskStartOrIsLeftOut) {
  const std::string start = R"({"protocol_version":1,"task_id":"t-1","agent_id":"a-1",
    "provider_connection_id":"6f1c2a44-8b3e-4d5f-9a01-23456789abcd","device_id":"d-1","task_class":"coding",
    "content":{"kind":"text","text":"fix the build"},"local_workspace_capability_id":"ws-1",
    "policy_snapshot_hash":"h","cancellation_token":"c"})";
  // The two closing braces end the task and the reply around the inserted delegation.
  auto good = base::json::parse(R"({"task":{"id":"t-1","prompt":"fix","personal_runtime":)" + start + "}}");
  ASSERT_TRUE(good);
  auto task = task_from_poll_reply(*good);
  ASSERT_TRUE(task && task->personal_runtime);
  EXPECT_EQ(task->personal_runtime->task_id, "t-1");
  EXPECT_EQ(task->personal_runtime->provider_connection_id.to_string(), "6f1c2a44-8b3e-4d5f-9a01-23456789abcd");

  // This delegation has a task_id and nothing else, which is too little for a TaskStart. It is
  // left out, while the task keeps its id "t-2".
  auto bad = base::json::parse(R"({"task":{"id":"t-2","personal_runtime":{"task_id":"t-2"}}})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(task_from_poll_reply(*bad), (PolledTask{"t-2", "", std::nullopt, "agent", std::nullopt}));
}

class TaskQueueTest : public support::VirtualTimeTest {
 protected:
  // The session is all the setup these routes need here; unlike the poll for controls, they send
  // no node secret.
  TaskQueueTest() { fake.add_session("tok", R"({"id":"u1"})"); }

  // Waits in real time until the fake has `n` requests and a little longer for its reply head to arrive, then
  // moves the runtime's clock on.
  rt::Task<void> advance_after_request(std::size_t n, rt::Duration by) {
    // A steady_timer follows real time, so it fires although the runtime's virtual clock stands
    // still.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (fake.requests().size() < n) {
      timer.expires_after(5ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // The clock must not move before the poll has set its deadline and, for a stalled body,
    // received the head. Otherwise the time-out would hit the wrong wait and give the other error
    // text.
    timer.expires_after(150ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    clock->advance(by);
  }

  // Reduces both layers of the result to one text, so that a poll that succeeds by mistake shows
  // up as "no error" in the comparison.
  std::string poll_error() {
    auto r = runtime.block_on(poll_tasks(client, "tok", "node-1", 25));
    if (!r) return "runtime failed";
    return *r ? "no error" : r->error().display();
  }

  // The API sits at the root of this fake, so the routes here have no "/api" in front.
  FakePlatform fake{FakePlatform::ApiAt::root};
  PlatformClient client{fake.base_url()};
};

TEST_F(TaskQueueTest, PollSendsTheWaitAndReadsTheQueuedTask) {
  fake.queue_task("node-1", R"({"id":"t1","prompt":"Open the report","kind":"computer","agent_id":"a7"})");
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto first = co_await poll_tasks(client, "tok", "node-1", 25);
    // The usual ASSERT macros contain a plain return, which a coroutine does not allow; this
    // variant is used in coroutines instead.
    CO_ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, (PolledTask{"t1", "Open the report", "a7", "computer", std::nullopt}));
    // The first poll took the queued task, so this one succeeds with no task in it.
    auto second = co_await poll_tasks(client, "tok", "node-1", 0);
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(*second, std::nullopt);
  }));
  // Filtering by route leaves out the probe that the client sends before its first poll.
  const auto polls = fake.requests_to(kPoll);
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].body, R"({"wait_seconds":25})");
  EXPECT_EQ(polls[1].body, R"({"wait_seconds":0})");
  EXPECT_EQ(polls[0].header("cookie"), "session=tok");
  EXPECT_EQ(polls[0].header("content-type"), "application/json");
}

TEST_F(TaskQueueTest, EmptyOrUnreadableBodiesAreBadJson) {
  // The expected texts are built from the parser's own errors, so the test fixes how they are
  // passed on and not their wording.
  fake.script(kPoll, ScriptedReply::text(204, ""));
  EXPECT_EQ(poll_error(),
            "velmor platform error: poll tasks: bad json: " + base::json::parse("").error().to_string());
  fake.script(kPoll, ScriptedReply::text(200, "<html>"));
  EXPECT_EQ(poll_error(),
            "velmor platform error: poll tasks: bad json: " + base::json::parse("<html>").error().to_string());
}

TEST_F(TaskQueueTest, StalledBodyTimesOutInVirtualTime) {
  ScriptedReply stalled = ScriptedReply::json(200, "");
  // The reply announces 100 bytes but sends the 8 of {"task": and stops, so the head is accepted
  // and the wait for the body does not end by itself.
  stalled.parts = {{0ms, R"({"task":)"}};
  stalled.content_length = 100;
  fake.script(kPoll, stalled);
  // Spawned first because poll_error() blocks until the poll ends, and the poll ends only when
  // this task moves the clock.
  auto advance = runtime.spawn(advance_after_request(1, kRequestTimeout));
  EXPECT_EQ(poll_error(), "velmor platform error: poll tasks: bad json: request timed out");
  // The clock was moved once by exactly the limit, so the time-out came from virtual time.
  EXPECT_EQ(clock->elapsed(), kRequestTimeout);
  ASSERT_TRUE(runtime.block_on(advance.join()));
}

TEST_F(TaskQueueTest, StalledHeadIsTheTransportTimeout) {
  // No head arrives, so the time-out fails the sending itself and the text has no "bad json" in
  // it.
  fake.script(kPoll, ScriptedReply::stall());
  auto advance = runtime.spawn(advance_after_request(1, kRequestTimeout));
  EXPECT_EQ(poll_error(), "velmor platform error: poll tasks: request timed out");
  ASSERT_TRUE(runtime.block_on(advance.join()));
}

TEST_F(TaskQueueTest, AnAbandonedPollEndsAtItsWaitAndReportsNothing) {
  fake.script(kPoll, ScriptedReply::stall());
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto poll = rt::spawn(poll_tasks(client, "tok", "node-1", 25));
    boost::asio::steady_timer real(co_await boost::asio::this_coro::executor);
    while (fake.requests().size() < 2) {  // the probe, then the poll
      real.expires_after(5ms);
      co_await real.async_wait(boost::asio::use_awaitable);
    }
    // Aborted while the platform still holds the request; joining then gives the error kind
    // aborted instead of a poll result.
    poll.abort();
    auto joined = co_await poll.join();
    CO_ASSERT_TRUE(!joined);
    EXPECT_EQ(joined.error().kind(), rt::ErrorKind::aborted);
  }));
  // One request shows that the poll was not repeated, and the unmoved clock that the abort ended
  // it and not the deadline.
  EXPECT_EQ(fake.requests_to(kPoll).size(), 1u);
  EXPECT_EQ(clock->elapsed(), rt::Duration{0});
}

TEST_F(TaskQueueTest, ResultAndActivityBodies) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    std::optional<std::string> text("Done.");
    std::vector<std::string> files{"a.txt"};
    auto result = co_await post_task_result(client, "tok", "t1", true, text, std::nullopt, files);
    EXPECT_TRUE(result);
    // The message is JSON text itself, to show below that it arrives as an escaped string.
    std::string message(R"({"kind":"x"})");
    // The empty session gets a 401. This operation has no expired-session text, so the error is
    // the activity's own status text.
    auto activity = co_await post_task_activity(client, "", "t1", "personal_runtime.task.event", message);
    CO_ASSERT_TRUE(!activity);
    EXPECT_EQ(activity.error().display(), "velmor platform error: post activity: status 401 Unauthorized");
  }));
  const auto results = fake.requests_to("POST /edge/tasks/t1/result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body, R"({"error":null,"files_created":["a.txt"],"ok":true,"result_text":"Done."})");
  // The whole list is compared: a report carries the cookie but no node secret header.
  EXPECT_EQ(results[0].header_names(), (std::vector<std::string>{"host", "cookie", "content-type", "content-length"}));
  // An empty session is still sent as the cookie; the fake refuses it.
  const auto activity = fake.requests_to("POST /edge/tasks/t1/activity");
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0].header("cookie"), "session=");
  EXPECT_EQ(activity[0].body, R"({"kind":"personal_runtime.task.event","message":"{\"kind\":\"x\"}"})");
}

}  // namespace
}  // namespace edge::velmor
