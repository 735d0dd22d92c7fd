/*
 * Exercises one delegated task from delivery to reported outcome, at two levels. One group feeds a
 * prepared event stream straight into the forwarding loop and checks which events were gathered,
 * numbered and sent. The other runs whole deliveries against a scripted driver and a recording
 * reporter, then checks the driver's calls, the accepted reports, the outcomes and whether a
 * session is left. The registry ties the cases together: it hands out the task's numbers and
 * remembers what was started or finished, so a case that needs a fresh task needs a fresh
 * registry. Deadlines, graces and retry delays pass on the fixture's virtual clock.
 */
#include "edge-core/runtime_drivers/sessions/delegated_run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "edge-core/runtime_drivers/sessions/delegation_test_fixture.hpp"
#include "edge-core/runtime_drivers/sessions/outcome.hpp"

namespace edge::personal_runtimes {
namespace {

namespace rt = base::rt;
using namespace std::chrono_literals;
namespace ev = events;

NormalizedProviderEvent text(std::string t) { return {ev::AssistantTextDelta{std::move(t)}}; }
NormalizedProviderEvent files(std::vector<std::string> f) { return {ev::FileDiffUpdated{std::move(f), ""}}; }
NormalizedProviderEvent completed() { return {ev::TurnCompleted{}}; }

// Calls the loop without a manager or a session, so a case controls exactly which events arrive,
// when the platform is online and which report fails.
class ForwarderTest : public DelegationFixture {
 protected:
  // Sends the events and closes the stream, then runs the forwarder to its end.
  CollectedOutput forward(const std::vector<NormalizedProviderEvent>& events) {
    auto output = std::make_shared<rt::Locked<CollectedOutput>>();
    auto sink = std::make_shared<const TaskEventSink>(TaskEventSink{"T1", reporter, registry});
    // Optional because the receiver is made inside the sender's scope but has to outlive it.
    std::optional<rt::BroadcastReceiver<NormalizedProviderEvent>> subscription;
    {
      // Every event is queued before the loop starts reading, so the capacity must exceed the
      // longest case, which has five events. The sender is destroyed at the end of this block; the
      // case without a terminal event relies on that to end the loop.
      auto sender = rt::broadcast<NormalizedProviderEvent>(64);
      subscription.emplace(sender.subscribe());
      for (const auto& e : events) sender.send(e);
    }
    block(manager::delegation_event_loop(std::move(*subscription), sink, output));
    // The pointer is a parameter, not a capture, so the coroutine frame holds its own copy. The
    // result is copied out while the lock is held.
    return block([](std::shared_ptr<rt::Locked<CollectedOutput>> o) -> rt::Task<CollectedOutput> {
      auto guard = co_await o->lock();
      co_return *guard;
    }(output));
  }
};

TEST_F(ForwarderTest, GathersAndForwardsInOrder) {
  struct Case {
    const char* name;
    std::vector<NormalizedProviderEvent> events;
    // One answer is used up for each time the loop asks; an empty queue means online throughout.
    std::deque<bool> online;
    // How many event reports succeed before they begin to fail; nullopt lets them all through.
    std::optional<std::size_t> fail_after;
    std::string final_text;
    std::vector<std::string> files_changed;
    std::vector<std::uint64_t> forwarded;  // sequences of the events the reporter saw
    std::uint64_t next;                    // the task's next number afterwards
  };
  // Numbers start at 2, so three deltas and the end take 2 to 5 and leave 6 as the next. With two
  // offline answers, a and b take no number, c gets 2 and the end gets 3. When the second report
  // fails, b is already in the text and its 3 was seen by the reporter, but 3 is given back and so
  // is also the next number; c is never gathered.
  const Case cases[] = {
      {"three deltas and the end; nothing after the end", {text("a"), text("b"), text("c"), completed(), text("late")},
       {}, std::nullopt, "abc", {}, {2, 3, 4, 5}, 6},
      {"distinct files in the order first seen; other kinds only forwarded",
       {files({"x", "y"}), {ev::ToolCallStarted{"c1"}}, files({"y", "z"}), {ev::TurnFailed{}}},
       {}, std::nullopt, "", {"x", "y", "z"}, {2, 3, 4, 5}, 6},
      {"offline events are gathered, take no number and are never sent",
       {text("a"), text("b"), text("c"), completed()}, {false, false, true, true}, std::nullopt, "abc", {}, {2, 3}, 4},
      {"a failed report stops gathering and gives its number back",
       {text("a"), text("b"), text("c"), completed()}, {}, 1, "ab", {}, {2, 3}, 3},
      {"a stream that closes without an end", {text("a")}, {}, std::nullopt, "a", {}, {2}, 3},
      {"runtime exit is an end", {{ev::RuntimeExited{1, false}}, text("late")}, {}, std::nullopt, "", {}, {2}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are replaced for each case, because recorded events and the task's numbers would
    // otherwise carry over.
    reporter = std::make_shared<RecordingReporter>();
    registry = std::make_shared<DelegationRegistry>();
    registry->next_sequence("T1");
    registry->next_sequence("T1");  // the task's numbers start at 2 here
    reporter->online_answers = c.online;
    reporter->fail_events_from = c.fail_after;
    auto out = forward(c.events);
    EXPECT_EQ(out.final_text, c.final_text);
    EXPECT_EQ(out.files_changed, c.files_changed);
    EXPECT_EQ(reporter->event_sequences(), c.forwarded);
    // Reading the next number also takes it, so this check is made once and after the run.
    EXPECT_EQ(registry->next_sequence("T1"), c.next);
  }
}

class RunTest : public DelegationFixture {
 protected:
  // Governance is built anew for each run, so it carries whatever cancellation token the fixture
  // holds at that moment.
  std::expected<DelegatedRun, ProviderFailure> run(const AdmittedTask& t) {
    return block(manager::run_delegated_task(manager, t, governance(), reporter, registry, "u1", "d1"));
  }
  // The session registered under the task id; empty once a run has closed and removed it.
  std::optional<ActiveSession> live() { return block(manager->active_session("T1")); }

  // The fixture's members are constructed before this one, so the folder and the script counter it
  // uses are ready.
  const std::filesystem::path abc = abc_script();
};

// Follows a plain run from start to closed session, then delivers the same task again with the
// same registry.
TEST_F(RunTest, FinishedRunReportsOnceAndClosesItsSession) {
  scripted->script = abc;
  auto ran = run(task());
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_TRUE(ran->outcome);
  EXPECT_FALSE(ran->report_failure);
  // The outcome draws on the same numbering as the events: the five events take 0 to 4, so the
  // outcome carries 5.
  EXPECT_EQ(*ran->outcome, outcome::completed_record("T1", 5, "abc", {"x", "y"}));

  ASSERT_EQ(scripted->calls, (std::vector<std::string>{"start T1"}));
  const SessionSpec& spec = scripted->specs[0];
  EXPECT_EQ(spec.model, "gpt-x");
  EXPECT_EQ(spec.workspace, ws);
  EXPECT_TRUE(spec.workspace_writable);
  EXPECT_TRUE(spec.mcp_servers.empty());  // no capabilities, no bridge
  EXPECT_FALSE(spec.instructions);
  EXPECT_EQ(scripted->sessions[0]->prompts, (std::vector<std::string>{"do it"}));

  ASSERT_EQ(reporter->accepts.size(), 1u);
  EXPECT_FALSE(reporter->accepts[0].rejoined);
  EXPECT_EQ(reporter->accepts[0].provider_session_id, "ps-1");
  EXPECT_EQ(reporter->accepts[0].device_id, "d1");
  EXPECT_EQ(reporter->event_sequences(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(scripted->sessions[0]->closes, 1);
  EXPECT_FALSE(live());
  EXPECT_TRUE(registry->is_finished("T1"));

  // A later delivery: nothing runs, nothing is sent.
  auto again = run(task());
  // Success without an outcome is how a finished task answers; the unchanged counts below show
  // that neither the driver nor the reporter was called.
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->outcome);
  EXPECT_EQ(scripted->calls.size(), 1u);
  EXPECT_EQ(reporter->accepts.size(), 1u);
  EXPECT_EQ(reporter->outcomes.size(), 1u);
}

// Here the registry has not seen the task start, so a session found under its id is used for a
// first turn. That differs from a rejoin, which runs no turn.
TEST_F(RunTest, RegisteredSessionIsJoinedOrReplacedByAResume) {
  scripted->script = abc;
  auto first = block(scripted->start_session(SessionSpec{}));
  ASSERT_TRUE(first);
  block(manager->insert_active_session(ActiveSession{"u1", "d1", "a1", "T1", connection.id, *first}));
  // Forgets the start made by the test itself, so that the list holds only what the run asks of
  // the driver.
  scripted->calls.clear();

  // Joined: neither the connection nor the workspace is looked at again.
  ASSERT_TRUE(store->set_status(connection.id, ConnectionStatus::expired, std::nullopt));
  // An expired connection refuses a task that needs a new session, so success here shows that the
  // check was skipped.
  auto joined = run(task());
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_TRUE(scripted->calls.empty());
  EXPECT_EQ(reporter->accepts.at(0).provider_session_id, "ps-1");

  // With a resume id the driver resumes, and the entry under the task id is replaced.
  ASSERT_TRUE(store->set_status(connection.id, ConnectionStatus::connected, std::nullopt));
  // The first run marked T1 as finished; with the old registry the second would return at once
  // without resuming anything.
  registry = std::make_shared<DelegationRegistry>();
  block(manager->insert_active_session(ActiveSession{"u1", "d1", "a1", "T1", connection.id, *first}));
  auto t = task();
  t.resume_provider_session_id = "thread-9";
  auto resumed = run(t);
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(scripted->calls, (std::vector<std::string>{"resume thread-9"}));
  // The reporter is kept across both runs, so the second acceptance is at index 1.
  EXPECT_EQ(reporter->accepts.at(1).provider_session_id, "thread-9");
}

// The same started mark leads to two results: refused while no session is registered under the
// task id, rejoined once there is one.
TEST_F(RunTest, SecondDeliveryRejoinsOrIsRefused) {
  scripted->script = abc;
  ASSERT_TRUE(registry->mark_started("T1"));

  // Started but with no live session: the task is refused, not run a second time, since its first
  // run may already have changed things.
  auto gone = run(task());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ProviderErrorCode::session_not_found);
  EXPECT_EQ(gone.error().message, "this task was accepted earlier but is no longer running on this device");

  auto session = block(scripted->start_session(SessionSpec{}));
  block(manager->insert_active_session(ActiveSession{"u1", "d1", "a1", "T1", connection.id, *session}));
  auto rejoined = run(task());
  ASSERT_TRUE(rejoined);
  EXPECT_FALSE(rejoined->outcome);
  ASSERT_EQ(reporter->accepts.size(), 1u);
  EXPECT_TRUE(reporter->accepts[0].rejoined);
  EXPECT_EQ(reporter->accepts[0].provider_session_id, "ps-1");
  EXPECT_TRUE(scripted->sessions[0]->prompts.empty());  // no second turn
  EXPECT_TRUE(reporter->outcomes.empty());
}

TEST_F(RunTest, ConcurrentDeliveryRejoinsTheRunningTurn) {
  // The turn lasts a second of virtual time, which keeps it running when the second delivery
  // arrives after 100 ms.
  scripted->script = script({R"({"sleep_ms":1000})", R"({"emit":{"event":"turn_completed"}})", R"({"end":"completed"})"});
  // Named locals, because the run takes the task and the governance by reference and both must
  // outlive the spawned coroutine.
  const auto t = task();
  const auto g = governance();
  auto both = block([&]() -> rt::Task<std::pair<std::expected<DelegatedRun, ProviderFailure>,
                                                 std::expected<DelegatedRun, ProviderFailure>>> {
    auto first = rt::spawn(manager::run_delegated_task(manager, t, g, reporter, registry, "u1", "d1"));
    co_await rt::sleep(std::chrono::milliseconds(100));  // the first delivery's turn is under way
    auto second = co_await manager::run_delegated_task(manager, t, g, reporter, registry, "u1", "d1");
    // The second delivery returns while the first is still running, so the first is awaited before
    // the checks count outcomes.
    auto ended = co_await first.join();
    co_return std::pair(std::move(*ended), std::move(second));
  }());
  ASSERT_TRUE(both.first && both.second);
  EXPECT_TRUE(both.first->outcome);
  EXPECT_FALSE(both.second->outcome);
  ASSERT_EQ(reporter->accepts.size(), 2u);
  EXPECT_FALSE(reporter->accepts[0].rejoined);
  EXPECT_TRUE(reporter->accepts[1].rejoined);
  EXPECT_EQ(reporter->accepts[1].provider_session_id, reporter->accepts[0].provider_session_id);
  EXPECT_EQ(scripted->calls.size(), 1u);
  EXPECT_EQ(scripted->sessions[0]->prompts.size(), 1u);
  EXPECT_EQ(reporter->outcomes.size(), 1u);
}

// Each case breaks one condition of an otherwise valid run and expects an error, no outcome report
// and no session left behind.
TEST_F(RunTest, RefusedBeforeTheRuntimeStarts) {
  struct Case {
    const char* name;
    std::function<void(AdmittedTask&)> change;
    ProviderErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"not connected", [this](AdmittedTask&) {
         // A failed ASSERT inside a lambda leaves only the lambda; the case would still go on to
         // run.
         ASSERT_TRUE(store->set_status(connection.id, ConnectionStatus::expired, std::nullopt));
       }, ProviderErrorCode::authentication_required, "OpenAI Codex is not connected on this device"},
      {"cancelled", [this](AdmittedTask&) { cancel.cancel(); }, ProviderErrorCode::turn_cancelled,
       "the task was cancelled before provider startup"},
      {"workspace outside the grants", [this](AdmittedTask& t) { t.workspace = tools.home(); },
       ProviderErrorCode::workspace_access_denied, "workspace is outside this task's grants: "},
      {"driver fails", [this](AdmittedTask&) {
         scripted->start_failure = ProviderFailure(ProviderErrorCode::runtime_start_failed, "no codex");
       }, ProviderErrorCode::runtime_start_failed, "no codex"},
      {"accepted report fails", [this](AdmittedTask&) {
         reporter->accepted_failure = ProviderFailure(ProviderErrorCode::workspace_offline, "offline");
       }, ProviderErrorCode::workspace_offline, "offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted->script = abc;
    // Undoes what earlier cases changed. The driver, the store and the token are shared by the
    // whole table, so a token left cancelled, for example, would refuse the cases after it for the
    // wrong reason.
    scripted->start_failure.reset();
    reporter = std::make_shared<RecordingReporter>();
    registry = std::make_shared<DelegationRegistry>();
    cancel = rt::CancellationToken();
    ASSERT_TRUE(store->set_status(connection.id, ConnectionStatus::connected, std::nullopt));
    auto t = task();
    c.change(t);
    auto ran = run(t);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code, c.code);
    // Compared as a prefix because the workspace message goes on after the colon.
    EXPECT_TRUE(ran.error().message.starts_with(c.message)) << ran.error().message;
    EXPECT_TRUE(reporter->outcomes.empty());
    EXPECT_FALSE(live());  // nothing is left running
  }
  // The session whose acceptance could not be reported was closed.
  EXPECT_EQ(scripted->sessions.back()->closes, 1);
}

// The script stalls after one delta, so only the deadline can end the turn. A missed deadline is
// still a run with a failed outcome, not a refusal.
TEST_F(RunTest, MissedDeadlineInterruptsTheTurn) {
  scripted->script = script({R"({"emit":{"event":"assistant_text_delta","text":"a"}})", R"({"stall":true})"});
  auto t = task();
  t.deadline = base::text::from_time_point(clock->wall_now() + 30s);
  auto ran = run(t);
  ASSERT_TRUE(ran) << ran.error().message;
  // The delta took number 0, so the failure record carries 1.
  EXPECT_EQ(*ran->outcome, outcome::failure_record("T1", 1, ProviderFailure(ProviderErrorCode::turn_cancelled,
                                                                             "the task deadline passed")));
  EXPECT_EQ(scripted->sessions[0]->interrupts, 1);
  EXPECT_GE(clock->elapsed(), 30s);
  // The upper bound leaves room for the forwarder's grace: 30 s to the deadline plus 5 s stays
  // below 40 s.
  EXPECT_LT(clock->elapsed(), 40s);
}

// The turn itself completes at once, but the forwarder never gets an answer to its first report,
// so the run waits out the grace and goes on without it.
TEST_F(RunTest, BusyForwarderIsAbortedAfterItsGrace) {
  scripted->script = abc;
  reporter->stall_events = true;
  auto ran = run(task());
  ASSERT_TRUE(ran) << ran.error().message;
  const auto& done = std::get<bridges::TaskOutcome::Completed>(ran->outcome->value);
  EXPECT_EQ(done.final_text, "a");  // gathered before the forwarder got stuck on its first report
  // The stuck report still holds number 0, so the outcome gets 1 and not 5.
  EXPECT_EQ(done.sequence, 1u);
  EXPECT_GE(clock->elapsed(), 5s);
}

TEST_F(RunTest, FailedFinishedReportIsRetriedWithTheSameOutcome) {
  struct Case {
    int failures;
    std::size_t reports;
    bool reported;
  };
  // Two failures are followed by a third report that succeeds. With ten, the first report and its
  // three retries all fail, after waits of 1, 2 and 4 seconds, which makes four reports and a
  // report_failure.
  for (const Case c : {Case{2, 3, true}, Case{10, 4, false}}) {
    SCOPED_TRACE(c.failures);
    scripted->script = abc;
    reporter = std::make_shared<RecordingReporter>();
    registry = std::make_shared<DelegationRegistry>();
    reporter->finished_failures = c.failures;
    auto ran = run(task());
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->report_failure.has_value(), !c.reported);
    ASSERT_EQ(reporter->outcomes.size(), c.reports);
    // A retry repeats the outcome unchanged, its number included, so the platform can recognise a
    // repeat.
    for (const auto& o : reporter->outcomes) EXPECT_EQ(o, reporter->outcomes[0]);
    EXPECT_EQ(std::get<bridges::TaskOutcome::Completed>(reporter->outcomes[0].value).sequence, 5u);
    EXPECT_EQ(scripted->sessions.back()->closes, 1);
    EXPECT_FALSE(live());
    // Holds in both cases: the task ran, so even an unreported outcome must not let a later
    // delivery run it again.
    EXPECT_TRUE(registry->is_finished("T1"));
  }
}

}  // namespace
}  // namespace edge::personal_runtimes

namespace edge::personal_runtimes {
namespace {

TEST_F(RunTest, TaskBridgeNeedsCapabilitiesAndALaunch) {
  // A bridge waits for its client in the background, which only a pool lets block_on return from.
  auto pool = rt::Runtime::multi_thread(1);
  const auto g = governance();
  // Runs the preparation inside a coroutine on the pool, so the bridge's background session has a
  // runtime to live on after the call returns.
  auto prepare = [&](const AdmittedTask& t) {
    auto entries = pool.block_on([&]() -> rt::Task<std::vector<McpServerEntry>> {
      co_return manager::prepare_task_bridge(*manager, t, g, "u1", "d1");
    }());
    EXPECT_TRUE(entries);
    return entries ? std::move(*entries) : std::vector<McpServerEntry>{};
  };
  auto t = task();
  manager->with_bridge_launch(BridgeLaunch{"/opt/velmor/velmor-desktop", {}});
  // A launch alone is not enough; without capabilities there is nothing to serve.
  EXPECT_TRUE(prepare(t).empty());

  // The repeated capability must not lead to a second entry.
  t.allowed_tool_capabilities = {"fs.read", "fs.read", "fs.list"};
  auto entries = prepare(t);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].command, "/opt/velmor/velmor-desktop");
  EXPECT_EQ(entries[0].args, (std::vector<std::string>{"mcp-bridge"}));
  ASSERT_EQ(entries[0].env.size(), 1u);
  EXPECT_EQ(entries[0].env[0].first, "VELMOR_MCP_BRIDGE_TOKEN");
  EXPECT_NE(prepare(t)[0].env[0].second, entries[0].env[0].second);  // a token per bridge

  // The other half of the condition: capabilities are still set, but the launch is gone.
  manager->with_bridge_launch(std::nullopt);
  EXPECT_TRUE(prepare(t).empty());
  cancel.cancel();  // ends the bridges that still wait for their clients
}

}  // namespace
}  // namespace edge::personal_runtimes
