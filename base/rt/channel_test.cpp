/*
 * Runs bounded, unbounded and one-shot channels through delivery, back-pressure, closing and
 * abandonment, checking that items arrive in order and none is lost or doubled. The ChannelTest
 * cases run coroutines on the fixture's runtime, where a one-second sleep lets spawned tasks reach
 * their waits before the test acts on them. The unbounded cases build their own runtimes, since
 * there plain threads feed a receiver inside the runtime. How a channel ends depends on
 * destructors, so many scopes and moves exist only to drop a sender or receiver at a chosen point.
 */
#include "base/rt/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "tests/support/virtual_time.hpp"

namespace rt = base::rt;
using namespace std::chrono_literals;

namespace {

class ChannelTest : public support::VirtualTimeTest {};

TEST_F(ChannelTest, ReceiverDrainsWhatIsQueuedThenSeesTheEnd) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto [tx, rx] = rt::channel<std::string>(4);
    {
      // The copy raises the sender count to 2. Both `second` and `moved` die with this block, and
      // the moved-from `tx` no longer counts, so the count is 0 before the first receive.
      auto second = tx;
      EXPECT_TRUE(co_await tx.send("a"));
      EXPECT_TRUE(co_await second.send("b"));
      auto moved = std::move(tx);
    }
    EXPECT_EQ(co_await rx.recv(), "a");
    EXPECT_EQ(co_await rx.recv(), "b");
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }));
}

TEST_F(ChannelTest, AFullChannelHoldsBackSendersInArrivalOrder) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto [tx, rx] = rt::channel<int>(2);
    std::vector<int> completed;
    std::vector<rt::JoinHandle<void>> senders;
    for (int i = 0; i < 5; ++i) {
      // The task refers to `completed` in the enclosing frame, so every handle is joined before
      // that frame ends.
      senders.push_back(rt::spawn([&, tx, i]() -> rt::Task<void> {
        EXPECT_TRUE(co_await tx.send(i));
        completed.push_back(i);
      }));
    }
    co_await rt::sleep(1s);
    EXPECT_EQ(completed, (std::vector<int>{0, 1})) << "three senders wait at capacity";
    std::vector<int> received;
    // Each receive admits the longest waiting send under the same lock: taking 0 leaves {1} and
    // moves 2 in, giving {1, 2}. No later send can overtake a waiting one.
    for (int n = 0; n < 5; ++n) received.push_back(*co_await rx.recv());
    // An admitted item is queued before its sender resumes, so `completed` is final only after the
    // joins.
    for (auto& s : senders) (void)co_await s.join();
    EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(completed, (std::vector<int>{0, 1, 2, 3, 4}));
  }));
}

TEST_F(ChannelTest, SendsToAChannelWithoutReceiverHandTheItemBack) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto [tx, rx_slot] = rt::channel<std::unique_ptr<int>>(1);
    // Held by pointer so that reset() can destroy the receiver in mid-test; the moved-from
    // `rx_slot` has no state left to close.
    auto rx = std::make_unique<rt::Receiver<std::unique_ptr<int>>>(std::move(rx_slot));
    EXPECT_TRUE(co_await tx.send(std::make_unique<int>(1)));
    // This one waits at capacity until the receiver goes away.
    auto waiting = rt::spawn([tx]() -> rt::Task<int> {
      auto r = co_await tx.send(std::make_unique<int>(2));
      // Yields the refused item's value, so a result of 2 proves that the very item came back,
      // while 0 would mean it was delivered.
      co_return r ? 0 : *r.error().item;
    });
    co_await rt::sleep(1s);
    EXPECT_FALSE(tx.is_closed());
    // Refuses the waiting send of 2. Item 1 is destroyed with the queue, because its send had
    // already succeeded.
    rx.reset();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(co_await waiting.join(), 2);
    auto late = co_await tx.send(std::make_unique<int>(3));
    // The plain ASSERT macros of gtest use `return`, which a coroutine may not contain.
    CO_ASSERT_TRUE(!late);
    EXPECT_EQ(*late.error().item, 3);
  }));
}

TEST_F(ChannelTest, AnAbandonedReceiveLosesNoItem) {
  // The item and the cancellation arrive in the same step, in either order; whichever branch wins, the item
  // is received exactly once.
  for (bool cancel_first : {false, true}) {
    ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
      auto [tx, rx] = rt::channel<int>(8);
      rt::CancellationToken stop;
      rt::spawn([tx = tx, stop, cancel_first]() -> rt::Task<void> {
        co_await rt::sleep(1s);
        if (cancel_first) stop.cancel();
        (void)co_await tx.send(7);
        stop.cancel();
      });
      auto first = co_await rt::race(rx.recv(), stop.cancelled());
      // Index 0 is the receive branch. If the cancellation won, 7 must still be in the queue for a
      // fresh receive.
      if (first.index() == 0) {
        EXPECT_EQ(std::get<0>(first), 7);
      } else {
        EXPECT_EQ(co_await rx.recv(), 7);
      }
      // The outer `tx` is still alive, so an empty queue means waiting until the timeout; a second
      // delivery of 7 would show up here as a value.
      auto abandoned = co_await rt::timeout(1s, rx.recv());
      EXPECT_FALSE(abandoned);
      EXPECT_TRUE(co_await tx.send(8));
      EXPECT_EQ(co_await rx.recv(), 8);
    }));
  }
}

TEST_F(ChannelTest, AnAbandonedSendGivesItsItemUpAndLetsTheNextOneIn) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto [tx, rx] = rt::channel<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    // The queue already holds 1, so this send waits; the timeout takes its entry out of the
    // blocked list. Had it stayed there, receiving 1 would admit 2 ahead of 3.
    auto gave_up = co_await rt::timeout(1s, tx.send(2));
    EXPECT_EQ(gave_up.error().kind(), rt::ErrorKind::timed_out);
    auto third = rt::spawn([tx]() -> rt::Task<bool> { co_return (co_await tx.send(3)).has_value(); });
    co_await rt::sleep(1s);
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), 3);
    EXPECT_EQ(co_await third.join(), true);
  }));
}

TEST(UnboundedChannelTest, FedFromPlainThreadsIntoAPoolRuntime) {
  auto runtime = rt::Runtime::multi_thread(2);
  auto [tx, rx] = rt::unbounded_channel<int>();
  constexpr int kThreads = 4, kEach = 500;
  // The loop ends only when the sender count reaches zero, so the sum cannot be finished while any
  // sender exists.
  auto total = runtime.spawn([rx = std::move(rx)]() mutable -> rt::Task<long> {
    long sum = 0;
    while (auto item = co_await rx.recv()) sum += *item;
    co_return sum;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns a copy of the sender and drops it on exit. The original is given up
    // separately below, or the receiver would wait forever.
    threads.emplace_back([tx = tx] {
      for (int i = 1; i <= kEach; ++i) ASSERT_TRUE(tx.send(i));
    });
  }
  { auto last = std::move(tx); }
  for (auto& t : threads) t.join();
  auto sum = runtime.block_on([&]() -> rt::Task<long> { co_return (co_await total.join()).value(); });
  // Each thread adds 1 + ... + 500 = 125250, so four give 501000. Starting from long{kThreads}
  // keeps the whole product in long.
  EXPECT_EQ(sum, long{kThreads} * kEach * (kEach + 1) / 2);
}

TEST(UnboundedChannelTest, AWaitingCurrentThreadRuntimeWakesForAPlainThreadsSend) {
  auto runtime = rt::Runtime::current_thread(std::make_shared<rt::ManualClock>());
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  // The 5 ms pass in real time, which the manual clock does not follow. If the receiver is already
  // waiting, only the send from this thread can wake it.
  std::thread feeder([tx = std::move(tx)] {
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(tx.send("from outside"));
  });
  auto got = runtime.block_on([&]() -> rt::Task<std::optional<std::string>> { co_return co_await rx.recv(); });
  feeder.join();
  // The outer result says whether the coroutine finished; the inner optional is what the receive
  // returned.
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::string>("from outside"));
}

TEST_F(ChannelTest, OneshotDeliversOnceOrReportsADroppedSender) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto [tx, rx] = rt::oneshot<std::string>();
    // The lambda is mutable because a one-shot send gives up the sender's state and so is not
    // const.
    rt::spawn([tx = std::move(tx)]() mutable -> rt::Task<void> {
      co_await rt::sleep(1s);
      EXPECT_TRUE(tx.send("done"));
    });
    EXPECT_EQ(co_await rx.recv(), "done");

    auto [dropped_tx, dropped_rx] = rt::oneshot<int>();
    // Nothing is sent: the sender is destroyed with the task's callable, and its destructor wakes
    // the waiting receiver with no value.
    rt::spawn([tx = std::move(dropped_tx)]() -> rt::Task<void> { co_await rt::sleep(1s); });
    auto r = co_await dropped_rx.recv();
    EXPECT_EQ(r.error(), rt::Error::closed());

    auto [orphan_tx, orphan_rx] = rt::oneshot<int>();
    { auto gone = std::move(orphan_rx); }
    EXPECT_TRUE(orphan_tx.is_closed());
    auto back = orphan_tx.send(5);
    CO_ASSERT_TRUE(!back);
    EXPECT_EQ(back.error().item, 5);
  }));
}

}  // namespace
