/*
 * Drives the intake against a fake platform and a scripted runtime, and checks what each side saw.
 * The fixture signs in u1 on device d1 and registers one workspace, so a default task is admitted
 * and each test spoils just what it is about. Results are read back from three places: the posts
 * the fake platform recorded, the local activity feed and the audit records. The registry is
 * shared with the fixture, which lets tests ask whether a task counts as finished.
 */
#include "edge-core/runtime_drivers/sessions/intake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "edge-core/runtime_drivers/sessions/delegation_test_fixture.hpp"
#include "tests/support/fake_platform.hpp"

namespace edge::personal_runtimes {
namespace {

namespace json = base::json;
using test_support::FakePlatform;
using test_support::ScriptedReply;

// These double as the fake platform's lookup keys, method and path together, with the task id
// filled in for the placeholder.
constexpr const char* kActivity = "POST /api/edge/tasks/{}/activity";
constexpr const char* kResult = "POST /api/edge/tasks/{}/result";

// One report as the platform received it: the envelope's kind and its payload's sequence, if any.
struct Report {
  // The sequence is optional because the accepted message carries none, while events and outcomes
  // do.
  std::string kind;
  std::optional<std::uint64_t> sequence;
  friend bool operator==(const Report&, const Report&) = default;
};

// Wires a full context from the fixture's parts. Identity and reporter read the same secret store,
// so removing the session secret both signs the user out and cuts off reporting.
class IntakeTest : public DelegationFixture {
 protected:
  IntakeTest() {
    fake.add_session("tok", R"({"id":"u1","email":"u@example.com","name":"U"})");
    EXPECT_TRUE(secrets->set("velmor/session", "tok"));
    auto c = std::make_shared<PersonalRuntimeContext>();
    c->device_id = "d1";
    c->denylist = tools.context.denylist;
    c->audit = tools.context.audit;
    c->activity = tools.context.activity;
    c->identity = std::make_shared<velmor::IdentityResolver>(velmor::PlatformClient(fake.base_url()), secrets);
    c->manager = manager;
    c->control_plane = control_plane;
    c->reporter = std::make_shared<bridges::PlatformTaskReporter>(velmor::PlatformClient(fake.base_url()), secrets,
                                                                  control_plane);
    // Replaces the registry the context would make for itself, so that is_finished() in the tests
    // asks the one the intake writes to.
    c->registry = registry;
    // The platform's registration of workspaces does not exist yet: the test fills the table itself.
    c->workspaces->insert("ws-1", {"u1", "d1", ws});
    context = c;
    scripted->script = abc_script();
  }

  // A task that passes every check: its connection, device and workspace ids match what the
  // constructor set up. Tests alter a copy to provoke a single refusal.
  records::TaskStart start(std::string id = "T1") {
    records::TaskStart t;
    t.protocol_version = 1;
    t.task_id = std::move(id);
    t.agent_id = "a1";
    t.provider_connection_id = connection.id;
    t.device_id = "d1";
    t.content = {records::TaskContent::Text{"do it"}};
    t.local_workspace_capability_id = "ws-1";
    t.policy_snapshot_hash = "h";
    return t;
  }

  // Calls the free function directly, which lets a test pass a null context; the other overload
  // goes through the class and a supervisor.
  void intake(records::TaskStart t, std::shared_ptr<const PersonalRuntimeContext> with) {
    block(outcome::run_delegated_intake(std::move(t), std::move(with), tools.context.activity, source, cancel));
  }
  // As the services supervisor hands a firing's task over.
  void intake(records::TaskStart t) {
    services::supervisor::SupervisorContext services;
    services.activity = tools.context.activity;
    auto supervisor = services::supervisor::create(std::move(services));
    DelegatedTaskIntake intake(context);
    block(intake.run_delegated_intake(std::move(t), supervisor, source, cancel));
  }

  // Each post is parsed twice, because the body's `message` is itself a string holding the JSON
  // envelope. The posts are kept in the order the fake platform returns them.
  std::vector<Report> reports(std::string_view task) {
    std::vector<Report> out;
    for (const auto& post : fake.requests_to(fmt::format(fmt::runtime(kActivity), task))) {
      auto body = json::parse(post.body);
      EXPECT_TRUE(body);
      auto envelope = json::parse(body->find("message")->as_string());
      EXPECT_TRUE(envelope);
      const json::Value* sequence = envelope->find("payload")->find("sequence");
      out.push_back({envelope->find("kind")->as_string(),
                     sequence ? std::optional<std::uint64_t>(sequence->as_u64()) : std::nullopt});
    }
    return out;
  }
  std::vector<std::string> results(std::string_view task) {
    std::vector<std::string> out;
    for (const auto& post : fake.requests_to(fmt::format(fmt::runtime(kResult), task))) out.push_back(post.body);
    return out;
  }
  // The activity feed as "kind: text".
  std::vector<std::string> feed() {
    // The newest entry comes last, so feed().back() is how the latest intake ended. Only the last
    // 100 entries are looked at.
    std::vector<std::string> out;
    for (const auto& e : tools.context.activity->recent(100)) {
      auto v = e.to_value();
      out.push_back(v->find("kind")->as_string() + ": " + e.text);
    }
    return out;
  }

  FakePlatform fake;
  std::shared_ptr<const PersonalRuntimeContext> context;
  activity::ActivitySource source = activity::ServiceSource{base::text::Uuid::new_v4(), "Cloud tasks"};
};

// The scripted run gives five events numbered 0 to 4, so the completed outcome takes 5. The second
// delivery must add no request and no runtime call, and shows up only as an info entry.
TEST_F(IntakeTest, DelegatedTaskRunsOnceEndToEnd) {
  intake(start());
  using R = Report;
  EXPECT_EQ(reports("T1"), (std::vector<Report>{
                               R{"personal_runtime.task.accepted", std::nullopt},
                               R{"personal_runtime.task.event", 0},
                               R{"personal_runtime.task.event", 1},
                               R{"personal_runtime.task.event", 2},
                               R{"personal_runtime.task.event", 3},
                               R{"personal_runtime.task.event", 4},
                               R{"personal_runtime.task.completed", 5},
                           }));
  EXPECT_EQ(results("T1"),
            (std::vector<std::string>{R"({"error":null,"files_created":["x","y"],"ok":true,"result_text":"abc"})"}));
  EXPECT_EQ(feed(), (std::vector<std::string>{"run_finished: Delegated task T1 finished on your personal runtime"}));
  EXPECT_EQ(tools.context.activity->recent(1)[0].source, source);
  const auto records = tools.records();
  // Stops the test here if there are no records, since back() on an empty vector is undefined.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().event.action, "personal_runtime_task");
  EXPECT_EQ(records.back().event.target, "codex");
  EXPECT_EQ(records.back().event.outcome, "accepted");
  EXPECT_EQ(records.back().event.detail.find("workspace")->as_string(), ws.string());

  // Delivered again in the same process: nothing reaches the platform.
  const auto requests = fake.requests().size();
  intake(start());
  EXPECT_EQ(fake.requests().size(), requests);
  EXPECT_EQ(feed().back(), "info: Delegated task T1 was already running here");
  EXPECT_EQ(scripted->calls.size(), 1u);
}

// Walks the intake's refusals in one fixture, each under its own task id so that posts and
// registry entries do not mix. Every case expects a single failed report, one result post, an
// error entry and a finished task.
TEST_F(IntakeTest, RefusalsAreReportedAsFailedOutcomes) {
  struct Case {
    const char* id;
    std::function<void(records::TaskStart&)> change;
    const char* code;
    std::string message;
  };
  const Case cases[] = {
      {"past-deadline", [this](records::TaskStart& t) { t.deadline = base::text::from_time_point(clock->wall_now()); },
       "turn_cancelled", "the task deadline had already passed when it arrived"},
      {"no-capability", [](records::TaskStart& t) { t.local_workspace_capability_id = "ws-unregistered"; },
       "workspace_access_denied", "this workspace is not available on this device"},
      {"no-connection", [](records::TaskStart& t) { t.provider_connection_id = base::text::Uuid::new_v4(); },
       "session_not_found", "the personal connection for this task does not exist here"},
      {"denied-workspace",
       [this](records::TaskStart& t) {
         auto c = std::const_pointer_cast<PersonalRuntimeContext>(context);
         c->workspaces->insert("ws-ssh", {"u1", "d1", tools.home() / ".ssh"});
         std::filesystem::create_directories(tools.home() / ".ssh");
         t.local_workspace_capability_id = "ws-ssh";
       },
       "workspace_access_denied", "workspace grant failed: denied ("},
      {"unaudited", [this](records::TaskStart&) { tools.break_audit(); }, "policy_denied", "audit unavailable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto t = start(c.id);
    c.change(t);
    intake(t);
    // No event came before the refusal, so the outcome takes the first number, 0.
    EXPECT_EQ(reports(c.id), (std::vector<Report>{{"personal_runtime.task.failed", 0}}));
    auto posted = results(c.id);
    ASSERT_EQ(posted.size(), 1u);
    auto result = json::parse(posted[0]);
    ASSERT_TRUE(result);
    // Compared by prefix, because the grant and audit messages end in the text of the underlying
    // error.
    EXPECT_TRUE(result->find("error")->as_string().starts_with(c.message)) << posted[0];
    EXPECT_EQ(json::to_string(*result->find("ok")), "false");
    const auto activity = fake.requests_to(fmt::format(fmt::runtime(kActivity), c.id));
    // The quotes are searched for with their backslashes, since the envelope sits escaped inside
    // the body's JSON string.
    EXPECT_NE(activity[0].body.find(fmt::format(R"(\"code\":\"{}\")", c.code)), std::string::npos) << activity[0].body;
    EXPECT_TRUE(feed().back().starts_with(fmt::format("error: Delegated task {} refused: {}", c.id, c.message)))
        << feed().back();
    EXPECT_TRUE(registry->is_finished(c.id));
  }
  EXPECT_TRUE(scripted->calls.empty());  // no runtime was started for any of them
}

// The entries come in this order because the failed report is published inside
// report_refused_task, before the caller publishes the refusal itself. The task is finished all
// the same.
TEST_F(IntakeTest, SignedOutRefusalCannotBeReported) {
  ASSERT_TRUE(secrets->remove("velmor/session"));
  intake(start());
  EXPECT_TRUE(fake.requests_to("POST /api/edge/tasks/T1/result").empty());
  EXPECT_EQ(feed(), (std::vector<std::string>{
                        "error: could not report a refused delegated task: signed out of Velmor; the result cannot be "
                        "reported",
                        "error: Delegated task T1 refused: nobody is signed in to Velmor on this device",
                    }));
  EXPECT_TRUE(registry->is_finished("T1"));
}

// The 502 on the result post makes the reporter send the outcome again. The run normally gives
// seven reports, so the repeat makes eight, and both copies at indexes 6 and 7 keep sequence 5.
TEST_F(IntakeTest, FailedFinalReportIsPostedAgainWithTheSameSequence) {
  fake.script(fmt::format(fmt::runtime(kResult), "T1"), ScriptedReply::json(502, "{}"));
  intake(start());
  auto r = reports("T1");
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[6], (Report{"personal_runtime.task.completed", 5}));
  EXPECT_EQ(r[7], (Report{"personal_runtime.task.completed", 5}));
  EXPECT_EQ(results("T1").size(), 2u);
  EXPECT_EQ(feed().back(), "run_finished: Delegated task T1 finished on your personal runtime");
}

// The null context is handled before any check, so there is no request and no audit record, just
// the one entry.
TEST_F(IntakeTest, WithoutAContextTheFeatureIsOff) {
  intake(start(), nullptr);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(feed(), (std::vector<std::string>{
                        "error: A task was delegated to a personal AI runtime, but this device has the feature turned "
                        "off"}));
  EXPECT_TRUE(tools.records().empty());
}

}  // namespace
}  // namespace edge::personal_runtimes
