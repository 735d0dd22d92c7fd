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

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/rt/channel.hpp"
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

// Runs `task` on `runtime` until `until` holds, looked at every 5 ms of real time, then calls `stop` and waits
// for the task to end. The wait for the ticks does not keep the runtime busy, so a virtual clock jumps over the
// task's own waits.
inline void run_until(base::rt::Runtime& runtime, base::rt::Task<void> task, const std::function<bool()>& until,
                      const std::function<void()>& stop) {
  auto [tick, ticks] = base::rt::unbounded_channel<int>();
  std::atomic<bool> done{false};
  std::thread ticker([&done, tick = std::move(tick)] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      (void)tick.send(0);
    }
  });
  EXPECT_TRUE(runtime.block_on([&, task = std::move(task), ticks = std::move(ticks)]() mutable -> base::rt::Task<void> {
    auto running = base::rt::spawn(std::move(task));
    while (!until()) (void)co_await ticks.recv();
    stop();
    (void)co_await running.join();
  }));
  done = true;
  ticker.join();
}

class VirtualTimeTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  base::rt::Runtime runtime = base::rt::Runtime::current_thread(clock);
};

}  // namespace support
