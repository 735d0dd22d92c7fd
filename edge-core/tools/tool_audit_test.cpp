#include "edge-core/tools/tool_audit.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/rt/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace edge::tools {
namespace {

namespace fs = std::filesystem;

TEST(AuditToolCall, WritesOneRecordAndReportsAFailedWrite) {
  test_support::TempDir dir;
  const auto log_path = dir / "data" / "audit.jsonl";
  const auto head_path = dir / "config" / "audit-head.json";
  auto opened = audit::open(log_path, head_path);
  ASSERT_TRUE(opened) << opened.error().display();
  base::rt::Locked<audit::AuditLog> log(std::move(*opened));
  const auto run_id = *base::text::Uuid::parse("0a000000-0000-4000-8000-000000000002");
  const ToolAuditContext context{audit::Actor::agent(run_id), log};
  auto runtime = base::rt::Runtime::current_thread();

  auto ok = runtime.block_on(audit_tool_call(context, "fs_read", "/home/u/a.txt", "ok", nullptr));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(*ok) << ok->error();
  auto records = runtime.block_on([&]() -> base::rt::Task<std::vector<audit::AuditRecord>> {
    auto guard = co_await log.lock();
    auto tail = audit::tail(*guard, 10);
    co_return tail ? *tail : std::vector<audit::AuditRecord>{};
  });
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  const auto& r = records->front();
  EXPECT_EQ(r.event.actor, audit::Actor::agent(run_id));
  EXPECT_EQ(r.event.action, "fs_read");
  EXPECT_EQ(r.event.target, "/home/u/a.txt");
  EXPECT_EQ(r.event.outcome, "ok");
  EXPECT_TRUE(r.event.detail.is_null());
  EXPECT_NE(r.to_line().find(R"("detail":null)"), std::string::npos);

  // Nothing can be renamed over a folder that holds a file, so the checkpoint cannot be written.
  fs::remove(head_path);
  fs::create_directories(head_path / "x");
  auto failed = runtime.block_on(audit_tool_call(context, "fs_write", "/home/u/b.txt", "ok", nullptr));
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_TRUE(failed->error().starts_with("audit failed: io error at " + head_path.string() + ": "))
      << failed->error();
}

}  // namespace
}  // namespace edge::tools
