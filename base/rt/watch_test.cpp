/*
 * Exercises the watch from the receiving side: which value a wake-up leads to, what each copy of a
 * receiver counts as seen, and what is left once the sender is gone. Three tests run inside the
 * fixture's runtime, where a sleep lets a spawned task reach its wait before the sender acts. The
 * last one sends from a real thread.
 */
#include "base/rt/watch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <thread>

#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "tests/support/virtual_time.hpp"

namespace rt = base::rt;
using namespace std::chrono_literals;

namespace {

class WatchTest : public support::VirtualTimeTest {};

TEST_F(WatchTest, AWaitingReceiverSeesOnlyTheNewestValue) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto [tx, rx] = rt::watch<std::optional<std::uint64_t>>(std::nullopt);
    EXPECT_EQ(rx.borrow(), std::nullopt);
    auto waiter = rt::spawn([rx = rx]() mutable -> rt::Task<std::optional<std::uint64_t>> {
      if (!co_await rx.changed()) co_return std::nullopt;
      co_return rx.borrow();
    });
    co_await rt::sleep(1s);
    tx.send(1);
    // The first send already took the waiter off the list, so this one only replaces the value
    // that the woken task borrows.
    tx.send(2);
    auto seen = co_await waiter.join();
    CO_ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, std::optional<std::uint64_t>(2));
  }));
}

TEST_F(WatchTest, ChangedCountsEachReceiversOwnView) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto [tx, rx] = rt::watch<std::uint64_t>(0);
    // The copy keeps its own seen version, 0, and stays behind after `rx` has caught up.
    auto late = rx;
    tx.send(5);
    EXPECT_TRUE(co_await rx.changed());  // at once: a newer value was sent
    EXPECT_EQ(rx.borrow(), 5u);
    // Nothing newer for `rx`: its wait lasts until the next send.
    auto r = co_await rt::race(rx.changed(), rt::sleep(10s));
    // Index 1 is the sleep: `rx` has seen version 1, which is still current.
    EXPECT_EQ(r.index(), 1u);
    // The copy taken before the send has not seen it.
    EXPECT_TRUE(co_await late.changed());
    // Starts at version 1, so only the modify() below, version 2, is new to it.
    auto fresh = tx.subscribe();
    tx.modify([](std::uint64_t& v) { ++v; });
    EXPECT_TRUE(co_await fresh.changed());
    EXPECT_EQ(fresh.borrow_and_update(), 6u);
  }));
}

TEST_F(WatchTest, DroppingTheSenderClosesTheWatchAndKeepsTheLastValue) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto [tx, rx] = rt::watch<std::uint64_t>(0);
    auto waiter = rt::spawn([rx = rx]() mutable -> rt::Task<bool> { co_return co_await rx.changed(); });
    co_await rt::sleep(1s);
    {
      // The moved-from `tx` holds no state and its destructor does nothing; the watch closes when
      // `gone` leaves this block.
      auto gone = std::move(tx);
      gone.send(3);
    }
    // The receiver that had not seen 3 still gets it before the close.
    auto first = co_await waiter.join();
    EXPECT_TRUE(first.has_value() && *first);
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_FALSE(co_await rx.changed());
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.borrow(), 3u);
  }));
}

TEST(WatchThreads, SendsFromAnotherThreadWakeTheWaiter) {
  auto runtime = rt::Runtime::multi_thread(2);
  auto [tx, rx] = rt::watch<std::uint64_t>(0);
  std::thread sender([tx = std::move(tx)] {
    for (std::uint64_t i = 1; i <= 1000; ++i) tx.send(i);
  });
  auto last = runtime.block_on([rx = rx]() mutable -> rt::Task<std::uint64_t> {
    // May loop far fewer than 1000 times, since sends between two checks merge. It ends once the
    // thread's closure, which owns `tx`, is destroyed; an unseen value is reported before the
    // close, so 1000 is not missed.
    while (co_await rx.changed()) {
    }
    co_return rx.borrow();
  });
  sender.join();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, 1000u);
}

}  // namespace
