/*
 * Drives the platform reporter against a fake platform and checks the exact bytes it posts, the
 * failure it hands back and the online flag it leaves behind. A test scripts a status or edits the
 * stored session, awaits a report through `run`, then reads the requests recorded by the fake. The
 * flag lives in a state object shared with the reporter, so a test can preset it as well as
 * observe it. Activity and result posts are told apart by their routes.
 */
#include "edge-core/bridges/transport.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "edge-core/runtime_drivers/sessions/outcome.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_time.hpp"

namespace edge::bridges {
namespace {

namespace rt = base::rt;
namespace json = base::json;
using test_support::FakePlatform;
using test_support::ScriptedReply;

class TransportTest : public support::VirtualTimeTest {
 protected:
  // The same session value goes to both sides: the fake must know it to answer as a signed-in
  // platform, and the store must hold it for the reporter to find.
  TransportTest() {
    fake.add_session("tok", R"({"id":"u1"})");
    EXPECT_TRUE(secrets->set("velmor/session", "tok"));
  }

  TaskAccepted accepted(std::string task_id = "T1") {
    return TaskAccepted{.task_id = std::move(task_id),
                        .device_id = "d1",
                        .provider = personal_runtimes::PersonalProvider::grok,
                        .provider_session_id = "ps-1",
                        .accepted_at = *base::text::parse_rfc3339("2026-01-02T03:04:05Z"),
                        .rejoined = false};
  }

  // Two results are nested here. The outer one tells whether the runtime drove the task to its
  // end; the report's own success or failure is the inner value, which the calling test still has
  // to check.
  template <class T>
  T run(rt::Task<T> task) {
    auto out = runtime.block_on(std::move(task));
    EXPECT_TRUE(out);
    return std::move(*out);
  }

  // The task id is inserted as given, without escaping, so a test with special characters must
  // pass the id already percent-encoded.
  std::string route(std::string_view task, std::string_view what) {
    return fmt::format("POST /api/edge/tasks/{}/{}", task, what);
  }

  FakePlatform fake;
  test_support::TempDir dir;
  std::shared_ptr<secrets::SecretStore> secrets = std::make_shared<secrets::FileSecretStore>(dir / "secrets.json");
  std::shared_ptr<personal_runtimes::ControlPlaneState> control =
      std::make_shared<personal_runtimes::ControlPlaneState>();
  // Declared last because its initialiser reads `fake`, `secrets` and `control`, and members are
  // built in the order of their declaration.
  std::shared_ptr<PlatformTaskReporter> reporter =
      std::make_shared<PlatformTaskReporter>(velmor::PlatformClient(fake.base_url()), secrets, control);
};

TEST_F(TransportTest, EnvelopeTravelsAsOneStringInTheActivity) {
  // The flag starts out true, so this must be read before the first post can change it.
  EXPECT_TRUE(reporter->control_plane_online());
  auto sent = run(reporter->accepted(accepted()));
  ASSERT_TRUE(sent) << sent.error().message;
  auto posts = fake.requests_to(route("T1", "activity"));
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("cookie"), "session=tok");
  EXPECT_EQ(posts[0].header("content-type"), "application/json");
  auto body = json::parse(posts[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("kind")->as_string(), "personal_runtime.task.accepted");
  // The envelope is a JSON text inside a JSON string, so it is compared character by character,
  // member order included. The protocol version appears twice: once for the envelope and once for
  // the record in its payload.
  EXPECT_EQ(body->find("message")->as_string(),
            R"({"kind":"personal_runtime.task.accepted","protocol_version":1,"payload":)"
            R"({"accepted_at":"2026-01-02T03:04:05Z","device_id":"d1","protocol_version":1,"provider":"grok",)"
            R"("provider_session_id":"ps-1","rejoined":false,"task_id":"T1"}})");
}

TEST_F(TransportTest, StatusesDecideSuccessAndTheOnlineFlag) {
  // A null `message` skips the comparison of the text. The empty strings belong to successes,
  // where no error is read.
  struct Case {
    std::uint16_t status;
    bool ok;
    const char* message;
  };
  // The order matters for the flag: the closing 200 follows three failures and shows that one
  // success brings the reporter back online.
  const Case cases[] = {
      {204, true, ""},
      {199, false, nullptr},  // the HTTP client itself refuses a final 1xx
      {300, false, "personal_runtime.task.accepted: velmor platform error: post activity: status 300 Multiple Choices"},
      {404, false, "personal_runtime.task.accepted: velmor platform error: post activity: status 404 Not Found"},
      {200, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake.script(route("T1", "activity"), ScriptedReply::json(c.status, "{}"));
    auto sent = run(reporter->accepted(accepted()));
    EXPECT_EQ(sent.has_value(), c.ok);
    EXPECT_EQ(reporter->control_plane_online(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(sent.error().code, personal_runtimes::ProviderErrorCode::workspace_offline);
      if (c.message) {
        EXPECT_EQ(sent.error().message, c.message);
      }
      EXPECT_FALSE(sent.error().retryable);
    }
  }
}

TEST_F(TransportTest, WithoutASessionNothingIsSent) {
  ASSERT_TRUE(secrets->remove("velmor/session"));
  // Set to false against its default of true, so that the check at the end also shows that a
  // refused report does not turn the flag on.
  control->online = false;
  TaskEvent event{
      .task_id = "T1", .sequence = 0, .emitted_at = {}, .event = {personal_runtimes::events::TurnStarted{}}};
  const std::expected<void, personal_runtimes::ProviderFailure> results[] = {
      run(reporter->accepted(accepted())),
      run(reporter->event(std::move(event))),
      run(reporter->finished(personal_runtimes::outcome::completed_record("T1", 1, "x", {}))),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, personal_runtimes::ProviderErrorCode::authentication_required);
    EXPECT_EQ(r.error().message, "signed out of Velmor; the result cannot be reported");
    EXPECT_EQ(r.error().recovery, personal_runtimes::RecoveryHint::reconnect);
  }
  // Looks at the whole request list rather than one route, so a stray result post from `finished`
  // would be caught too.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_FALSE(reporter->control_plane_online());
}

TEST_F(TransportTest, AnEmptySessionIsStillSent) {
  ASSERT_TRUE(secrets->set("velmor/session", ""));
  (void)run(reporter->accepted(accepted()));
  auto posts = fake.requests_to(route("T1", "activity"));
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("cookie"), "session=");
}

TEST_F(TransportTest, OutcomesPostTheirResult) {
  struct Case {
    const char* name;
    TaskOutcome outcome;
    const char* result;
  };
  const Case cases[] = {
      {"completed", personal_runtimes::outcome::completed_record("T1", 5, "abc", {"x", "y"}),
       R"({"error":null,"files_created":["x","y"],"ok":true,"result_text":"abc"})"},
      {"failed",
       personal_runtimes::outcome::failure_record(
           "T1", 2,
           personal_runtimes::ProviderFailure(personal_runtimes::ProviderErrorCode::turn_cancelled,
                                              "the task deadline passed")),
       R"({"error":"the task deadline passed","files_created":[],"ok":false,"result_text":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases report on the same task and the fake keeps earlier requests, so the test counts
    // from here and reads only the newest body.
    const auto before = fake.requests_to(route("T1", "result")).size();
    auto sent = run(reporter->finished(c.outcome));
    ASSERT_TRUE(sent) << sent.error().message;
    auto results = fake.requests_to(route("T1", "result"));
    ASSERT_EQ(results.size(), before + 1);
    EXPECT_EQ(results.back().body, c.result);
  }
  // One activity per outcome, in the order of the cases, which puts the failed one at index 1.
  auto activity = fake.requests_to(route("T1", "activity"));
  ASSERT_EQ(activity.size(), 2u);
  auto failed = json::parse(activity[1].body);
  ASSERT_TRUE(failed);
  // `message` holds only the tag "failed"; the readable reason travels in `sanitized_message`.
  EXPECT_EQ(failed->find("message")->as_string(),
            R"({"kind":"personal_runtime.task.failed","protocol_version":1,"payload":{"code":"turn_cancelled",)"
            R"("message":"failed","protocol_version":1,"retryable":false,)"
            R"("sanitized_message":"the task deadline passed","sequence":2,"task_id":"T1"}})");
}

TEST_F(TransportTest, TheResultPostDecidesAFinishedReport) {
  // The activity fails, the result gets through: success, online.
  fake.script(route("T1", "activity"), ScriptedReply::json(500, "{}"));
  // The 500 on the activity turns the flag off for a moment; the result post that follows turns it
  // on again and alone decides what is returned.
  auto first = run(reporter->finished(personal_runtimes::outcome::completed_record("T1", 1, "a", {})));
  EXPECT_TRUE(first);
  EXPECT_TRUE(reporter->control_plane_online());

  // The activity gets through, the result fails: failure, offline.
  fake.script(route("T1", "result"), ScriptedReply::json(503, "{}"));
  auto second = run(reporter->finished(personal_runtimes::outcome::completed_record("T1", 2, "a", {})));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, personal_runtimes::ProviderErrorCode::workspace_offline);
  EXPECT_EQ(second.error().message,
            "report result failed: velmor platform error: post result: unexpected status 503 Service Unavailable");
  EXPECT_FALSE(reporter->control_plane_online());
}

// Left unescaped, the two ".." steps would climb out of "edge/tasks" and reach /api/auth/me, while
// "?" and "#" would cut off the trailing "/activity". Escaping the slashes, "?" and "#" keeps the
// id a single segment; the dots may stay as they are.
TEST_F(TransportTest, TaskIdStaysOneSegmentOfThePath) {
  auto sent = run(reporter->accepted(accepted("../../auth/me?x#")));
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(fake.requests_to(route("..%2F..%2Fauth%2Fme%3Fx%23", "activity")).size(), 1u);
  EXPECT_TRUE(fake.requests_to("GET /api/auth/me").empty());
}

}  // namespace
}  // namespace edge::bridges
