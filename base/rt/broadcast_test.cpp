/*
 * Checks the broadcast channel through its public calls: where a new receiver starts, what it is
 * told after falling behind, and how the stream ends once the last sender is gone. Sleeps and
 * timeouts run on virtual time and serve to order the tasks.
 */
#include "base/rt/broadcast.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "tests/support/virtual_time.hpp"

namespace rt = base::rt;
using namespace std::chrono_literals;

namespace {

class BroadcastTest : public support::VirtualTimeTest {};

TEST_F(BroadcastTest, EachReceiverSeesWhatWasSentAfterItSubscribed) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto tx = rt::broadcast<int>(8);
    EXPECT_EQ(tx.send(0), 0u) << "no receiver yet: dropped, not an error";
    // The dropped item took no sequence number, so early starts at position 0 and late, after one
    // kept item, at 1.
    auto early = tx.subscribe();
    EXPECT_EQ(tx.send(1), 1u);
    auto late = tx.subscribe();
    EXPECT_EQ(tx.send(2), 2u);
    EXPECT_EQ(co_await early.recv(), 1);
    EXPECT_EQ(co_await early.recv(), 2);
    EXPECT_EQ(co_await late.recv(), 2);
    EXPECT_EQ(tx.receiver_count(), 2u);
  }));
}

TEST_F(BroadcastTest, ASlowReceiverIsToldHowManyItMissed) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t missed;  // 0: no lag
  };
  // With capacity 4 and 10 sent, items 0 to 5 are pushed out, so a receiver still at position 0
  // has missed 6. Four sent into capacity 4 is the edge where nothing is lost.
  for (const Case c : {Case{4, 4, 0}, Case{4, 5, 1}, Case{4, 10, 6}, Case{1, 3, 2}}) {
    ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
      auto tx = rt::broadcast<int>(c.capacity);
      auto rx = tx.subscribe();
      for (int i = 0; i < c.sent; ++i) tx.send(i);
      int expect_next = 0;
      if (c.missed > 0) {
        auto lag = co_await rx.recv();
        EXPECT_EQ(lag.error(), rt::RecvError::lagged(c.missed)) << "capacity " << c.capacity;
        // Each value equals its sequence number, so the missed count is also the oldest value
        // still kept.
        expect_next = static_cast<int>(c.missed);
      }
      for (int i = expect_next; i < c.sent; ++i) EXPECT_EQ(co_await rx.recv(), i);
      // tx is still alive, so an empty channel must keep recv() waiting; a closed one would answer
      // before the timeout.
      auto nothing_more = co_await rt::timeout(1s, rx.recv());
      EXPECT_FALSE(nothing_more);
    }));
  }
}

TEST_F(BroadcastTest, ReceiversDrainAndThenSeeTheEnd) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto tx = std::make_unique<rt::BroadcastSender<int>>(rt::broadcast<int>(4));
    auto rx = tx->subscribe();
    auto waiting = rt::spawn([&]() -> rt::Task<std::vector<int>> {
      std::vector<int> got;
      for (;;) {
        auto item = co_await rx.recv();
        if (!item) {
          EXPECT_EQ(item.error(), rt::RecvError::closed());
          co_return got;
        }
        got.push_back(*item);
      }
    });
    // Lets the spawned task park on the empty channel, so the sends have a waiting receiver to
    // wake.
    co_await rt::sleep(1s);
    tx->send(1);
    tx->send(2);
    tx.reset();
    auto got = co_await waiting.join();
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
  }));
}

}  // namespace
