/*
 * Checks wake order, the link between wall and monotonic time, advancing from another thread, real
 * sleeps and saturating addition. The ClockTest cases use the fixture's manual clock and runtime,
 * so hours of sleep cost almost no real time. Where the test moves the clock itself, auto-advance
 * is off and a wait must be pending first. The system clock case measures real time, with a loose
 * upper bound to tolerate slow machines.
 */
#include "base/rt/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "tests/support/virtual_time.hpp"

namespace rt = base::rt;
using namespace std::chrono_literals;

namespace {

class ClockTest : public support::VirtualTimeTest {};

TEST_F(ClockTest, SleepersWakeInDeadlineOrderAtTheirVirtualTimes) {
  struct Sleeper {
    int id;
    rt::Duration delay;
  };
  // Deliberately out of deadline order, with a tie between 2 and 4 and a zero delay for 5.
  const std::vector<Sleeper> sleepers = {{1, 90s}, {2, 500ms}, {3, 24h}, {4, 500ms}, {5, 0s}};
  std::vector<std::pair<int, rt::Duration>> woke;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    std::vector<rt::JoinHandle<void>> handles;
    for (const auto& s : sleepers) {
      handles.push_back(rt::spawn([&, s]() -> rt::Task<void> {
        co_await rt::sleep(s.delay);
        woke.emplace_back(s.id, clock->elapsed());
      }));
    }
    for (auto& h : handles) (void)co_await h.join();
  }));
  // Sleeper 2 precedes 4 because its equal deadline was filed first.
  const std::vector<std::pair<int, rt::Duration>> expected = {{5, 0s}, {2, 500ms}, {4, 500ms}, {1, 90s}, {3, 24h}};
  EXPECT_EQ(woke, expected);
  // Measured on the real clock: a 24h virtual sleep must finish within seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(ClockTest, WallTimeMovesWithTheMonotonicClock) {
  const rt::WallTime start = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};
  auto pinned = std::make_shared<rt::ManualClock>(start);
  EXPECT_EQ(pinned->wall_now(), start);
  // No runtime is involved; advance() moves both clocks directly.
  pinned->advance(36h);
  EXPECT_EQ(pinned->wall_now(), start + 36h);
  EXPECT_EQ(pinned->elapsed(), 36h);
}

TEST_F(ClockTest, AWaitStartedByAWokenTaskCountsFromTheNewTime) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    co_await rt::sleep(500ms);
    co_await rt::sleep(1000ms);
    // The second sleep starts from 500ms, so it ends at 500 + 1000 = 1500ms.
    EXPECT_EQ(clock->elapsed(), 1500ms);
    auto now = co_await rt::current_clock();
    EXPECT_EQ(now.get(), clock.get());
  }));
}

// Without auto-advance the runtime waits for whoever owns the clock, here another thread.
TEST_F(ClockTest, AManualClockAdvancedFromAnotherThreadWakesTheRuntime) {
  // Must precede block_on(), or the runtime could jump to the deadline before the driver acts.
  clock->set_auto_advance(false);
  // Waits until the sleep is filed. Advancing earlier would make it count from the later time, and
  // nobody would then move the clock to its deadline.
  std::thread driver([&] {
    while (clock->pending_timers() == 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(clock->next_deadline(), clock->now() + 10min);
    // Nine minutes leave the timer pending; the next one reaches the deadline exactly, which
    // counts as due.
    clock->advance(9min);
    clock->advance(1min);
  });
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> { co_await rt::sleep(10min); }));
  driver.join();
  EXPECT_EQ(clock->elapsed(), 10min);
  // With no timer left, the call returns false and does not move the clock.
  EXPECT_FALSE(clock->advance_to_next());
}

TEST(SystemClockTest, SleepTakesRealTimeAndTimeoutCutsARealWait) {
  auto runtime = rt::Runtime::current_thread();
  ASSERT_TRUE(runtime.block_on([]() -> rt::Task<void> {
    auto start = std::chrono::steady_clock::now();
    co_await rt::sleep(20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    // A real timer of another module, abandoned through its cancellation slot.
    start = std::chrono::steady_clock::now();
    auto r = co_await rt::timeout(20ms, rt::sleep(1h));
    EXPECT_EQ(r.error().kind(), rt::ErrorKind::timed_out);
    // Far below the hour asked for, so passing shows that the timeout cut the wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }));
}

TEST(SaturatingAddTest, HoldsAtTheLargestInstant) {
  const rt::Instant base = std::chrono::steady_clock::now();
  EXPECT_EQ(rt::saturating_add(base, 1s), base + 1s);
  EXPECT_EQ(rt::saturating_add(base, -1s), base);
  // The largest duration exceeds the room left after `base`, so the result is held at the maximum.
  EXPECT_EQ(rt::saturating_add(base, rt::Duration::max()), rt::Instant::max());
}

}  // namespace
