/*
 * Checks both halves of spawn_blocking: the value or error that reaches the awaiting task, and the
 * job itself, which goes on after the wait is given up. The fixture cases run on a virtual-time
 * runtime, so real delays occur only inside jobs or on the plain test thread. The last case builds
 * its own runtime with several task and blocking threads.
 */
#include "base/rt/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "tests/support/virtual_time.hpp"

namespace rt = base::rt;
using namespace std::chrono_literals;

namespace {

class BlockingTest : public support::VirtualTimeTest {};

TEST_F(BlockingTest, RunsOffTheTaskThreadAndReportsFailureAsAValue) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto task_thread = std::this_thread::get_id();
    auto where = co_await rt::spawn_blocking([] { return std::this_thread::get_id(); });
    CO_ASSERT_TRUE(where.has_value());
    EXPECT_NE(*where, task_thread);

    auto failed = co_await rt::spawn_blocking([]() -> std::string { throw std::runtime_error("no such file"); });
    EXPECT_EQ(failed.error(), rt::Error::failed("no such file"));

    // A void job has no value to carry, so has_value() is the whole of its result.
    auto nothing = co_await rt::spawn_blocking([] {});
    EXPECT_TRUE(nothing.has_value());
  }));
}

// A blocking job is work the runtime is waiting for, so virtual time must not jump past it.
TEST_F(BlockingTest, VirtualTimeWaitsForARunningJob) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto job = rt::spawn_blocking([] {
      std::this_thread::sleep_for(30ms);
      return 1;
    });
    // The job needs 30 ms of real time against a virtual hour. If the clock moved on while the job
    // ran, the sleep would win with index 1; elapsed() at 0 shows that it stood still.
    auto r = co_await rt::race(std::move(job), rt::sleep(1h));
    EXPECT_EQ(r.index(), 0u);
    EXPECT_EQ(clock->elapsed(), 0s);
  }));
}

TEST_F(BlockingTest, AnAbandonedWaitLetsTheJobFinishOnItsOwn) {
  std::atomic<bool> finished = false;
  std::atomic<bool> release = false;
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto r = co_await rt::with_cancellation(rt::CancellationToken{}, rt::spawn_blocking([] { return 0; }));
    EXPECT_EQ(r, 0);
    rt::CancellationToken token;
    token.cancel();
    // The job loops until release is set, which happens only after this wait returns, so waiting
    // for the job instead of abandoning it would hang here.
    auto abandoned = co_await rt::with_cancellation(token, rt::spawn_blocking([&] {
      while (!release) std::this_thread::sleep_for(1ms);
      finished = true;
    }));
    EXPECT_EQ(abandoned.error().kind(), rt::ErrorKind::cancelled);
    release = true;
  }));
  // The job still runs; the runtime's destructor (at the end of the test) waits for it at the latest.
  for (int i = 0; i < 2000 && !finished; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finished);
}

TEST(BlockingPoolTest, ManyJobsFromAPoolRuntime) {
  auto runtime = rt::Runtime(rt::RuntimeOptions{.threads = 4, .blocking_threads = 3});
  auto total = runtime.block_on([]() -> rt::Task<int> {
    std::vector<rt::JoinHandle<int>> tasks;
    for (int i = 0; i < 40; ++i) {
      tasks.push_back(rt::spawn([i]() -> rt::Task<int> {
        co_return (co_await rt::spawn_blocking([i] { return i; })).value();
      }));
    }
    int sum = 0;
    for (auto& t : tasks) sum += (co_await t.join()).value();
    co_return sum;
  });
  // The jobs return 0 to 39, which add up to 780; a lost result would show in the sum.
  EXPECT_EQ(total, 40 * 39 / 2);
}

}  // namespace
