/*
 * Checks two records of the shared state: task results looked up by run id, and computer sessions
 * that are opened and closed per run and read back as one merged view.
 */
#include "desktop/state/shared_records.hpp"

#include <gtest/gtest.h>

namespace desktop::state {
namespace {

using base::text::Uuid;
using records::ComputerSessionView;
using records::TaskRunResult;

TEST(RunResults, KeepsTheLastResultOfEachRun) {
  RunResults results;
  const auto id = Uuid::new_v4();
  EXPECT_FALSE(run_status(results, id));
  record_task_result(results, {id, false, "", {}, "first"});
  record_task_result(results, {id, true, "done", {"a.txt"}, std::nullopt});
  EXPECT_EQ(run_status(results, id), (TaskRunResult{id, true, "done", {"a.txt"}, std::nullopt}));
  EXPECT_FALSE(run_status(results, Uuid::new_v4()));
}

TEST(ComputerSessions, TheViewNamesOneRunAndListsTheApplicationsOfAll) {
  ComputerSessions sessions;
  EXPECT_FALSE(computer_session(sessions));
  const auto a = Uuid::new_v4();
  const auto b = Uuid::new_v4();
  set_computer_session(sessions, {false, a, "nobody", {"x"}});  // closing what is not open changes nothing
  EXPECT_FALSE(computer_session(sessions));

  set_computer_session(sessions, {true, a, "agent A", {"b", "a"}});
  set_computer_session(sessions, {true, b, "agent B", {"a", "c"}});
  auto both = computer_session(sessions);
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->active);
  // The test does not fix which open run the view names, but the agent must belong to that run.
  EXPECT_TRUE(both->run_id == a || both->run_id == b);
  EXPECT_EQ(both->agent, both->run_id == a ? "agent A" : "agent B");
  // The lists {"b", "a"} and {"a", "c"} merge into one sorted list that holds "a" once.
  EXPECT_EQ(both->applications, (std::vector<std::string>{"a", "b", "c"}));

  set_computer_session(sessions, {false, b, "agent B", {}});
  // Closing b takes its "c" out of the list, while "a", which both runs had, stays.
  EXPECT_EQ(computer_session(sessions), (ComputerSessionView{true, a, "agent A", {"a", "b"}}));
}

}  // namespace
}  // namespace desktop::state
