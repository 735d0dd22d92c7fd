// A tool context over a real audit log in a temporary folder, for tests of tools and of what runs them.
//
//   test_support::ToolContextFixture f;
//   f.context.grants = f.validated(grants);
//   auto result = f.call(tool, args);                 // runs the call on the fixture's runtime
//   EXPECT_EQ(f.records().back().event.outcome, "allowed");
//
// Header-only, so that test-support itself needs no edge core.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/rt/runtime.hpp"
#include "edge-core/activity/activity.hpp"
#include "edge-core/audit/audit.hpp"
#include "edge-core/tools/policy.hpp"
#include "edge-core/tools/tool.hpp"
#include "tests/support/temp_dir.hpp"

namespace test_support {

class ToolContextFixture {
 public:
  // The profile folder is "home", the node's folders "config" and "data", all inside the temporary folder.
  ToolContextFixture() {
    std::filesystem::create_directories(home());
    auto log = edge::audit::open(log_path(), head_path());
    EXPECT_TRUE(log) << log.error().display();
    context.actor = edge::audit::Actor::agent(*base::text::Uuid::parse("0a000000-0000-4000-8000-000000000002"));
    context.denylist = std::make_shared<edge::tools::policy::Denylist>(
        edge::tools::policy::Denylist::with_profile(home(), config_dir(), data_dir()));
    context.audit = std::make_shared<base::rt::Locked<edge::audit::AuditLog>>(std::move(*log));
    context.activity = edge::activity::ActivityHub::create();
  }

  std::filesystem::path home() const { return dir / "home"; }
  std::filesystem::path config_dir() const { return dir / "config"; }
  std::filesystem::path data_dir() const { return dir / "data"; }
  std::filesystem::path log_path() const { return data_dir() / "audit.jsonl"; }
  std::filesystem::path head_path() const { return config_dir() / "audit-head.json"; }

  // The set as a run would use it; fails the test when validation refuses it.
  edge::records::GrantSet validated(const edge::records::GrantSet& grants) const {
    auto checked = edge::tools::policy::validate_grants(*context.denylist, grants);
    EXPECT_TRUE(checked) << checked.error().display();
    return checked ? *checked : edge::records::GrantSet{};
  }

  edge::tools::ToolResult call(const edge::tools::Tool& tool, base::json::Value arguments) {
    auto result = runtime.block_on(tool.call(context, std::move(arguments)));
    EXPECT_TRUE(result) << "the call's task ended without a result";
    return result ? std::move(*result) : edge::tools::ToolResult(std::unexpected(std::string("(no result)")));
  }

  // Every record of the log, oldest first.
  std::vector<edge::audit::AuditRecord> records() const {
    std::vector<edge::audit::AuditRecord> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) {
      auto record = edge::audit::AuditRecord::deserialize(line);
      EXPECT_TRUE(record) << line;
      if (record) out.push_back(std::move(*record));
    }
    return out;
  }
  // Whether the whole chain and its checkpoint verify.
  bool chain_verifies() const { return edge::audit::verify(log_path(), head_path()).has_value(); }

  // From now on every append fails: the checkpoint cannot be renamed over a folder that holds a file.
  void break_audit() const {
    std::filesystem::remove(head_path());
    std::filesystem::create_directories(head_path() / "x");
  }

  TempDir dir;
  base::rt::Runtime runtime = base::rt::Runtime::current_thread();
  edge::tools::ToolContext context;
};

}  // namespace test_support
