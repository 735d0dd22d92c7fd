/*
 * Drives a started service from a scripted trigger event to the agent run and checks what comes
 * out: the task handed to the runner, the audit records, the activity lines and the node's log.
 * Scripted replies, context changes and task templates are set before the service starts, since
 * its tasks begin handling events from then on. Most tests go through fire and then compare whole
 * firings as strings from firing_records. The tables of cases run several services against one
 * fixture, so they compare growth or search by service name instead of looking at totals.
 */
#include "edge-core/services/event_task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json/writer.hpp"
#include "edge-core/services/lifecycle.hpp"
#include "edge-core/services/test_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace edge::services::supervisor {
namespace {

namespace json = base::json;
namespace rt = base::rt;
using namespace std::chrono_literals;
using services_test::ScriptedTrigger;
using test_support::ScriptedAgentRunner;

class EventTaskTest : public services_test::Fixture {
 protected:
  // Starts the service, lets its events be handled, and stops everything.
  void fire(const records::ServiceSpec& spec, std::function<void()> before = {}) {
    // The start is asserted inside the coroutine because it has to be awaited there. The before
    // hook runs ahead of it, so that a kill switch it engages is already in force when the first
    // event arrives.
    run([&]() -> rt::Task<void> {
      if (before) before();
      CO_ASSERT_TRUE(co_await start_service_checked(sup(), spec));
      // One hour leaves room for the longest scripted delay, the 10 s run in the queue test.
      co_await settle(1h);
    });
  }
  // Renders each record as action/outcome, target and detail, in the order of records(). A record
  // without detail ends in null, as in "service_fire/started first null". Service starts and stops
  // are left out, so an expected list holds nothing but what the firings wrote.
  std::vector<std::string> firing_records() const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.event.action == "service_start" || r.event.action == "service_stop") continue;
      out.push_back(r.event.action + "/" + r.event.outcome + " " + r.event.target + " " + json::to_string(r.event.detail));
    }
    return out;
  }
};

TEST_F(EventTaskTest, RunsTheAgentWithTheServicesGrantsAndRecordsBothEnds) {
  // std::filesystem::canonical, used further down, throws for a path that does not exist, so the
  // granted folder is made first.
  std::filesystem::create_directories(home() / "work");
  auto spec = service("Reports", ScriptedTrigger::emits({"report.txt changed"}, {{"file", "report.txt"}}));
  spec.task_template = "Summarise {file}, then {file} again; {missing} stays";
  spec.grants.folders.push_back({home() / "work", true, true});
  // The two paths and the turn count are expected back in the detail of the service_run record;
  // the text "summary" is not part of it.
  runner->push(ScriptedAgentRunner::output("summary", {"/tmp/a.md", "/tmp/b.md"}, 3));
  fire(spec);

  auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].task, "Summarise report.txt, then report.txt again; {missing} stays");
  EXPECT_EQ(calls[0].agent, spec.agent);
  EXPECT_EQ(calls[0].actor, audit::Actor::service(spec.id, "Reports"));
  ASSERT_EQ(calls[0].grants.folders.size(), 1u);  // the validated set: canonical paths
  EXPECT_EQ(calls[0].grants.folders[0].path, std::filesystem::canonical(home() / "work"));
  EXPECT_EQ(firing_records(), (std::vector<std::string>{
                                  "service_fire/started report.txt changed null",
                                  R"(service_run/ok report.txt changed {"files_created":["/tmp/a.md","/tmp/b.md"],"turns":3})",
                              }));
  // Index 0 is the service_start record, written with the system as actor. Index 1 is the
  // service_fire record, the first one that carries the service itself.
  EXPECT_EQ(records()[1].event.actor, audit::Actor::service(spec.id, "Reports"));
  auto rows = status(*sup());
  EXPECT_EQ(rows[0].last_event, "report.txt changed");
  EXPECT_TRUE(rows[0].last_event_ts);
}

// The switch is engaged before the start, and the service starts all the same: suppression is
// decided for each event, not at the start. Two events therefore give two records and two activity
// lines.
TEST_F(EventTaskTest, KillSwitchSuppressesAndRecordsEveryFiring) {
  auto spec = service("Bot", ScriptedTrigger::emits({"@ann: hi", "@bob: yo"}));
  fire(spec, [&] { engage_kill_switch(*sup()); });
  EXPECT_TRUE(runner->calls().empty());
  EXPECT_EQ(firing_records(), (std::vector<std::string>{"service_fire/suppressed_killswitch @ann: hi null",
                                                        "service_fire/suppressed_killswitch @bob: yo null"}));
  EXPECT_EQ(activity_lines(), (std::vector<std::string>{"info: Kill switch engaged: all service runs suppressed",
                                                        "info: Suppressed by kill switch: @ann: hi",
                                                        "info: Suppressed by kill switch: @bob: yo"}));
  // A suppressed event still counts as the last event, so the row shows the second of the two.
  EXPECT_EQ(status(*sup())[0].last_event, "@bob: yo");
}

// Each gate of the audit log: a failed record stops the firing there, and says so.
TEST_F(EventTaskTest, AFailedRecordAtAnyGateStopsTheFiringThere) {
  struct Case {
    // Also used as the service's name, so it turns up in the service field of the expected
    // warning. A name with a space is logged in quotes, as "run error" shows.
    std::string name;
    bool kill_switch;
    bool break_before;                                  // every record fails, the start's included
    std::optional<ScriptedAgentRunner::Reply> reply;    // breaks the log while the run is in progress
    // Compared as a prefix only, because the io error goes on with text that the table does not
    // spell out.
    std::string activity;
    // How many agent runs the case adds: 0 when the log fails before the run, 1 when it breaks
    // during the run.
    std::size_t runs;
    std::string warning;  // the node's log line, with the service's name for its field
  };
  std::vector<Case> cases;
  // With the switch on, the record that fails is the one about the suppression. The event must
  // still not reach the agent, hence 0 runs.
  cases.push_back({"suppression", true, true, std::nullopt,
                   "error: Suppression audit failed; service remains fail-closed: io error at ", 0,
                   "service firing refused service=suppression"});
  cases.push_back({"start", false, true, std::nullopt, "error: Run skipped because audit is unavailable: io error at ",
                   0, "service firing refused service=start"});
  // The run itself succeeds, but its record cannot be written, so the activity line reports a
  // withheld result instead of the output.
  cases.push_back({"completion", false, false, ScriptedAgentRunner::output("secret plans"),
                   "error: Result withheld because completion audit failed: io error at ", 1,
                   "service run failed service=completion"});
  cases.push_back({"run error", false, false, ScriptedAgentRunner::failure(EdgeError::llm("429")),
                   "error: Run error could not be audited: io error at ", 1,
                   "service run failed service=\"run error\""});
  test_support::LogCapture log;
  int n = 100;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = service(c.name, ScriptedTrigger::emits({"go"}), ++n);
    // The runner's calls and the activity lines add up over the cases, so each case measures its
    // growth from the counts taken here.
    const auto runs_before = runner->calls().size();
    const auto lines_before = activity_lines().size();
    if (c.reply) {
      auto reply = std::move(*c.reply);
      // The handler holds the reply through a shared pointer and gives out a copy of the output or
      // a clone of the error, so the stored reply stays whole.
      runner->set_handler([this, reply = std::make_shared<ScriptedAgentRunner::Reply>(std::move(reply))](
                              const ScriptedAgentRunner::Call&, const tools::ToolContext&,
                              rt::CancellationToken) -> rt::Task<agent::RunResult> {
        // The run was let through, so the firing's start record is already written. The next
        // record, for the completion or the run error, is the first to fail.
        break_audit();
        co_return reply->result ? agent::RunResult(*reply->result)
                                : agent::RunResult(std::unexpected(reply->result.error().clone()));
      });
    }
    run([&]() -> rt::Task<void> {
      // The switch is set in every case, because the first one leaves it engaged. Either call adds
      // one activity line, which the count of two below includes.
      c.kill_switch ? engage_kill_switch(*sup()) : release_kill_switch(*sup());
      CO_ASSERT_TRUE(co_await start_service_checked(sup(), spec));
      // Breaking the log any earlier would make start_service_checked fail on its own
      // service_start record. No co_await stands between the start and this line, so the break
      // comes before settle gives the event its turn.
      if (c.break_before) break_audit();
      co_await settle(1h);
    });
    EXPECT_EQ(runner->calls().size() - runs_before, c.runs);
    auto lines = activity_lines();
    ASSERT_EQ(lines.size() - lines_before, 2u);  // the kill switch's line, then the gate's
    EXPECT_TRUE(lines.back().starts_with(c.activity)) << lines.back();
    // One capture spans all four cases; the service's name and id in the searched text tie the
    // warning to the current one.
    EXPECT_NE(log.text().find(" WARN velmor_edge::services: " + c.warning + " id=" + spec.id.to_string() + " error="),
              std::string::npos)
        << log.text();
    // Mend the log for the next case.
    std::filesystem::remove_all(config_dir() / "audit-head.json");
    runner->set_handler({});
  }
}

// A failed run is recorded, and logged once where the user looks, naming the service; both redacted.
TEST_F(EventTaskTest, RunErrorsAreRecordedAndLoggedRedacted) {
  test_support::LogCapture log;
  auto spec = service("Mail", ScriptedTrigger::emits({"new mail"}));
  // The key sits inside quoted JSON within a longer message, so redaction has to find it in the
  // middle of the text.
  runner->push(ScriptedAgentRunner::failure(
      EdgeError::llm("openai status 401: {\"error\":\"bad key sk-proj-abcdefghijklmnop1234\"}")));
  fire(spec);
  auto got = firing_records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].find("sk-proj-abcdefghijklmnop1234"), std::string::npos) << got[1];
  // Only the part up to the status is compared literally. The rest is covered by two checks: the
  // key is absent and the redaction mark is present.
  EXPECT_TRUE(got[1].starts_with(R"(service_run/error new mail {"error":"llm error: openai status 401:)")) << got[1];
  EXPECT_NE(got[1].find("[redacted]"), std::string::npos) << got[1];
  const std::string text = log.text();
  const std::string line = " WARN velmor_edge::services: service run failed service=Mail id=" + spec.id.to_string() +
                           " error=\"llm error: openai status 401: ";
  const auto at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  // Searching again from one character past the first match would find a second copy of the line.
  EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "logged once";
  EXPECT_EQ(text.find("sk-proj-abcdefghijklmnop1234"), std::string::npos) << text;
  EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
}

// A failed model call says where it went and, for a key never stored, how to store one; other failures do not.
TEST_F(EventTaskTest, AFailedModelCallIsLoggedWithItsEndpointAndProvider) {
  context.platform = supervisor::PlatformConnection{"https://app.velmor.example/", "node-k", "Desk"};
  // The {} is filled with the secret's name, which for the nokey case is llm/openai_compat.
  context.missing_key_hint = "printf '%s' KEY | velmor-desktop secret set {}";
  struct Case {
    std::string name;
    records::ProviderKind provider;
    std::optional<std::string> base_url;
    EdgeError failure;
    std::string fields;  // what follows the error field, at the end of the line
  };
  const std::string no_key = "no API key stored for provider OpenAiCompat \u2014 add one in Settings";
  std::vector<Case> cases;
  cases.push_back({"local", records::ProviderKind::open_ai_compat, "http://user:pw@127.0.0.1:11434/v1?key=k1",
                   EdgeError::llm("openai transport error: Couldn't connect to server"),
                   " endpoint=http://127.0.0.1:11434 provider=open_ai_compat"});
  cases.push_back({"nokey", records::ProviderKind::open_ai_compat, "http://127.0.0.1:11434/v1",
                   EdgeError::llm_auth(no_key),
                   " endpoint=http://127.0.0.1:11434 provider=open_ai_compat hint=\"printf '%s' KEY | velmor-desktop "
                   "secret set llm/openai_compat\""});
  // Also an llm_auth error, but about a key that was rejected rather than never stored, so no hint
  // is expected. Without a base_url the provider's default endpoint is logged.
  cases.push_back({"claude", records::ProviderKind::anthropic, std::nullopt, EdgeError::llm_auth("bad key"),
                   " endpoint=https://api.anthropic.com:443 provider=anthropic"});
  cases.push_back({"platform", records::ProviderKind::velmor, std::nullopt,
                   EdgeError::llm_auth("sign in to Velmor to use platform models"),
                   " endpoint=https://app.velmor.example:443 provider=velmor"});
  cases.push_back({"audit", records::ProviderKind::open_ai_compat, "http://127.0.0.1:11434/v1",
                   EdgeError::config("not a model call"), ""});
  test_support::LogCapture log;
  int n = 200;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = service(c.name, ScriptedTrigger::emits({"go"}), ++n);
    spec.agent.model = {c.provider, "m", c.base_url};
    runner->push(ScriptedAgentRunner::failure(std::move(c.failure)));
    fire(spec);
    const std::string start = " WARN velmor_edge::services: service run failed service=" + c.name + " id=";
    const auto at = log.text().find(start);
    ASSERT_NE(at, std::string::npos) << log.text();
    // Cut at the line's end, so that ends_with looks at the last fields of this one line and not
    // at the whole capture.
    const std::string line = log.text().substr(at, log.text().find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(c.fields)) << line;
    // ends_with holds for any line when fields is empty, so the case that is not a model call
    // needs its own check that no provider was added.
    if (c.fields.empty()) {
      EXPECT_EQ(line.find(" provider="), std::string::npos) << line;
    }
    // These two strings come from the URL of the local case. The id in the line cannot match them
    // by chance, since hexadecimal digits include neither k nor p.
    EXPECT_EQ(line.find("k1"), std::string::npos) << line;
    EXPECT_EQ(line.find("pw"), std::string::npos) << line;
  }
}

TEST_F(EventTaskTest, DelegatedTaskWithoutIntakeIsRefusedAndNeverRunsTheAgent) {
  auto trigger = std::make_shared<ScriptedTrigger>(
      [](EventSender events, rt::CancellationToken cancel) -> rt::Task<std::expected<void, EdgeError>> {
        TriggerEvent event{"Cloud task t-1", {{"platform_task_id", "t-1"}},
                           std::make_unique<records::TaskStart>()};
        (void)co_await emit_event(events, std::move(event));
        // A run that returned success now would end the trigger task, so the trigger stays in its
        // run until the service is stopped.
        co_await cancel.cancelled();
        co_return std::expected<void, EdgeError>{};
      });
  auto spec = service("Cloud", trigger);
  // Expected to stay unused: if the task reached the agent after all, the run would fail and add a
  // service_run record.
  runner->push(ScriptedAgentRunner::failure(EdgeError::llm("would fail")));
  test_support::LogCapture log;
  fire(spec);
  EXPECT_NE(log.text().find("service firing refused service=Cloud id=" + spec.id.to_string() +
                            " error=\"A task was delegated to a personal AI runtime"),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(runner->calls().empty());
  // The firing is recorded as started before the missing intake is noticed, so there is a start
  // record and no service_run after it.
  EXPECT_EQ(firing_records(), (std::vector<std::string>{"service_fire/started Cloud task t-1 null"}));
  EXPECT_EQ(activity_lines().back(),
            "error: A task was delegated to a personal AI runtime, but this device has the feature turned off");
}

TEST_F(EventTaskTest, DelegatedTaskGoesToTheIntakeWithTheServiceAsSource) {
  // Notes what it is handed and returns at once, without touching the supervisor.
  struct Intake final : PersonalRuntimeIntake {
    rt::Task<void> run_delegated_intake(records::TaskStart task, std::shared_ptr<Supervisor>,
                                        activity::ActivitySource source, rt::CancellationToken cancel) override {
      tasks.push_back(task.task_id);
      sources.push_back(source);
      cancelled_at_start = cancel.is_cancelled();
      co_return;
    }
    std::vector<std::string> tasks;
    std::vector<activity::ActivitySource> sources;
    // Starts as true, so the check at the end passes only when the intake was really called, and
    // with a token not yet cancelled.
    bool cancelled_at_start = true;
  };
  auto intake = std::make_shared<Intake>();
  context.runtimes = intake;
  auto trigger = std::make_shared<ScriptedTrigger>(
      [](EventSender events, rt::CancellationToken cancel) -> rt::Task<std::expected<void, EdgeError>> {
        auto start = std::make_unique<records::TaskStart>();
        start->task_id = "t-2";
        TriggerEvent event{"Cloud task t-2", {}, std::move(start)};
        (void)co_await emit_event(events, std::move(event));
        co_await cancel.cancelled();
        co_return std::expected<void, EdgeError>{};
      });
  auto spec = service("Cloud", trigger);
  fire(spec);
  EXPECT_EQ(intake->tasks, (std::vector<std::string>{"t-2"}));
  EXPECT_EQ(intake->sources, (std::vector<activity::ActivitySource>{activity::ServiceSource{spec.id, "Cloud"}}));
  EXPECT_FALSE(intake->cancelled_at_start);
  EXPECT_TRUE(runner->calls().empty());
  // For a delegated task the service writes the start record alone; no service_run follows, even
  // though the intake succeeded.
  EXPECT_EQ(firing_records(), (std::vector<std::string>{"service_fire/started Cloud task t-2 null"}));
}

TEST_F(EventTaskTest, HandlesEventsOneAfterAnotherInSendingOrder) {
  auto spec = service("Queue", ScriptedTrigger::emits({"first", "second"}));
  // The first run takes 10 s. If events were handled side by side, the second start record would
  // land between the two records of the first event.
  runner->push({10s, false, agent::RunOutput{"one", {}, 1}});
  runner->push(ScriptedAgentRunner::output("two"));
  fire(spec);
  ASSERT_EQ(runner->calls().size(), 2u);
  EXPECT_EQ(firing_records(),
            (std::vector<std::string>{R"(service_fire/started first null)",
                                      R"(service_run/ok first {"files_created":[],"turns":1})",
                                      R"(service_fire/started second null)",
                                      R"(service_run/ok second {"files_created":[],"turns":1})"}));
}

TEST_F(EventTaskTest, StoppingTheServiceCancelsTheRunInProgressWhichIsRecordedBeforeTheStop) {
  auto spec = service("Long", ScriptedTrigger::emits({"go"}));
  runner->push_until_cancelled();
  run([&]() -> rt::Task<void> {
    CO_ASSERT_TRUE(co_await start_service_checked(sup(), spec));
    // Gives the event time to reach the runner, whose reply then lasts until it is cancelled.
    co_await settle();
    EXPECT_EQ(runner->running(), 1u);
    // stop_service does not take the operation lock itself, so the test holds it as any caller
    // would.
    auto ops = co_await sup()->ops.lock();
    EXPECT_TRUE(co_await stop_service(sup(), spec.id));
  });
  EXPECT_EQ(runner->running(), 0u);
  // The run's error comes before the stop because stop_service waits for the event task and only
  // then writes its own record.
  EXPECT_EQ(actions(), (std::vector<std::string>{"service_start/ok", "service_fire/started", "service_run/error",
                                                 "service_stop/ok"}));
  EXPECT_EQ(json::to_string(records()[2].event.detail), R"({"error":"run cancelled"})");
}

TEST_F(EventTaskTest, RendersTemplatesByPlainReplacement) {
  struct Case {
    std::string template_text;
    std::unordered_map<std::string, std::string> variables;
    std::string text;
  };
  // Names must match exactly: with a set to x, {a}{a} becomes xx, while {A}, { a} and the unclosed
  // {a stay as they are. An empty name is a valid key.
  const std::vector<Case> cases = {
      {"", {{"a", "1"}}, ""},
      {"no placeholders {here}", {}, "no placeholders {here}"},
      {"{a}{a} and {A} and { a} and {a", {{"a", "x"}}, "xx and {A} and { a} and {a"},
      {"chat {chat_id}: {text}", {{"chat_id", "-100"}, {"text", "hi"}}, "chat -100: hi"},
      {"{k}", {{"k", "{k}{k}"}}, "{k}{k}"},  // replacements are not scanned again
      {"{}", {{"", "empty key"}}, "empty key"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_task(c.template_text, c.variables), c.text) << c.template_text;
}

}  // namespace
}  // namespace edge::services::supervisor
