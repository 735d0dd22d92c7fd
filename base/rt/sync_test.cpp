/*
 * Checks the async mutex, the locked value and the once-cell by letting tasks contend for them and
 * looking at order, counts and elapsed time. The SyncTest cases run on the fixture's runtime and
 * manual clock, so long sleeps cost no real time and exact durations can be asserted. The one pool
 * test uses eight threads to look for real overlap.
 */
#include "base/rt/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "tests/support/virtual_time.hpp"

namespace rt = base::rt;
using namespace std::chrono_literals;

namespace {

class SyncTest : public support::VirtualTimeTest {};

TEST_F(SyncTest, ContendedMutexIsHandedOutInArrivalOrder) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    rt::Mutex mutex;
    std::vector<int> order;
    std::vector<rt::JoinHandle<void>> tasks;
    for (int i = 0; i < 50; ++i) {
      tasks.push_back(rt::spawn([&, i]() -> rt::Task<void> {
        auto guard = co_await mutex.lock();
        order.push_back(i);
        co_await rt::sleep(1ms);  // held across a wait
      }));
    }
    // The tasks refer to locals of this frame, so they must all end before it does.
    for (auto& t : tasks) (void)co_await t.join();
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    // Fifty holders sleep 1ms each, strictly in turn; overlapping holds would add up to less.
    EXPECT_EQ(clock->elapsed(), 50ms);
  }));
}

TEST(SyncPoolTest, MutexExcludesAcrossThreads) {
  auto runtime = rt::Runtime::multi_thread(8);
  auto result = runtime.block_on([]() -> rt::Task<std::pair<int, int>> {
    rt::Mutex mutex;
    int counter = 0;  // guarded by `mutex` only
    std::atomic<int> inside = 0, most_inside = 0;
    std::vector<rt::JoinHandle<void>> tasks;
    for (int t = 0; t < 32; ++t) {
      tasks.push_back(rt::spawn([&]() -> rt::Task<void> {
        for (int i = 0; i < 20; ++i) {
          auto guard = co_await mutex.lock();
          most_inside = std::max(most_inside.load(), ++inside);
          // The read and the write sit on either side of a wait, so two tasks inside at once could
          // both read 5 and both write 6, leaving the total below 640.
          int seen = counter;
          co_await rt::sleep(0s);
          counter = seen + 1;
          --inside;
        }
      }));
    }
    for (auto& t : tasks) (void)co_await t.join();
    co_return std::pair(counter, most_inside.load());
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first, 32 * 20);
  EXPECT_EQ(result->second, 1);
}

TEST_F(SyncTest, ARaceWhoseLoserHoldsTheLockReleasesIt) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    rt::Mutex mutex;
    auto holder = [&]() -> rt::Task<void> {
      auto guard = co_await mutex.lock();
      co_await rt::sleep(1h);
    };
    // The sleep wins after 1s with index 1. The holder is still in its one-hour sleep, and
    // unwinding it destroys the guard in its frame.
    auto r = co_await rt::race(holder(), rt::sleep(1s));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(mutex.try_lock().has_value()) << "the loser's guard was released";
  }));
}

TEST_F(SyncTest, AnAbandonedWaiterLeavesTheQueue) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    rt::Mutex mutex;
    std::vector<std::string> events;
    auto first = co_await mutex.lock();
    EXPECT_FALSE(mutex.try_lock());
    // This waiter queues behind `first` and gives up after 1s. If it stayed in the queue, unlock()
    // below would hand the lock to it and `patient` would never get its turn.
    auto impatient = co_await rt::timeout(1s, mutex.lock());
    EXPECT_FALSE(impatient);
    auto patient = rt::spawn([&]() -> rt::Task<void> {
      auto guard = co_await mutex.lock();
      events.push_back("patient");
    });
    // Gives `patient` time to start and queue, so that the unlock is a hand-over to a waiter and
    // not just a free lock.
    co_await rt::sleep(1s);
    events.push_back("release");
    first.unlock();
    (void)co_await patient.join();
    EXPECT_EQ(events, (std::vector<std::string>{"release", "patient"}));
  }));
}

TEST_F(SyncTest, LockedGivesAccessOnlyUnderTheLock) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    // The arguments go to the vector's constructor in parentheses, giving two sevens rather than
    // the elements 2 and 7.
    rt::Locked<std::vector<int>> values(2, 7);
    {
      auto v = co_await values.lock();
      v->push_back(8);
    }
    // Gets through only because the first guard ended with its scope; otherwise this task would
    // wait for itself.
    auto v = co_await values.lock();
    EXPECT_EQ(*v, (std::vector<int>{7, 7, 8}));
  }));
}

TEST_F(SyncTest, OnceCellRunsOneInitialiserAtATimeUntilOneSucceeds) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    rt::OnceCell<std::string> cell;
    int attempts = 0, running = 0, most_running = 0;
    auto try_init = [&](bool succeed) -> rt::Task<std::expected<const std::string*, std::string>> {
      // The tasks are spawned from try_init's result, not from a callable, so its closure has to
      // outlive them; joining all three below ensures that.
      co_return co_await cell.get_or_try_init([&, succeed]() -> rt::Task<std::expected<std::string, std::string>> {
        ++attempts;
        most_running = std::max(most_running, ++running);
        co_await rt::sleep(1s);
        --running;
        if (!succeed) co_return std::unexpected(std::string("probe failed"));
        co_return std::string("https://platform.example/llm");
      });
    };
    auto failing = rt::spawn(try_init(false));
    auto succeeding = rt::spawn(try_init(true));
    auto late = rt::spawn(try_init(false));
    auto a = co_await failing.join();
    auto b = co_await succeeding.join();
    auto c = co_await late.join();
    EXPECT_EQ(a->error(), "probe failed");
    EXPECT_EQ(*b->value(), "https://platform.example/llm");
    // The initialiser of `late` would have failed, but it never runs: the second get(), made once
    // the lock is held, already sees the value. That leaves two attempts, one failed and one
    // successful.
    EXPECT_EQ(c->value(), b->value()) << "the late waiter finds the value set";
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(most_running, 1);
    EXPECT_EQ(cell.get(), b->value());
  }));
}

TEST_F(SyncTest, AnAbandonedInitialiserLetsTheNextWaiterTry) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    rt::OnceCell<int> cell;
    auto stuck = rt::spawn(cell.get_or_init([]() -> rt::Task<int> {
      co_await rt::sleep(24h);
      co_return 1;
    }));
    auto next = rt::spawn(cell.get_or_init([]() -> rt::Task<int> { co_return 2; }));
    // Lets `stuck` take the initialiser lock and `next` queue behind it.
    co_await rt::sleep(1s);
    EXPECT_EQ(cell.get(), nullptr);
    // Unwinding `stuck` destroys its guard, which passes the lock to `next`; that finds the cell
    // still empty and runs its own initialiser, giving 2.
    stuck.abort();
    auto value = co_await next.join();
    EXPECT_EQ(*value.value(), 2);
    EXPECT_EQ((co_await stuck.join()).error().kind(), rt::ErrorKind::aborted);
  }));
}

}  // namespace
