/*
 * Checks the audit and refusal path through a fixture that supplies a context, a runtime and
 * readable records. A test runs a task with block_on, then compares the returned text, the records
 * and the activity feed. Each test builds its own fixture, so record and event counts start from
 * nothing. Where break_audit is used it comes after the successful part, because the appends that
 * follow it are expected to fail.
 */
#include "edge-core/tools/tool_audit.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"
#include "edge-core/tools/window_tools.hpp"
#include "tests/support/tool_context.hpp"

namespace edge::tools {
namespace {

namespace rt = base::rt;
using base::json::Object;
using base::json::Value;

const auto kRunId = *base::text::Uuid::parse("0a000000-0000-4000-8000-000000000002");
const auto kServiceId = *base::text::Uuid::parse("0b000000-0000-4000-8000-000000000003");

std::string compact(const Value& v) { return base::json::to_string(v); }

TEST(AuditToolCall, WritesOneRecordAndReportsAFailedWrite) {
  test_support::ToolContextFixture f;
  auto ok = f.runtime.block_on(audit_tool_call(f.context, "fs_read", "/home/u/a.txt", "allowed",
                                               Object{{"truncated", false}, {"bytes", 3}}));
  // The outer value tells whether block_on delivered a result, the inner one whether the record
  // was written.
  ASSERT_TRUE(ok && *ok);
  auto records = f.records();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records.front();
  EXPECT_EQ(r.event.actor, audit::Actor::agent(kRunId));
  EXPECT_EQ(r.event.action, "fs_read");
  EXPECT_EQ(r.event.target, "/home/u/a.txt");
  EXPECT_EQ(r.event.outcome, "allowed");
  // The detail was given as truncated, bytes, yet the line has bytes first: key order in a record
  // does not follow the initialiser.
  EXPECT_NE(r.to_line().find(R"("detail":{"bytes":3,"truncated":false})"), std::string::npos) << r.to_line();

  f.break_audit();
  auto failed = f.runtime.block_on(audit_tool_call(f.context, "fs_write", "/home/u/b.txt", "allowed", nullptr));
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_TRUE(failed->error().starts_with("audit failed: io error at " + f.head_path().string() + ": "))
      << failed->error();
}

TEST(Deny, RecordsThenPublishesAndWordsTheRefusal) {
  test_support::ToolContextFixture f;
  auto events = f.context.activity->subscribe();
  // The reason already carries the rule, as a printed denial does, so the rule appears twice in
  // the text expected below.
  auto text = f.runtime.block_on(deny(f.context, "fs_write", "/srv/plan.txt", "no_grant:write",
                                      "denied (no_grant:write): /srv/plan.txt"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "denied by policy (no_grant:write): denied (no_grant:write): /srv/plan.txt");
  auto records = f.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event.outcome, "denied");
  EXPECT_EQ(compact(records[0].event.detail),
            R"({"reason":"denied (no_grant:write): /srv/plan.txt","rule":"no_grant:write"})");
  auto recent = f.context.activity->recent(10);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].kind, activity::ActivityKind::policy_denied("no_grant:write"));
  EXPECT_EQ(recent[0].text, "Denied by policy: denied (no_grant:write): /srv/plan.txt");
  EXPECT_EQ(recent[0].source, (activity::ActivitySource{activity::TaskSource{kRunId, ""}}));
  // A refusal's record must link into the log's chain like the others.
  EXPECT_TRUE(f.chain_verifies());

  // Without a record there is no event and no refusal text, only the audit's error.
  f.break_audit();
  text = f.runtime.block_on(deny(f.context, "fs_write", "/srv/plan.txt", "no_grant:write", "r"));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("audit failed: io error at ")) << *text;
  // Still the one event of the first refusal.
  EXPECT_EQ(f.context.activity->recent(10).size(), 1u);
}

TEST(Deny, ActivityTextIsCutAtThreeHundredCharacters) {
  // 400 characters but 800 bytes, which tells a cut by characters from a cut by bytes.
  const std::string cyrillic_400 = [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "\xd0\x96";  // Ж
    return s;
  }();
  struct Case {
    std::string reason;
    std::string text;
  };
  const std::string prefix = "Denied by policy: ";
  // The prefix has 18 characters. With 282 more the text is exactly 300 and stays whole; with 283
  // it is 301, loses one r and gains the marker. The Cyrillic case keeps 282 characters, which are
  // 564 bytes. An empty reason leaves the prefix alone.
  const Case cases[] = {
      {std::string(282, 'r'), prefix + std::string(282, 'r')},
      {std::string(283, 'r'), prefix + std::string(282, 'r') + "\xE2\x80\xA6 (truncated)"},
      {cyrillic_400, prefix + cyrillic_400.substr(0, 282 * 2) + "\xE2\x80\xA6 (truncated)"},
      {"", prefix},
  };
  test_support::ToolContextFixture f;
  // The cases share one fixture, so the checks look at the newest event and the last record.
  for (const auto& c : cases) {
    auto text = f.runtime.block_on(deny(f.context, "sandbox_exec", "/usr/bin/x", "no_sandbox_grant", c.reason));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "denied by policy (no_sandbox_grant): " + c.reason);  // the model reads the whole reason
    EXPECT_EQ(f.context.activity->recent(1).at(0).text, c.text);
    // The record keeps the whole reason too; the cut applies to the activity text alone.
    EXPECT_EQ(f.records().back().event.detail.find("reason")->as_string(), c.reason);
  }
}

TEST(Deny, ActivitySourceFollowsTheActor) {
  struct Case {
    audit::Actor actor;
    activity::ActivitySource source;
  };
  // User and system have no source of their own and share SystemSource, while the record still
  // tells them apart by actor.
  const Case cases[] = {
      {audit::Actor::agent(kRunId), activity::TaskSource{kRunId, ""}},
      {audit::Actor::service(kServiceId, "inbox"), activity::ServiceSource{kServiceId, "inbox"}},
      {audit::Actor::user(), activity::SystemSource{}},
      {audit::Actor::system(), activity::SystemSource{}},
  };
  test_support::ToolContextFixture f;
  for (const auto& c : cases) {
    EXPECT_EQ(activity_source(c.actor), c.source);
    // deny takes the actor from the context when it runs, so replacing it here is enough to change
    // both the event and the record.
    f.context.actor = c.actor;
    ASSERT_TRUE(f.runtime.block_on(deny(f.context, "fs_write", "t", "rule", "reason")));
    EXPECT_EQ(f.context.activity->recent(1).at(0).source, c.source);
    EXPECT_EQ(f.records().back().event.actor, c.actor);
  }
}

TEST(RefuseIfDenied, AllowedWritesNothing) {
  test_support::ToolContextFixture f;
  // A check that yields a value, here a path, and below one that yields void both go through the
  // template overload; the value itself is ignored.
  const std::expected<std::filesystem::path, policy::PolicyDenial> allowed = std::filesystem::path("/srv/a");
  auto none = f.runtime.block_on(refuse_if_denied(f.context, "computer_windows", "w", allowed));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(f.records().empty());
  EXPECT_TRUE(f.context.activity->recent(1).empty());

  const std::expected<void, policy::PolicyDenial> refused =
      std::unexpected(policy::PolicyDenial{"no_application_grant:capture_window", "/usr/bin/app"});
  auto text = f.runtime.block_on(refuse_if_denied(f.context, "computer_capture_window", "win32:1a", refused));
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text,
            "denied by policy (no_application_grant:capture_window): denied (no_application_grant:capture_window): "
            "/usr/bin/app");
  // The first record in the log is the refusal's, which confirms again that the allowed call wrote
  // none.
  EXPECT_EQ(f.records().at(0).event.target, "win32:1a");
}

TEST(RecordOutcome, GivesTheErrorBackOnceRecorded) {
  test_support::ToolContextFixture f;
  // Unlike deny, record_outcome gives the error back unchanged, stores it under "error" and
  // publishes no event.
  auto text = f.runtime.block_on(
      computer_tools::record_outcome(f.context, "computer_capture_window", "win32:1a", "stale_window", "gone"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "gone");
  const auto records = f.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event.outcome, "stale_window");
  EXPECT_EQ(compact(records[0].event.detail), R"({"error":"gone"})");
  EXPECT_TRUE(f.context.activity->recent(1).empty());

  f.break_audit();
  // The caller's error "gone" gives way to the audit error, so an unrecorded outcome cannot pass
  // for a recorded one.
  text = f.runtime.block_on(computer_tools::record_outcome(f.context, "computer", "w", "capture_failed", "gone"));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("audit failed: ")) << *text;
}

TEST(Deny, ConcurrentRefusalsChainOneAfterTheOther) {
  test_support::ToolContextFixture f;
  // Both tasks append to the same log. Which one comes first is not fixed, so the test checks the
  // number of records and the chain, not their order.
  auto both = f.runtime.block_on([&]() -> rt::Task<bool> {
    auto a = rt::spawn(deny(f.context, "fs_write", "a", "no_grant:write", "a"));
    auto b = rt::spawn(deny(f.context, "fs_write", "b", "no_grant:write", "b"));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return ra.has_value() && rb.has_value();
  });
  ASSERT_TRUE(both && *both);
  EXPECT_EQ(f.records().size(), 2u);
  EXPECT_TRUE(f.chain_verifies());
}

}  // namespace
}  // namespace edge::tools
