/*
 * Checks how services start, stop and fail, using scripted triggers and a simulated clock on which
 * long waits cost nothing. Tests build specs, drive coroutines through run(), then compare the
 * supervisor's table rows, audit records, activity lines and captured log. stop_service is called
 * here with the ops lock held, while start_service_checked and stop_all are called without it.
 * Once stop_all has run, starts are refused until clear_stopping, so the order of these calls
 * decides what a test sees.
 */
#include "edge-core/services/lifecycle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json/writer.hpp"
#include "edge-core/services/schedule.hpp"
#include "edge-core/services/test_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/files.hpp"

namespace edge::services::supervisor {
namespace {

namespace json = base::json;
namespace rt = base::rt;
using namespace std::chrono_literals;
using services_test::ScriptedTrigger;

class LifecycleTest : public services_test::Fixture {
 protected:
  // Folds the outcome of one start into a string that tests can compare: the error's display text,
  // or "(started)" on success.
  std::string start_error(records::ServiceSpec spec) {
    std::string text = "(started)";
    run([&]() -> rt::Task<void> {
      auto started = co_await start_service_checked(sup(), std::move(spec));
      if (!started) text = started.error().display();
    });
    return text;
  }
  // Throws through at() when the id has no row, so it suits services that were started before; a
  // stopped service keeps its row.
  ServiceState state_of(const base::text::Uuid& id) {
    std::lock_guard lock(sup()->table_mutex);
    return sup()->services.at(id).state;
  }
  // True while the row still has an active run or an open events channel; a finished stop must
  // have cleared both.
  bool holds_run(const base::text::Uuid& id) {
    std::lock_guard lock(sup()->table_mutex);
    const auto& entry = sup()->services.at(id);
    return entry.holds_run() || entry.events.has_value();
  }
  std::string detail_of(const audit::AuditRecord& record) { return json::to_string(record.event.detail); }

  // A service whose trigger is the one the supervisor builds from `trigger`, run through the fixture.
  records::ServiceSpec built_service(std::string name, records::TriggerSpec trigger, records::GrantSet grants = {}) {
    records::ServiceSpec spec;
    // This id serves the build alone. The returned spec gets its id from the fixture's service(),
    // and tests must look rows up by that one.
    spec.id = id(90);
    spec.name = name;
    spec.trigger = trigger;
    auto validated = tools::policy::validate_grants(*sup()->context().denylist, grants);
    EXPECT_TRUE(validated);
    auto built = start_service(sup()->context(), spec, *validated);
    EXPECT_TRUE(built) << built.error().display();
    std::shared_ptr<const TriggerSource> source = built->source;
    // The fixture's service() takes a ScriptedTrigger, so the real trigger is wrapped in one. The
    // lambda shares ownership of the source, which keeps it alive as long as the delegate lives.
    auto delegate = std::make_shared<ScriptedTrigger>([source](EventSender events, rt::CancellationToken cancel) {
      return source->run(std::move(events), std::move(cancel));
    });
    auto out = service(std::move(name), delegate, 0, built->reply);
    out.trigger = std::move(trigger);
    out.grants = std::move(grants);
    out.task_template = "run at {time}";
    return out;
  }
  std::vector<std::string> tasks_run() const {
    std::vector<std::string> out;
    for (const auto& call : runner->calls()) out.push_back(call.task);
    return out;
  }
};

// The second schedule asks for 30 February: it parses and starts, but its search for a time fails.
// Each retry fails the same way, so its row is errored long before the sleep below ends.
TEST_F(LifecycleTest, ScheduleServiceFiresOnMinuteBoundariesAndNeverComingTimesMarkItErrored) {
  auto every_minute = built_service("Minutely", records::Schedule{"* * * * *"});
  auto never = built_service("Never", records::Schedule{"0 0 30 2 *"});
  run([&]() -> rt::Task<void> {
    CO_ASSERT_TRUE(co_await start_service_checked(sup(), every_minute));
    CO_ASSERT_TRUE(co_await start_service_checked(sup(), never));
    // Three minute boundaries and not a fourth, whatever second of the minute the clock started in.
    const auto now = base::text::from_time_point(clock->wall_now());
    // Between 1 and 60 seconds. If the clock starts at second 20, this is 40 s and the whole sleep
    // 190 s: boundaries fall at 40, 100 and 160 s, and the fourth, at 220 s, is out of reach. On
    // an exact boundary the first run comes 60 s later.
    const auto to_next_minute = std::chrono::seconds(60 - now.secs % 60);
    co_await rt::sleep(to_next_minute + 2min + 30s);
  });
  const auto tasks = tasks_run();
  ASSERT_EQ(tasks.size(), 3u);
  std::vector<std::int64_t> fired;
  for (const auto& task : tasks) {
    auto at = base::text::parse_rfc3339(task.substr(std::string("run at ").size()));
    ASSERT_TRUE(at) << task;
    EXPECT_TRUE(task.ends_with(":00+00:00")) << task;
    fired.push_back(at->secs);
  }
  EXPECT_EQ(fired[1] - fired[0], 60);
  EXPECT_EQ(fired[2] - fired[1], 60);
  // Wall time minus elapsed time is the second at which the clock began, so the first run must
  // fall within the minute after it.
  const auto start = base::text::from_time_point(clock->wall_now() - clock->elapsed()).secs;
  EXPECT_GT(fired[0], start);
  EXPECT_LE(fired[0], start + 60);
  auto rows = status(*sup());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "Minutely");
  EXPECT_EQ(rows[0].last_event, schedule::scheduled_run_text({fired[2], 0}));
  EXPECT_EQ(rows[1].state, ServiceState(Errored{"config error: cron '0 0 30 2 *': Time search limit exceeded"}));
}

// The glob is not checked when the trigger is built, so the start succeeds and the error surfaces
// in the run, where it goes through all three attempts.
TEST_F(LifecycleTest, FolderWatchWithABadGlobStartsAndItsFailingRunsMarkItErrored) {
  std::filesystem::create_directories(home() / "inbox");
  records::GrantSet grants;
  grants.folders.push_back({home(), true, false});
  auto spec = built_service("Inbox", records::FolderWatch{home() / "inbox", "[abc", 750}, grants);
  run([&]() -> rt::Task<void> {
    CO_ASSERT_TRUE(co_await start_service_checked(sup(), spec));
    co_await settle(1h);
  });
  EXPECT_EQ(state_of(spec.id), ServiceState(Errored{"config error: invalid glob '[abc': unclosed character class"}));
  EXPECT_EQ(activity_lines().size(), 3u);
}

// Follows one task through registration, poll, agent run and result post. The connection must be
// in the context before the service is built, because the builder refuses this kind of trigger
// without one.
TEST_F(LifecycleTest, CloudTaskServiceRegistersPollsAndPostsTheResultBack) {
  test_support::FakePlatform platform;
  platform.add_session("s1", R"({"id":"u1"})");
  ASSERT_TRUE(secret_store->set(secrets::session_name, "s1"));
  auto [posted_tx, posted] = rt::unbounded_channel<std::string>();
  platform.script("POST /api/edge/nodes/node-k1/tasks/poll",
                  test_support::ScriptedReply::json(200, R"({"task":{"id":"t1","prompt":"summarise"}})"));
  // The second poll gets no answer, so the trigger stays in it until stop_all cancels it, and no
  // second task is handed out.
  platform.script("POST /api/edge/nodes/node-k1/tasks/poll", test_support::ScriptedReply::stall());
  platform.script("POST /api/edge/tasks/t1/result",
                  test_support::ScriptedReply::later([&platform, tx = posted_tx]() -> std::optional<test_support::ScriptedReply> {
                    // The post being answered is expected in the request list already, so back()
                    // is its body. Sending an empty string otherwise keeps recv() from waiting
                    // forever and lets the body comparison fail instead.
                    auto results = platform.requests_to("POST /api/edge/tasks/t1/result");
                    (void)tx.send(results.empty() ? "" : results.back().body);
                    return test_support::ScriptedReply::json(200, "{}");
                  }));
  context.platform = PlatformConnection{platform.base_url(), "node-k1", "Desk PC"};
  runner->push(test_support::ScriptedAgentRunner::output("All done"));
  auto spec = built_service("Cloud", records::CloudTasks{});
  spec.task_template = "{message}";
  std::string body;
  run([&]() -> rt::Task<void> {
    CO_ASSERT_TRUE(co_await start_service_checked(sup(), spec));
    auto got = co_await posted.recv();
    CO_ASSERT_TRUE(got.has_value());
    body = *got;
    CO_ASSERT_TRUE(co_await stop_all(sup()));
  });
  EXPECT_EQ(body, R"({"error":null,"files_created":[],"ok":true,"result_text":"All done"})");
  EXPECT_EQ(tasks_run(), (std::vector<std::string>{"summarise"}));
  ASSERT_EQ(platform.registrations().size(), 1u);
  EXPECT_EQ(platform.registrations()[0].body,
            R"({"app_version":"0.1.0","name":"Desk PC","node_key":"node-k1","platform":"windows"})");
}

// Pins the order of the checks with specs that have two reasons to fail. Application grants are
// refused before the already-running check and before the stopping check, so their message stays
// the same in both situations.
TEST_F(LifecycleTest, RefusesApplicationGrantsStoppingSupervisorsRunningServicesAndDeniedGrants) {
  auto running = service("Mail", ScriptedTrigger::idle());
  ASSERT_EQ(start_error(running), "(started)");

  auto with_app = running;  // refused before anything else, although the service runs
  with_app.grants.applications.push_back({"/usr/bin/xterm", {records::ComputerCapability::observe_windows}});
  auto denied = service("Keys", ScriptedTrigger::idle());
  denied.grants.folders.push_back({home() / ".ssh", true, false});
  std::filesystem::create_directories(home() / ".ssh");

  EXPECT_EQ(start_error(with_app),
            "config error: computer-use grants are interactive-only until durable background consent is implemented");
  EXPECT_EQ(start_error(running), "config error: service 'Mail' is already running");
  const std::string refusal = start_error(denied);
  EXPECT_TRUE(refusal.starts_with("config error: service grants: denied (")) << refusal;
  EXPECT_NE(refusal.find(".ssh"), std::string::npos) << refusal;
  // Only the first start was recorded, by name, with the id alone as its detail.
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].event.action, "service_start");
  EXPECT_EQ(recs[0].event.target, "Mail");
  EXPECT_EQ(recs[0].event.actor, audit::Actor::system());
  EXPECT_EQ(detail_of(recs[0]), R"({"id":"00000000-0000-4000-8000-000000000001"})");

  // The stopping state outlasts the stop itself: starts get "run cancelled" until clear_stopping
  // lifts it, and then the same spec starts again on its old row.
  run([&]() -> rt::Task<void> { EXPECT_TRUE(co_await stop_all(sup())); });
  EXPECT_EQ(start_error(running), "run cancelled");
  EXPECT_EQ(start_error(with_app),
            "config error: computer-use grants are interactive-only until durable background consent is implemented");
  clear_stopping(*sup());
  EXPECT_EQ(start_error(running), "(started)");
}

// One failed start must not keep the later ones from starting, so the spec that is refused comes
// first in the list.
TEST_F(LifecycleTest, StartsEnabledServicesInOrderAndReportsEachFailedStart) {
  auto app = service("Desktop helper", ScriptedTrigger::idle());
  app.grants.applications.push_back({"/usr/bin/xterm", {}});
  auto good = service("Mail", ScriptedTrigger::idle());
  auto off = service("Off", ScriptedTrigger::idle());
  off.enabled = false;
  // The second start of `good` meets the row of the first and gives a different error from the one
  // for `app`. The disabled `off` must leave no trace.
  const std::vector<records::ServiceSpec> specs = {app, good, off, good};
  test_support::LogCapture log;
  run([&]() -> rt::Task<void> { co_await start_enabled(sup(), specs); });
  // Each failed start is also a warning, for a log that shows only problems.
  EXPECT_NE(log.text().find(" WARN velmor_edge::services: service could not start service=\"Desktop helper\" id=" +
                            app.id.to_string() + " error=\"config error: computer-use grants are interactive-only"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find(" WARN velmor_edge::services: service could not start service=Mail id=" +
                            good.id.to_string() + " error=\"config error: service 'Mail' is already running\"\n"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("service=Off"), std::string::npos) << log.text();

  // Four specs give one audit record: neither the refused starts nor the disabled service is
  // recorded.
  EXPECT_EQ(actions(), (std::vector<std::string>{"service_start/ok"}));
  EXPECT_EQ(activity_lines(),
            (std::vector<std::string>{"error: Autostart failed: config error: computer-use grants are interactive-only "
                                      "until durable background consent is implemented",
                                      "error: Autostart failed: config error: service 'Mail' is already running"}));
  auto rows = status(*sup());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Mail");
  EXPECT_EQ(rows[0].state, ServiceState(Running{}));
  const auto events = hub->recent(10);
  // The source must carry the id and name from the spec, since the refused service has no row to
  // take them from.
  EXPECT_EQ(events[0].source, activity::ActivitySource(activity::ServiceSource{app.id, "Desktop helper"}));
}

// A start depends on its audit record: when that can't be written, the start fails, no row appears
// and the trigger does not run, even an hour later.
TEST_F(LifecycleTest, UnwritableAuditLogStartsNothing) {
  auto trigger = ScriptedTrigger::idle();
  auto spec = service("Mail", trigger);
  break_audit();
  const std::string error = start_error(spec);
  EXPECT_TRUE(error.starts_with("io error at ")) << error;
  EXPECT_TRUE(status(*sup()).empty());
  run([]() -> rt::Task<void> { co_await settle(1h); });
  EXPECT_EQ(trigger->runs(), 0);
}

// Runs come at 0, 2 and 6 s: the wait doubles from 2 s to 4 s, and the third failure ends the
// attempts. The row keeps its task handles and cancelled token, so the next start has a leftover
// run to clear.
TEST_F(LifecycleTest, TriggerFailingThreeTimesMarksTheServiceErroredAndARestartStopsTheLeftoverFirst) {
  auto trigger = ScriptedTrigger::fails("boom");
  auto spec = service("Watch", trigger);
  test_support::LogCapture log;
  run([&]() -> rt::Task<void> {
    CO_ASSERT_TRUE(co_await start_service_checked(sup(), spec));
    co_await settle();
    EXPECT_EQ(trigger->runs(), 1);
    // Each wait is checked from both sides: the clock stands at 1.9 s here, at 2.1 s after the
    // next sleep, then at 5.9 s and 6.1 s. A retry more than 100 ms off fails one check.
    co_await rt::sleep(2s - 100ms);
    EXPECT_EQ(trigger->runs(), 1);
    co_await rt::sleep(200ms);
    EXPECT_EQ(trigger->runs(), 2);  // 2 s after the first failure
    co_await rt::sleep(4s - 200ms);
    EXPECT_EQ(trigger->runs(), 2);
    co_await rt::sleep(200ms);
    EXPECT_EQ(trigger->runs(), 3);  // 4 s after the second
    co_await settle(1h);
    EXPECT_EQ(trigger->runs(), 3);
  });
  EXPECT_EQ(activity_lines(), (std::vector<std::string>{"error: Trigger error: config error: boom (attempt 1/3)",
                                                        "error: Trigger error: config error: boom (attempt 2/3)",
                                                        "error: Trigger error: config error: boom (attempt 3/3)"}));
  EXPECT_EQ(state_of(spec.id), ServiceState(Errored{"config error: boom"}));
  // The log says that the service has given up, which the activity lines do not.
  EXPECT_NE(log.text().find("ERROR velmor_edge::services: service trigger gave up after 3 attempts; the service is now "
                            "errored service=Watch id=" + spec.id.to_string() + " error=\"config error: boom\""),
            std::string::npos)
      << log.text();
  {
    std::lock_guard lock(sup()->table_mutex);
    const auto& entry = sup()->services.at(spec.id);
    EXPECT_FALSE(entry.events);          // the channel is cut
    EXPECT_TRUE(entry.cancel->is_cancelled());  // the token is cancelled but kept for the next start
    EXPECT_TRUE(entry.trigger_task && entry.event_task);
  }

  EXPECT_EQ(start_error(spec), "(started)");
  // The stop in the middle comes from the second start, not from the test. Its detail is the id
  // alone, without the shutdown flag that stop_all adds.
  EXPECT_EQ(actions(), (std::vector<std::string>{"service_start/ok", "service_stop/ok", "service_start/ok"}));
  EXPECT_EQ(detail_of(records()[1]), R"({"id":"00000000-0000-4000-8000-000000000001"})");
  EXPECT_EQ(state_of(spec.id), ServiceState(Running{}));
}

TEST_F(LifecycleTest, TriggerLoopEndsOnStopDuringAWaitOnSuccessAndIgnoresErrorsThatComeWithAStop) {
  // Stopped during the 4-second wait: no third run, no further activity, no state change but the stop's.
  auto failing = ScriptedTrigger::fails("down");
  auto a = service("A", failing);
  // Succeeds on its own: the task ends and the service stays running.
  auto finished = std::make_shared<ScriptedTrigger>(
      [](EventSender, rt::CancellationToken) -> rt::Task<std::expected<void, EdgeError>> {
        co_return std::expected<void, EdgeError>{};
      });
  auto b = service("B", finished);
  // Fails only because it was stopped.
  auto grumpy = std::make_shared<ScriptedTrigger>(
      [](EventSender, rt::CancellationToken cancel) -> rt::Task<std::expected<void, EdgeError>> {
        co_await cancel.cancelled();
        co_return std::unexpected(EdgeError::cancelled());
      });
  auto c = service("C", grumpy);
  run([&]() -> rt::Task<void> {
    for (const auto& spec : {a, b, c}) CO_ASSERT_TRUE(co_await start_service_checked(sup(), spec));
    // The runs fall at 0 and 2 s and the third would come at 6 s, so stopping at 3 s lands inside
    // the wait.
    co_await rt::sleep(3s);  // A failed twice and waits
    EXPECT_EQ(failing->runs(), 2);
    {
      auto ops = co_await sup()->ops.lock();
      EXPECT_TRUE(co_await stop_service(sup(), a.id));
      EXPECT_TRUE(co_await stop_service(sup(), c.id));
    }
    co_await settle(1h);
  });
  EXPECT_EQ(failing->runs(), 2);
  EXPECT_EQ(finished->runs(), 1);
  // These lines all belong to A; the cancellation error that C returned after its stop is not
  // reported.
  EXPECT_EQ(activity_lines(), (std::vector<std::string>{"error: Trigger error: config error: down (attempt 1/3)",
                                                        "error: Trigger error: config error: down (attempt 2/3)"}));
  EXPECT_EQ(state_of(a.id), ServiceState(Stopped{}));
  EXPECT_EQ(state_of(b.id), ServiceState(Running{}));
  // A service whose trigger has finished by itself still counts as running, so a second start is
  // refused.
  EXPECT_EQ(start_error(b), "config error: service 'B' is already running");
}

// The simulated clock allows exact comparisons: no time passes for a trigger that obeys its token,
// and the full 5 s pass for one that ignores it.
TEST_F(LifecycleTest, StopsPromptlyWhenTriggersListenAndAfterFiveSecondsWhenTheyDoNot) {
  auto idle = service("Idle", ScriptedTrigger::idle());
  run([&]() -> rt::Task<void> {
    CO_ASSERT_TRUE(co_await start_service_checked(sup(), idle));
    const auto before = clock->elapsed();
    auto ops = co_await sup()->ops.lock();
    EXPECT_TRUE(co_await stop_service(sup(), idle.id));
    EXPECT_EQ(clock->elapsed(), before);
    // An id without a row: nothing to do, nothing recorded.
    EXPECT_TRUE(co_await stop_service(sup(), id(99)));
  });
  EXPECT_EQ(state_of(idle.id), ServiceState(Stopped{}));
  EXPECT_FALSE(holds_run(idle.id));
  EXPECT_EQ(actions(), (std::vector<std::string>{"service_start/ok", "service_stop/ok"}));

  // A single deaf trigger holds a stop for its 5 seconds.
  auto deaf = service("Deaf", ScriptedTrigger::deaf());
  run([&]() -> rt::Task<void> {
    CO_ASSERT_TRUE(co_await start_service_checked(sup(), deaf));
    const auto before = clock->elapsed();
    auto ops = co_await sup()->ops.lock();
    EXPECT_TRUE(co_await stop_service(sup(), deaf.id));
    EXPECT_EQ(clock->elapsed() - before, 5s);
  });
  // The row lets go of the run after the deadline even though the deaf trigger did not react to
  // its token.
  EXPECT_FALSE(holds_run(deaf.id));
}

// Ten of the eleven services ignore cancellation. Stopped one after another they would need 10
// times 5 s; with one deadline for all of them the whole stop takes 5 s.
TEST_F(LifecycleTest, StopAllSharesOneDeadlineAndRecordsEveryServiceAsShutDown) {
  std::vector<records::ServiceSpec> specs;
  for (int i = 0; i < 10; ++i) specs.push_back(service("deaf " + std::to_string(i), ScriptedTrigger::deaf()));
  auto failed = service("Failed", ScriptedTrigger::fails("x"));
  run([&]() -> rt::Task<void> {
    for (const auto& spec : specs) CO_ASSERT_TRUE(co_await start_service_checked(sup(), spec));
    CO_ASSERT_TRUE(co_await start_service_checked(sup(), failed));
    co_await rt::sleep(1min);  // "Failed" is errored by now
    const auto before = clock->elapsed();
    EXPECT_TRUE(co_await stop_all(sup()));
    EXPECT_EQ(clock->elapsed() - before, 5s);  // not 50
  });
  for (const auto& row : status(*sup())) EXPECT_EQ(row.state, ServiceState(Stopped{})) << row.name;
  auto recs = records();
  // Eleven starts come first and eleven stops follow, so the stops begin at index 11; the errored
  // service is among them.
  ASSERT_EQ(recs.size(), 22u);
  for (std::size_t i = 11; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].event.action, "service_stop");
    EXPECT_NE(detail_of(recs[i]).find(R"("shutdown":true)"), std::string::npos) << detail_of(recs[i]);
  }
  // Stopped rows are stopped again, and recorded again; a start after it is refused.
  run([&]() -> rt::Task<void> { EXPECT_TRUE(co_await stop_all(sup())); });
  EXPECT_EQ(records().size(), 33u);
  EXPECT_EQ(start_error(specs[0]), "run cancelled");
}

// Without rows there is no stop to record, but the stopping flag must be set all the same, or a
// start could still slip in during shutdown.
TEST_F(LifecycleTest, StopAllOfNothingRecordsNothingAndStillCloses) {
  run([&]() -> rt::Task<void> { EXPECT_TRUE(co_await stop_all(sup())); });
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(is_stopping(*sup()));
}

// The log is broken after both starts, because a start with an unwritable log is refused. stop_all
// must go on past a record it can't write, stop the remaining service and still return the error.
TEST_F(LifecycleTest, StopsEveryServiceWhenTheAuditLogFailsAndReportsTheFirstFailure) {
  auto a = service("A", ScriptedTrigger::idle());
  auto b = service("B", ScriptedTrigger::idle());
  run([&]() -> rt::Task<void> {
    CO_ASSERT_TRUE(co_await start_service_checked(sup(), a));
    CO_ASSERT_TRUE(co_await start_service_checked(sup(), b));
    break_audit();
    auto stopped = co_await stop_all(sup());
    CO_ASSERT_TRUE(!stopped);
    EXPECT_TRUE(stopped.error().display().starts_with("io error at ")) << stopped.error().display();
  });
  EXPECT_FALSE(holds_run(a.id));
  EXPECT_FALSE(holds_run(b.id));
  EXPECT_EQ(state_of(b.id), ServiceState(Stopped{}));
}

// A start that arrives during a stop_all must not get through once the lock is free. The deaf
// trigger keeps the stop open for 5 s, which makes the two calls overlap.
TEST_F(LifecycleTest, StartWaitingBehindAStopAllIsRefused) {
  auto deaf = service("Deaf", ScriptedTrigger::deaf());
  auto other = service("Other", ScriptedTrigger::idle());
  run([&]() -> rt::Task<void> {
    CO_ASSERT_TRUE(co_await start_service_checked(sup(), deaf));
    auto stopping = rt::spawn(stop_all(sup()));
    co_await settle();  // the stop holds the lock and waits for the deaf trigger
    auto started = co_await start_service_checked(sup(), other);
    CO_ASSERT_TRUE(!started);
    EXPECT_EQ(started.error().display(), "run cancelled");
    auto stopped = co_await stopping.join();
    // There are two layers: the outer one tells whether the spawned task finished, the inner one
    // is stop_all's own result.
    EXPECT_TRUE(stopped && *stopped);
  });
}

// The builder's own refusals, for the kinds whose checks come before any trigger exists.
TEST_F(LifecycleTest, BuilderRefusesMissingTokensUnusableWatchPathsAndMissingPlatform) {
  std::filesystem::create_directories(home() / "inbox");
  test_support::write_text(home() / "notes.txt", "x");
  records::GrantSet grants;
  grants.folders.push_back({home(), true, false});
  auto validated = *tools::policy::validate_grants(*sup()->context().denylist, grants);
  // The error texts show resolved paths, and a temporary folder may lie behind a symbolic link, so
  // the expected strings use the canonical form.
  const auto canonical_home = std::filesystem::canonical(home());

  struct Case {
    records::TriggerSpec trigger;
    std::string error;
  };
  // "elsewhere" is not created, and canonical() throws for a missing path, so only its parent is
  // resolved. It lies outside the granted home folder, and that is what gets reported.
  const std::vector<Case> cases = {
      {records::TelegramBot{{42}}, "config error: service 'S': telegram token missing from secret store"},
      {records::FolderWatch{home() / "notes.txt", std::nullopt, 750},
       "config error: watch path is not a directory: " + (canonical_home / "notes.txt").string()},
      {records::FolderWatch{dir / "elsewhere", std::nullopt, 750},
       "config error: watch path: denied (no_grant:read): " + (std::filesystem::canonical(dir.path()) / "elsewhere").string()},
      {records::CloudTasks{}, "config error: service 'S': Velmor connection is not configured on this node"},
      {records::Schedule{"0 0 * * * *"}, "config error: invalid cron '0 0 * * * *': Invalid pattern: Pattern must "
                                        "consist of five fields, seconds are not allowed by configuration."},
  };
  for (const auto& c : cases) {
    records::ServiceSpec spec;
    spec.id = id(7);
    spec.name = "S";
    spec.trigger = c.trigger;
    spec.grants = grants;
    auto built = start_service(sup()->context(), spec, validated);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().display(), c.error);
    // The check that starts nothing finds the same.
    auto checked = check_startable(sup()->context(), spec);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), c.error);
  }
}

// What `services list` tells of a service before any node runs it: every refusal of a start, and nothing done.
TEST_F(LifecycleTest, CheckingWhetherAServiceCanStartStartsAndRecordsNothing) {
  std::filesystem::create_directories(home() / "inbox");
  records::ServiceSpec spec;
  spec.id = id(8);
  spec.name = "Inbox";
  spec.trigger = records::FolderWatch{home() / "inbox", std::nullopt, 750};
  spec.grants.folders.push_back({home() / "inbox", true, false});
  // The unchanged spec must pass first, so that each refusal below can be put down to the field
  // changed in its copy.
  EXPECT_TRUE(check_startable(sup()->context(), spec));

  auto with_app = spec;
  with_app.grants.applications.push_back({"/usr/bin/xterm", {}});
  auto denied = spec;
  // Replaces the folder list, so the watched inbox loses its grant too. The expected text shows
  // that the denied grant is reported first, before the watch path is looked at.
  denied.grants.folders = {{config_dir(), true, false}};
  auto bad_cron = spec;
  bad_cron.trigger = records::Schedule{"0 25 * * *"};
  const std::pair<records::ServiceSpec, std::string> refused[] = {
      {with_app, "config error: computer-use grants are interactive-only until durable background consent is "
                 "implemented"},
      {denied, "config error: service grants: denied"},
      {bad_cron, "config error: invalid cron '0 25 * * *': Invalid pattern: hour field: '25' is outside 0-23"},
  };
  // Only the beginning is compared, since the refusal of a denied grant goes on with details that
  // are not fixed here.
  for (const auto& [s, error] : refused) {
    auto checked = check_startable(sup()->context(), s);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().display().starts_with(error)) << checked.error().display();
  }
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(status(*sup()).empty());
  EXPECT_TRUE(activity_lines().empty());
}

}  // namespace
}  // namespace edge::services::supervisor
