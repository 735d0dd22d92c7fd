/*
 * Runs races, timeouts and cancellations on a runtime whose clock is virtual, and checks which
 * branch won, when, and what became of the others. Most tests hand one task to block_on; when
 * nothing is ready to run, the clock jumps to the next timer, so waits of an hour cost no real
 * time and elapsed times compare exactly. Losing branches are observed through flags set by
 * destructors and through the clock's count of pending timers. The last test turns the jumping off
 * and moves the clock by hand.
 */
#include "base/rt/select.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "base/rt/runtime.hpp"
#include "tests/support/virtual_time.hpp"

namespace rt = base::rt;
using namespace std::chrono_literals;

namespace {

// Lives in a coroutine's frame and reports when that frame is unwound, whether by a normal return
// or by cancellation. The flag must outlive the coroutine.
struct SetOnExit {
  std::atomic<bool>* flag;
  ~SetOnExit() { flag->store(true); }
};

rt::Task<int> value_after(rt::Duration delay, int value) {
  co_await rt::sleep(delay);
  co_return value;
}

class SelectTest : public support::VirtualTimeTest {};

TEST_F(SelectTest, TheFirstToFinishWins) {
  struct Case {
    rt::Duration a, b;
    std::size_t winner;
    rt::Duration at;
  };
  const Case cases[] = {
      {1s, 2s, 0, 1s},
      {5s, 20ms, 1, 20ms},
      {3s, 3s, 0, 3s},  // a tie goes to the first listed
      {0s, 0s, 0, 0s},
  };
  for (const auto& c : cases) {
    // The clock carries over from case to case, so each is measured from its own start: the second
    // begins at 1s and ends at 1.02s, which gives 20ms.
    auto start = clock->elapsed();
    auto r = runtime.block_on(rt::race(value_after(c.a, 10), value_after(c.b, 20)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->index(), c.winner);
    EXPECT_EQ(c.winner == 0 ? std::get<0>(*r) : std::get<1>(*r), c.winner == 0 ? 10 : 20);
    EXPECT_EQ(clock->elapsed() - start, c.at);
    EXPECT_EQ(clock->pending_timers(), 0u) << "the loser's timer is gone";
  }
}

TEST_F(SelectTest, TheLoserIsUnwoundBeforeRaceReturns) {
  std::atomic<bool> loser_unwound = false;
  std::atomic<bool> loser_went_on = false;
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto loser = [&]() -> rt::Task<void> {
      SetOnExit guard{&loser_unwound};
      co_await rt::sleep(1h);
      // Reached only if the sleep ends normally; a cancelled one leaves the coroutine before this
      // line.
      loser_went_on = true;
    };
    auto r = co_await rt::race(loser(), rt::sleep(1s));
    EXPECT_EQ(r.index(), 1u);
    // Checked inside the task, straight after the race, so the end of the task or of block_on
    // can't be what unwound the loser.
    EXPECT_TRUE(loser_unwound);
  }));
  EXPECT_FALSE(loser_went_on);
}

TEST_F(SelectTest, ThreeWayRaceKeepsEachBranchsType) {
  auto text = []() -> rt::Task<std::string> {
    co_await rt::sleep(2s);
    co_return "text";
  };
  auto r = runtime.block_on(rt::race(value_after(3s, 1), text(), rt::sleep(4s)));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->index(), 1u);
  EXPECT_EQ(std::get<1>(*r), "text");
}

TEST_F(SelectTest, TimeoutGivesTheValueOrTimedOut) {
  struct Case {
    rt::Duration work, limit;
    bool ok;
  };
  // In the last case work and limit end together; the work counts as first because timeout lists
  // it before its sleep.
  for (const Case c : {Case{1s, 2s, true}, Case{2s, 1s, false}, Case{0s, 0s, true}}) {
    auto r = runtime.block_on(rt::timeout(c.limit, value_after(c.work, 5)));
    // Two results are nested here: the outer one is block_on's and says the task itself ended
    // well, the inner one is the timeout's.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), c.ok) << c.work.count() << " vs " << c.limit.count();
    if (!c.ok) {
      EXPECT_EQ(r->error(), rt::Error::timed_out());
    }
  }
}

TEST_F(SelectTest, OneDeadlineSharedByTwoWaits) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto deadline = clock->now() + 5s;
    auto first = co_await rt::timeout_at(deadline, value_after(3s, 1));
    // The first wait used 3s of the 5s, so this one has 2s left for 3s of work and is cut off at
    // 5s, not at 6s.
    auto second = co_await rt::timeout_at(deadline, value_after(3s, 2));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second.error().kind(), rt::ErrorKind::timed_out);
    EXPECT_EQ(clock->elapsed(), 5s);
  }));
}

TEST_F(SelectTest, WithCancellationAbandonsTheWorkWhenTheTokenFires) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    rt::CancellationToken token;
    rt::spawn([token]() -> rt::Task<void> {
      co_await rt::sleep(2s);
      token.cancel();
    });
    auto r = co_await rt::with_cancellation(token, value_after(1h, 1));
    EXPECT_EQ(r.error(), rt::Error::cancelled());
    EXPECT_EQ(clock->elapsed(), 2s);
    // The token stays cancelled, so a wait that begins afterwards loses its work too.
    auto again = co_await rt::with_cancellation(token, rt::sleep(1s));
    EXPECT_EQ(again.error().kind(), rt::ErrorKind::cancelled);
    // with_cancellation takes the token by reference; this temporary lives until the whole
    // co_await expression is done, which is long enough.
    auto quick = co_await rt::with_cancellation(rt::CancellationToken{}, value_after(1s, 9));
    EXPECT_EQ(quick, 9);
  }));
}

TEST_F(SelectTest, TheWinnersExceptionEndsTheTask) {
  auto r = runtime.block_on([]() -> rt::Task<void> {
    auto boom = []() -> rt::Task<int> {
      co_await rt::sleep(1s);
      throw std::runtime_error("boom");
    };
    (void)co_await rt::race(boom(), rt::sleep(1h));
  });
  // The race rethrows the winner's exception, it ends the task, and block_on hands it back as an
  // error carrying the message.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), rt::Error::failed("boom"));
}

TEST_F(SelectTest, AbortingATaskInARaceAbandonsEveryBranch) {
  std::atomic<bool> a_unwound = false, b_unwound = false;
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto branch = [](std::atomic<bool>* flag) -> rt::Task<void> {
      SetOnExit guard{flag};
      co_await rt::sleep(1h);
    };
    auto racer = rt::spawn([&]() -> rt::Task<void> {
      (void)co_await rt::race(branch(&a_unwound), branch(&b_unwound));
    });
    // Gives the racer time to start both branches, so that their guards exist and their timers are
    // pending when the abort comes.
    co_await rt::sleep(1s);
    racer.abort();
    EXPECT_EQ((co_await racer.join()).error().kind(), rt::ErrorKind::aborted);
  }));
  EXPECT_TRUE(a_unwound);
  EXPECT_TRUE(b_unwound);
  EXPECT_EQ(clock->pending_timers(), 0u);
}

}  // namespace

namespace {

// Networking code uses Asio objects directly; a race or an abort must abandon their waits at once. Pending
// socket I/O keeps a virtual-time runtime from jumping, so this test moves the clock itself.
TEST_F(SelectTest, ARawSocketWaitInALosingBranchIsAbandoned) {
  clock->set_auto_advance(false);
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    namespace asio = boost::asio;
    asio::local::stream_protocol::socket a(runtime.context()), b(runtime.context());
    asio::local::connect_pair(a, b);
    auto read_one = [&]() -> rt::Task<std::size_t> {
      char byte = 0;
      co_return co_await a.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
    };
    auto racer = rt::spawn([&]() -> rt::Task<std::size_t> {
      auto r = co_await rt::race(read_one(), rt::sleep(1h));
      co_return r.index();
    });
    // Requeues this task behind the racer, so the read and the sleep are under way before the
    // clock moves. An hour's sleep begun after the advance would never end, as nothing else moves
    // the clock.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    clock->advance(1h);
    EXPECT_EQ(co_await racer.join(), 1u);

    // The same wait without a race around it: here the abort has to reach the socket read
    // directly.
    auto reader = rt::spawn(read_one());
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    reader.abort();
    EXPECT_EQ((co_await reader.join()).error().kind(), rt::ErrorKind::aborted);

    // The socket is still usable: nothing was left reading from it.
    co_await asio::async_write(b, asio::buffer("x", 1), asio::use_awaitable);
    // One byte was written, so a read left over from above could have taken it and this one would
    // not complete.
    EXPECT_EQ(co_await read_one(), 1u);
  }));
}

}  // namespace
