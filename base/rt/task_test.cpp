/*
 * Checks how a spawned task can end (value, exception, abort, or destruction with its runtime) and
 * what its handle then reports. The TaskTest cases mostly share the fixture's runtime and manual
 * clock, so sleeps of hours pass at once and elapsed time can be compared exactly. The pool tests
 * repeat joining and aborting with several threads.
 */
#include "base/rt/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "base/rt/cancel.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "tests/support/virtual_time.hpp"

namespace rt = base::rt;
using namespace std::chrono_literals;

namespace {

// Sets a flag when destroyed: shows that an abandoned coroutine's frame was unwound.
struct SetOnExit {
  // Must outlive the coroutine frame that holds the guard, since the destructor writes through it.
  std::atomic<bool>* flag;
  ~SetOnExit() { flag->store(true); }
};

class TaskTest : public support::VirtualTimeTest {};

TEST_F(TaskTest, JoinGivesTheValueOrTheFailure) {
  auto result = runtime.block_on([]() -> rt::Task<std::string> {
    auto ok = rt::spawn([]() -> rt::Task<int> { co_return 42; });
    auto thrown = rt::spawn([]() -> rt::Task<int> {
      co_await rt::sleep(1s);
      throw std::runtime_error("disk full");
    });
    auto value = co_await ok.join();
    auto failure = co_await thrown.join();
    EXPECT_EQ(value, 42);
    // The exception's what() text becomes the error's detail; message() puts "task failed: " in
    // front of it.
    EXPECT_EQ(failure.error(), rt::Error::failed("disk full"));
    co_return failure.error().message();
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "task failed: disk full");
}

TEST_F(TaskTest, BlockOnReportsAThrowingTaskAsAValue) {
  auto result = runtime.block_on([]() -> rt::Task<void> { throw std::logic_error("bug"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), rt::ErrorKind::failed);
  EXPECT_EQ(result.error().detail(), "bug");
}

TEST_F(TaskTest, AbortDuringATimerStopsTheTaskAtThatWait) {
  std::atomic<bool> unwound = false;
  std::atomic<bool> went_on = false;
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto handle = rt::spawn([&]() -> rt::Task<int> {
      SetOnExit guard{&unwound};
      co_await rt::sleep(1h);
      went_on = true;
      co_return 1;
    });
    co_await rt::sleep(1s);
    // The 1s timer has fired, so the one left belongs to the task's one-hour sleep. The abort must
    // remove it too, which the zero at the end confirms.
    EXPECT_EQ(clock->pending_timers(), 1u);
    handle.abort();
    auto result = co_await handle.join();
    CO_ASSERT_TRUE(!result);
    EXPECT_EQ(result.error().kind(), rt::ErrorKind::aborted);
    EXPECT_EQ(result.error().message(), "task aborted");
  }));
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(went_on);
  EXPECT_EQ(clock->pending_timers(), 0u);
  // The clock stands at 1s, not 1h: the abort ended the wait without letting the timer run out.
  EXPECT_EQ(clock->elapsed(), 1s);
}

TEST_F(TaskTest, AbortAfterTheEndKeepsTheResult) {
  auto result = runtime.block_on([]() -> rt::Task<int> {
    auto handle = rt::spawn([]() -> rt::Task<int> { co_return 7; });
    // Lets the task finish before the abort. abort() then returns early, because finished_ is set,
    // and the stored 7 is not replaced by an aborted error.
    co_await rt::sleep(1ms);
    EXPECT_TRUE(handle.is_finished());
    handle.abort();
    co_return (co_await handle.join()).value();
  });
  EXPECT_EQ(result, 7);
}

TEST_F(TaskTest, DroppedHandleDetachesTheTask) {
  ASSERT_TRUE(runtime.block_on([]() -> rt::Task<void> {
    rt::CancellationToken done;
    // The returned handle is discarded at once, so the token is the only sign that the task
    // reached its end.
    rt::spawn([done]() -> rt::Task<void> {
      co_await rt::sleep(5s);
      done.cancel();
    });
    co_await done.cancelled();
    EXPECT_TRUE(done.is_cancelled());
  }));
  EXPECT_EQ(clock->elapsed(), 5s);
}

// The shape of a bounded stop: wait for the task until a deadline, then abort it and wait for its end.
TEST_F(TaskTest, AJoinAbandonedByATimeoutLeavesTheTaskRunning) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto slow = rt::spawn([]() -> rt::Task<int> {
      co_await rt::sleep(10s);
      co_return 3;
    });
    // join() takes the result only after its wait has ended, so giving up at 5s consumes nothing
    // and a second join can still fetch the 3 at 10s.
    auto first = co_await rt::timeout(5s, slow.join());
    CO_ASSERT_TRUE(!first);
    EXPECT_EQ(first.error().kind(), rt::ErrorKind::timed_out);
    EXPECT_FALSE(slow.is_finished());
    auto second = co_await slow.join();
    EXPECT_EQ(second, 3);
    EXPECT_EQ(clock->elapsed(), 10s);

    auto stubborn = rt::spawn([]() -> rt::Task<void> { co_await rt::sleep(24h); });
    // Starts at 10s and times out at 15s. The task would sleep for 24h, so the join after the
    // abort returns without moving the clock further.
    if (!co_await rt::timeout(5s, stubborn.join())) stubborn.abort();
    auto end = co_await stubborn.join();
    EXPECT_EQ(end.error().kind(), rt::ErrorKind::aborted);
    EXPECT_EQ(clock->elapsed(), 15s);
  }));
}

TEST_F(TaskTest, TasksStillSuspendedWhenTheRuntimeGoesAreDestroyed) {
  // Declared outside the block, because the guard writes to it while rt2 is being destroyed.
  std::atomic<bool> unwound = false;
  {
    auto clock2 = std::make_shared<rt::ManualClock>();
    auto rt2 = rt::Runtime::current_thread(clock2);
    rt2.spawn([&]() -> rt::Task<void> {
      SetOnExit guard{&unwound};
      rt::CancellationToken never;
      // Nobody cancels this token, so the task is still suspended here when the runtime goes.
      co_await never.cancelled();
    });
    // Runs the loop long enough for the task to start and reach its wait; before that there would
    // be no guard in the frame to observe.
    ASSERT_TRUE(rt2.block_on([]() -> rt::Task<void> { co_await rt::sleep(1s); }));
    EXPECT_FALSE(unwound);
  }
  EXPECT_TRUE(unwound);
}

TEST(TaskPoolTest, ManyTasksOnAPoolRuntimeJoinWithTheirValues) {
  auto runtime = rt::Runtime::multi_thread(4);
  auto sum = runtime.block_on([]() -> rt::Task<long> {
    std::vector<rt::JoinHandle<long>> handles;
    for (long i = 1; i <= 200; ++i) {
      handles.push_back(rt::spawn([i]() -> rt::Task<long> {
        // Delays of 0 to 6 microseconds mix up the order in which tasks end, while the joins below
        // go in spawn order; a task that ended earlier keeps its result until it is joined.
        co_await rt::sleep(std::chrono::microseconds(i % 7));
        co_return i;
      }));
    }
    long total = 0;
    for (auto& handle : handles) total += (co_await handle.join()).value();
    co_return total;
  });
  EXPECT_EQ(sum, 200 * 201 / 2);
}

TEST(TaskPoolTest, AbortFromAnotherThreadStopsAWaitingTask) {
  auto runtime = rt::Runtime::multi_thread(2);
  rt::CancellationToken never;
  auto handle = runtime.spawn([never]() -> rt::Task<void> { co_await never.cancelled(); });
  // The calling thread is outside the runtime and may get here before the task has reached its
  // wait. Either way the result is aborted, as the request is remembered and the task stops at its
  // current or next wait.
  std::thread([&] { handle.abort(); }).join();
  auto result = runtime.block_on([&]() -> rt::Task<rt::ErrorKind> {
    co_return (co_await handle.join()).error().kind();
  });
  EXPECT_EQ(result, rt::ErrorKind::aborted);
}

}  // namespace

namespace {

TEST(IoExecutorTest, ATasksExecutorLeadsToItsRuntimesContext) {
  auto runtime = rt::Runtime::current_thread();
  auto same = runtime.block_on([&]() -> rt::Task<bool> {
    // A task runs on a strand of its own, so its executor is not the context's plain one;
    // io_executor() has to lead back to that.
    auto ex = rt::io_executor(co_await boost::asio::this_coro::executor);
    co_return ex == rt::Executor(runtime.context().get_executor());
  });
  EXPECT_EQ(same, true);
}

}  // namespace
