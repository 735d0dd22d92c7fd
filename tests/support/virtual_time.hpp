// A test fixture whose runtime runs on a manual clock that jumps to the next deadline whenever every task
// waits, so that tests of back-offs, timeouts and caches take no real time.
//
//   class RetryTest : public support::VirtualTimeTest {};
//   TEST_F(RetryTest, WaitsHalfASecond) {
//     ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
//       co_await retry_once();
//       EXPECT_EQ(clock->elapsed(), 500ms);
//     }));
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/rt/clock.hpp"
#include "base/rt/runtime.hpp"

// ASSERT_TRUE for the body of a Task<void>: gtest's fatal assertions `return`, which a coroutine cannot.
#define CO_ASSERT_TRUE(condition)                    \
  if (!(condition)) {                                \
    ADD_FAILURE() << "expected true: " #condition;   \
    co_return;                                       \
  } else                                             \
    (void)0

namespace support {

class VirtualTimeTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  base::rt::Runtime runtime = base::rt::Runtime::current_thread(clock);
};

}  // namespace support
