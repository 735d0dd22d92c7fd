/*
 * Checks that both outcome builders carry their arguments through unchanged, by taking the
 * matching alternative out of the variant. std::get throws if a builder made the other kind.
 */
#include "edge-core/runtime_drivers/sessions/outcome.hpp"

#include <gtest/gtest.h>

namespace edge::personal_runtimes {
namespace {

// The secret in the message is already masked in `failure` itself, which is why both texts match
// at the end. `retryable` is true without being set here, so it follows from the rate_limited
// code.
TEST(Dispatch, FailureRecordCopiesTheFailure) {
  ProviderFailure failure(ProviderErrorCode::rate_limited, "slow down, token=abc");
  failure.retry_after_secs = 30;
  const bridges::TaskOutcome outcome = outcome::failure_record("task-7", 12, failure);
  const auto& failed = std::get<bridges::TaskOutcome::Failed>(outcome.value);
  EXPECT_EQ(failed.protocol_version, 1u);
  EXPECT_EQ(failed.task_id, "task-7");
  EXPECT_EQ(failed.sequence, 12u);
  EXPECT_EQ(failed.code, ProviderErrorCode::rate_limited);
  EXPECT_EQ(failed.sanitized_message, "slow down, token=[redacted]");
  EXPECT_TRUE(failed.retryable);
  EXPECT_EQ(failure.message, failed.sanitized_message);  // the caller keeps its failure
}

// The files are given out of alphabetical order to show that the builder does not sort them.
TEST(Dispatch, CompletedRecord) {
  const bridges::TaskOutcome outcome = outcome::completed_record("task-7", 3, "done", {"b.txt", "a.txt"});
  const auto& completed = std::get<bridges::TaskOutcome::Completed>(outcome.value);
  EXPECT_EQ(completed.protocol_version, 1u);
  EXPECT_EQ(completed.task_id, "task-7");
  EXPECT_EQ(completed.sequence, 3u);
  EXPECT_EQ(completed.final_text, "done");
  EXPECT_EQ(completed.files_changed, (std::vector<std::string>{"b.txt", "a.txt"}));
}

}  // namespace
}  // namespace edge::personal_runtimes
