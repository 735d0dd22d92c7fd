/*
 * Drives the trigger against a fake platform, with a file-backed secret store and a log file in a
 * temporary directory. The fixture's platform knows one session; tests queue tasks for the node or
 * script replies per route, then check events, recorded requests and log lines. The first test
 * follows tasks through to events, the second covers the ways a run ends around registration, and
 * the third measures back-off on a manual clock.
 */
#include "edge-core/services/cloud_tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/runtime.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_time.hpp"

namespace edge::services::cloud_tasks {
namespace {

namespace rt = base::rt;
using namespace std::chrono_literals;
using test_support::FakePlatform;
using test_support::ScriptedReply;

// Routes are written as method, space, target; the same string keys scripted replies and request
// lookups and is compared with the routes rebuilt from recorded requests.
constexpr const char* kPoll = "POST /api/edge/nodes/node-k1/tasks/poll";
constexpr const char* kRegister = "PUT /api/edge/nodes/me";
constexpr const char* kStart = R"({"protocol_version":1,"task_id":"t3","agent_id":"a-1",
    "provider_connection_id":"6f1c2a44-8b3e-4d5f-9a01-23456789abcd","device_id":"d-1","task_class":"coding",
    "content":{"kind":"text","text":"fix the build"},"local_workspace_capability_id":"ws-1",
    "policy_snapshot_hash":"h","cancellation_token":"c"})";

class CloudTasksTest : public ::testing::Test {
 protected:
  CloudTasksTest() {
    platform.add_session("s1", R"({"id":"u1"})");
    EXPECT_TRUE(base::log::init({.filter = *base::log::Filter::parse("info"),
                                 .output = base::log::Output::file,
                                 .file = dir / "node.log",
                                 .color = false}));
  }
  // The destructor body runs before the members are destroyed, so logging moves off the file
  // before dir goes away.
  ~CloudTasksTest() override {
    (void)base::log::init({.filter = base::log::Filter{}, .output = base::log::Output::standard_error, .color = false});
  }
  void sign_in() { ASSERT_TRUE(store->set(secrets::session_name, "s1")); }
  CloudTasksTrigger trigger() const {
    return CloudTasksTrigger("node-k1", "Desk PC", velmor::PlatformClient(platform.base_url()), store);
  }
  std::vector<std::string> logged() const {
    base::log::flush();
    std::vector<std::string> out;
    std::istringstream in(test_support::read_text(dir / "node.log"));
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("velmor_edge::services: ");
      // 23 is the length of the marker including its trailing space, so only the message is kept;
      // lines without the marker are skipped.
      if (at != std::string::npos) out.push_back(line.substr(at + 23));
    }
    return out;
  }

  // Declared first because the store's path is built from it, and members are initialised in
  // declaration order.
  test_support::TempDir dir;
  std::shared_ptr<secrets::FileSecretStore> store = std::make_shared<secrets::FileSecretStore>(dir / "secrets.json");
  FakePlatform platform;
};

TEST_F(CloudTasksTest, RegistersOnceThenTurnsQueuedTasksIntoEventsAndDropsBlankPrompts) {
  sign_in();
  // 2 spaces, 77 letters and 2 spaces are one character over the limit of 80, so the cut drops
  // just the last space and adds the marker.
  const std::string long_prompt = "  " + std::string(77, 'p') + "  ";  // 81 characters
  platform.queue_task("node-k1", R"({"id":"t1","prompt":"hello"})");
  platform.queue_task("node-k1", R"({"id":"t2","prompt":" \t "})");
  platform.queue_task("node-k1", R"({"id":"t3","prompt":")" + long_prompt + R"(","personal_runtime":)" + kStart + "}");
  auto t = trigger();
  std::vector<supervisor::TriggerEvent> seen;
  rt::Runtime runtime = rt::Runtime::current_thread();
  auto done = runtime.block_on([&]() -> rt::Task<void> {
    auto [events, receiver] = supervisor::event_channel();
    rt::CancellationToken cancel;
    auto running = rt::spawn(t.run(std::move(events), cancel));
    // Three tasks are queued but two events awaited: the blank t2 must yield none, or it would
    // arrive second in place of t3.
    for (int i = 0; i < 2; ++i) {
      auto event = co_await receiver.recv();
      CO_ASSERT_TRUE(event.has_value());
      seen.push_back(std::move(*event));
    }
    cancel.cancel();
    auto ended = co_await running.join();
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->has_value());
  });
  ASSERT_TRUE(done);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].text, "Cloud task: hello");
  EXPECT_EQ(seen[0].variables, (std::unordered_map<std::string, std::string>{{"message", "hello"},
                                                                              {"platform_task_id", "t1"}}));
  EXPECT_FALSE(seen[0].task);
  EXPECT_EQ(seen[1].text, "Cloud task: " + long_prompt.substr(0, 80) + "\u2026");
  EXPECT_EQ(seen[1].variables.at("message"), long_prompt);
  ASSERT_TRUE(seen[1].task);
  EXPECT_EQ(seen[1].task->task_id, "t3");

  // One registration, before the first poll, with the four members and no proof.
  const auto registrations = platform.registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].session, "s1");
  EXPECT_EQ(registrations[0].body, R"({"app_version":"0.1.0","name":"Desk PC","node_key":"node-k1","platform":"windows"})");
  EXPECT_FALSE(registrations[0].proof);
  const auto all = platform.requests();
  std::vector<std::string> routes;
  for (const auto& r : all) routes.push_back(r.method + " " + r.target);
  const auto first_poll = std::find(routes.begin(), routes.end(), kPoll);
  ASSERT_NE(first_poll, routes.end());
  EXPECT_LT(std::find(routes.begin(), routes.end(), kRegister), first_poll);
  const auto polls = platform.requests_to(kPoll);
  // A lower bound, because a fourth poll may already be under way when the cancellation lands.
  ASSERT_GE(polls.size(), 3u);
  EXPECT_EQ(polls[0].body, R"({"wait_seconds":25})");
  EXPECT_EQ(polls[0].header("cookie"), "session=s1");
}

TEST_F(CloudTasksTest, RunsEndWithoutASessionOrARegistrationAndSucceedWhenCancelledWhileRegistering) {
  rt::Runtime runtime = rt::Runtime::current_thread();
  auto t = trigger();
  auto done = runtime.block_on([&]() -> rt::Task<void> {
    auto [events, receiver] = supervisor::event_channel();
    rt::CancellationToken never;
    // The sender is passed by copy here so that the same channel can serve the later runs.
    auto unsigned_run = co_await t.run(events, never);
    CO_ASSERT_TRUE(!unsigned_run.has_value());
    EXPECT_EQ(unsigned_run.error().display(), "config error: cloud tasks: sign in to Velmor to receive tasks");
    EXPECT_TRUE(platform.requests().empty());

    // The fixture gave the platform only the session s1, so this one passes the local lookup and
    // is refused at registration.
    CO_ASSERT_TRUE(store->set(secrets::session_name, "expired").has_value());
    auto refused = co_await t.run(events, never);
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "velmor platform error: register node: session expired \u2014 sign in to Velmor again");
    EXPECT_TRUE(platform.requests_to(kPoll).empty());

    // With the registration left unanswered, only the token can end the run.
    platform.script(kRegister, ScriptedReply::stall());
    rt::CancellationToken cancel;
    auto running = rt::spawn(t.run(events, cancel));
    // Lets the spawned run reach the stalled registration before the token is cancelled.
    co_await rt::sleep(100ms);
    cancel.cancel();
    auto ended = co_await running.join();
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->has_value());
  });
  ASSERT_TRUE(done);
}

TEST_F(CloudTasksTest, FailedPollsBackOffUpToAMinuteAndASignOutEndsTheRunBeforeTheNextPoll) {
  sign_in();
  for (int i = 0; i < 7; ++i) platform.script(kPoll, ScriptedReply::json(500, "{}"));
  platform.script(kPoll, ScriptedReply::json(200, R"({"task":null})"));
  platform.script(kPoll, ScriptedReply::json(503, "{}"));
  // Signs out while this poll is being answered: its task must still be delivered, and the next
  // session lookup ends the run.
  platform.script(kPoll, ScriptedReply::later([this]() -> std::optional<ScriptedReply> {
    EXPECT_TRUE(store->remove(secrets::session_name));
    return ScriptedReply::json(200, R"({"task":{"id":"t9","prompt":"the last one"}})");
  }));
  auto clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime = rt::Runtime::current_thread(clock);
  auto t = trigger();
  std::vector<std::string> texts;
  auto done = runtime.block_on([&]() -> rt::Task<void> {
    auto [events, receiver] = supervisor::event_channel();
    rt::CancellationToken never;
    // The run is awaited to its end before anything is received, so its one event has to fit in
    // the channel's buffer. Moving the sender in lets the channel close with the run, which ends
    // the receive loop below.
    auto ran = co_await t.run(std::move(events), never);
    CO_ASSERT_TRUE(!ran.has_value());
    EXPECT_EQ(ran.error().display(), "config error: cloud tasks: sign in to Velmor to receive tasks");
    while (auto event = co_await receiver.recv()) texts.push_back(event->text);
  });
  ASSERT_TRUE(done);
  // The seven 500s wait 123 seconds in all; the empty answer then resets the delay, so the 503
  // adds 1 second for a total of 124.
  EXPECT_EQ(clock->elapsed(), std::chrono::seconds(1 + 2 + 4 + 8 + 16 + 32 + 60 + 1));
  std::vector<std::string> want;
  for (int wait : {1, 2, 4, 8, 16, 32, 60}) {
    want.push_back("cloud tasks poll error: velmor platform error: poll tasks: unexpected status 500 Internal Server Error; backing off " +
                   std::to_string(wait) + "s");
  }
  want.push_back("cloud tasks poll error: velmor platform error: poll tasks: unexpected status 503 Service Unavailable; backing off 1s");
  EXPECT_EQ(logged(), want);
  EXPECT_EQ(texts, (std::vector<std::string>{"Cloud task: the last one"}));
  // Seven 500s, the empty answer, the 503 and the last task make ten.
  EXPECT_EQ(platform.requests_to(kPoll).size(), 10u);  // none after the sign-out
}

}  // namespace
}  // namespace edge::services::cloud_tasks
