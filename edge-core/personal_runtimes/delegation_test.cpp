/*
 * Pins down how a delegated task is admitted, what its audit detail looks like, and how the
 * registry counts sequence numbers and remembers started and finished tasks. The fixture builds a
 * task, a connection and a workspace table that belong together; the refusal table then breaks
 * copies of them and compares the exact error, which also fixes the order of the checks. The
 * registry tests need no fixture: each starts from an empty registry and uses task ids as
 * independent keys.
 */
#include "edge-core/personal_runtimes/delegation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "base/json/writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace edge::personal_runtimes {
namespace {

using namespace std::chrono_literals;
using base::text::Uuid;
using Code = ProviderErrorCode;

// The dereference relies on this text being a well-formed UUID. The audit test expects the same
// text inside its JSON, so the two must change together.
const Uuid kConnection = *Uuid::parse("6f1c2a44-8b3e-4d5f-9a01-23456789abcd");
// Passed to admit as the current time, so the deadline cases do not depend on the real clock.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

// GoogleTest builds a new fixture for each TEST_F, so a test may change these members without
// affecting the others.
class AdmissionTest : public ::testing::Test {
 protected:
  AdmissionTest() {
    // Only "ws" is created. "gone" never exists, so "ws-gone" has the right user and device and
    // can fail only on its missing folder.
    std::filesystem::create_directories(dir / "ws");
    workspaces.insert("ws-1", {"u1", "d1", dir / "ws"});
    // This entry and the next differ from "ws-1" in a single owner field and share its existing
    // folder, so a refusal can only come from that field.
    workspaces.insert("ws-other-user", {"u2", "d1", dir / "ws"});
    workspaces.insert("ws-other-device", {"u1", "d2", dir / "ws"});
    workspaces.insert("ws-gone", {"u1", "d1", dir / "gone"});
    task.protocol_version = 1;
    task.task_id = "T1";
    task.agent_id = "a1";
    task.provider_connection_id = kConnection;
    task.device_id = "d1";
    // The surrounding blanks matter: the admitted prompt must still contain them, although a
    // prompt made of nothing but whitespace is refused.
    task.content = {records::TaskContent::Text{"  fix it \n"}};
    task.local_workspace_capability_id = "ws-1";
    // The repeated entry must survive both admission and the audit detail, which shows that
    // neither removes duplicates.
    task.allowed_tool_capabilities = {"fs.read", "fs.read"};
    task.policy_snapshot_hash = "h1";
    connection.id = kConnection;
    connection.provider = PersonalProvider::kimi;
    connection.user_id = "u1";
    connection.device_id = "d1";
    connection.status = ConnectionStatus::connected;
  }

  test_support::TempDir dir;
  WorkspaceCapabilityTable workspaces;
  records::TaskStart task;
  ProviderConnection connection;
};

TEST_F(AdmissionTest, FirstFailedCheckRefuses) {
  // A change receives both the task and the connection because some rows break two things at once:
  // the error that comes back then shows which check runs first.
  struct Case {
    const char* name;
    std::function<void(records::TaskStart&, ProviderConnection&)> change;
    Code code;
    const char* message;
    RecoveryHint recovery;
  };
  // The calls below pass user "u1", device "d1" and kNow, so a row is refused by what it changes
  // against those values. A connection with the wrong user, the wrong device or another id gives
  // one and the same code and message, so the answer does not tell which of them differed.
  const Case cases[] = {
      {"protocol 2", [](auto& t, auto&) { t.protocol_version = 2; }, Code::protocol_mismatch,
       "task uses personal-runtime protocol v2, this device speaks v1", RecoveryHint::retry},
      // The device is tested before the connection's owner.
      {"other device", [](auto& t, auto& c) { t.device_id = "d9"; c.user_id = "u9"; }, Code::workspace_offline,
       "this task was delegated to a different device", RecoveryHint::retry},
      {"connection of another user", [](auto&, auto& c) { c.user_id = "u2"; }, Code::session_not_found,
       "the personal connection for this task does not exist here", RecoveryHint::retry},
      {"connection of another device", [](auto&, auto& c) { c.device_id = "d2"; }, Code::session_not_found,
       "the personal connection for this task does not exist here", RecoveryHint::retry},
      {"another connection", [](auto& t, auto&) { t.provider_connection_id = Uuid::new_v4(); },
       Code::session_not_found, "the personal connection for this task does not exist here", RecoveryHint::retry},
      {"expired", [](auto&, auto& c) { c.status = ConnectionStatus::expired; }, Code::authentication_required,
       "Kimi Code is not connected on this device", RecoveryHint::reconnect},
      {"connecting", [](auto&, auto& c) { c.status = ConnectionStatus::connecting; }, Code::authentication_required,
       "Kimi Code is not connected on this device", RecoveryHint::reconnect},
      {"deadline now", [](auto& t, auto&) { t.deadline = base::text::from_time_point(kNow); }, Code::turn_cancelled,
       "the task deadline had already passed when it arrived", RecoveryHint::retry},
      {"unknown capability", [](auto& t, auto&) { t.local_workspace_capability_id = "ws-9"; },
       Code::workspace_access_denied, "this workspace is not available on this device",
       RecoveryHint::select_another_backend},
      {"capability of another user", [](auto& t, auto&) { t.local_workspace_capability_id = "ws-other-user"; },
       Code::workspace_access_denied, "this workspace is not available on this device",
       RecoveryHint::select_another_backend},
      {"capability of another device", [](auto& t, auto&) { t.local_workspace_capability_id = "ws-other-device"; },
       Code::workspace_access_denied, "this workspace is not available on this device",
       RecoveryHint::select_another_backend},
      {"folder deleted", [](auto& t, auto&) { t.local_workspace_capability_id = "ws-gone"; },
       Code::workspace_access_denied, "the granted workspace folder no longer exists",
       RecoveryHint::select_another_backend},
      // A reference is refused only once the workspace passed.
      {"reference after a bad workspace",
       [](auto& t, auto&) {
         t.content = {records::TaskContent::Reference{"r"}};
         t.local_workspace_capability_id = "ws-9";
       },
       Code::workspace_access_denied, "this workspace is not available on this device",
       RecoveryHint::select_another_backend},
      {"reference", [](auto& t, auto&) { t.content = {records::TaskContent::Reference{"r"}}; }, Code::unsupported_capability,
       "prompt references is not supported by this provider runtime", RecoveryHint::select_another_backend},
      {"blank prompt", [](auto& t, auto&) { t.content = {records::TaskContent::Text{" \n\t "}}; },
       Code::unknown_provider_error, "the delegated task has no prompt", RecoveryHint::retry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row works on fresh copies; otherwise the fault of one row would still be present in the
    // next and could answer in its place.
    records::TaskStart t = task;
    ProviderConnection conn = connection;
    c.change(t, conn);
    auto admitted = delegation::admit(t, conn, workspaces, "u1", "d1", kNow);
    // An admitted row ends the test here, since the lines below read an error that only a refusal
    // has.
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().code, c.code);
    EXPECT_EQ(admitted.error().message, c.message);
    EXPECT_EQ(admitted.error().recovery, c.recovery);
    // The retryable flag is separate from the recovery hint: it is false even in the rows that
    // expect RecoveryHint::retry.
    EXPECT_FALSE(admitted.error().retryable);
  }

  // The unchanged task names "ws-1", yet with an empty table it is refused in the same words as
  // the unknown "ws-9".
  records::TaskStart empty_table = task;
  EXPECT_EQ(delegation::admit(empty_table, connection, WorkspaceCapabilityTable{}, "u1", "d1", kNow).error().message,
            "this workspace is not available on this device");
}

TEST_F(AdmissionTest, AdmittedTaskKeepsThePromptAndCopiesTheTask) {
  // Version 0 is admitted while the table above has version 2 refused, so the check is not plain
  // equality with 1.
  task.protocol_version = 0;
  // One second after kNow passes, whereas a deadline equal to kNow is refused: the boundary itself
  // already counts as passed.
  task.deadline = base::text::from_time_point(kNow + 1s);
  task.resume_provider_session_id = "thread-1";
  task.task_class = records::TaskClass::interactive_agent;
  auto admitted = delegation::admit(task, connection, workspaces, "u1", "d1", kNow);
  // The streamed message is evaluated only when the assertion fails, so error() is not read on an
  // admitted task.
  ASSERT_TRUE(admitted) << admitted.error().message;
  EXPECT_EQ(admitted->prompt, "  fix it \n");
  // The capability id "ws-1" has been replaced by the folder that the table holds for it.
  EXPECT_EQ(admitted->workspace, dir / "ws");
  EXPECT_EQ(admitted->connection_id, kConnection);
  EXPECT_EQ(admitted->provider, PersonalProvider::kimi);
  EXPECT_EQ(admitted->resume_provider_session_id, "thread-1");
  EXPECT_EQ(admitted->allowed_tool_capabilities, task.allowed_tool_capabilities);
  EXPECT_EQ(admitted->task_class, records::TaskClass::interactive_agent);
  EXPECT_EQ(admitted->deadline, task.deadline);
}

TEST_F(AdmissionTest, AuditDetailIsSorted) {
  // The workspace is passed in separately and appears as given, with no lookup in the table. The
  // fixture never sets task_class, so "coding" is the default of a TaskStart.
  EXPECT_EQ(base::json::to_string(delegation::task_audit_detail(task, "/w/s")),
            R"({"agent_id":"a1","allowed_tool_capabilities":["fs.read","fs.read"],"device_id":"d1",)"
            R"("policy_snapshot_hash":"h1","protocol_version":1,)"
            R"("provider_connection_id":"6f1c2a44-8b3e-4d5f-9a01-23456789abcd","task_class":"coding",)"
            R"("task_id":"T1","workspace":"/w/s"})");
}

// Numbers count up from 0 for each task. Releasing undoes only the latest one, and acknowledging
// can only move a task forward.
TEST(DelegationRegistry, SequenceArithmetic) {
  DelegationRegistry r;
  EXPECT_EQ(r.next_sequence("t"), 0u);
  EXPECT_EQ(r.next_sequence("t"), 1u);
  // 0 and 1 have been handed out, so 1 is the latest and releasing it sets the next number back to
  // 1.
  r.release_sequence("t", 1);
  EXPECT_EQ(r.next_sequence("t"), 1u);  // the number is handed out again
  r.release_sequence("t", 0);           // not the last one handed out: nothing changes
  EXPECT_EQ(r.next_sequence("t"), 2u);

  // Before the first acknowledgement even number 0 counts as unacknowledged.
  EXPECT_TRUE(r.is_unacknowledged("new", 0));
  // Nothing was handed out for this task yet, but acknowledging 5 also moves its counter, so the
  // next number is 6 and 0 to 5 are skipped.
  r.acknowledge("new", 5);
  EXPECT_EQ(r.next_sequence("new"), 6u);
  EXPECT_FALSE(r.is_unacknowledged("new", 5));
  EXPECT_TRUE(r.is_unacknowledged("new", 6));
  r.acknowledge("new", 2);  // an older acknowledgement moves nothing back
  EXPECT_FALSE(r.is_unacknowledged("new", 5));
  // 6 was handed out above, so 7 shows that the late acknowledgement of 2 did not pull the counter
  // back to 3.
  EXPECT_EQ(r.next_sequence("new"), 7u);

  // Releasing on a task never seen leaves it unseen.
  r.release_sequence("unseen", 0);
  EXPECT_EQ(r.next_sequence("unseen"), 0u);
}

// mark_started answers true only on the first call for an id, so its result can decide whether to
// start the task. Ids do not affect each other: finishing "t" leaves "u" unfinished.
TEST(DelegationRegistry, StartedOnceAndFinishedForGood) {
  DelegationRegistry r;
  EXPECT_FALSE(r.is_finished("t"));
  EXPECT_TRUE(r.mark_started("t"));
  EXPECT_FALSE(r.mark_started("t"));
  EXPECT_FALSE(r.mark_started("t"));
  EXPECT_TRUE(r.mark_started("u"));
  r.mark_finished("t");
  EXPECT_TRUE(r.is_finished("t"));
  EXPECT_FALSE(r.is_finished("u"));
}

}  // namespace
}  // namespace edge::personal_runtimes
