#include "base/rt/signals.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "tests/support/virtual_time.hpp"

namespace rt = base::rt;
using namespace std::chrono_literals;

namespace {

class SignalsTest : public support::VirtualTimeTest {};

TEST_F(SignalsTest, ShutdownSignalReportsWhichSignalArrived) {
  for (int sent : {SIGTERM, SIGINT}) {
    auto got = runtime.block_on([sent]() -> rt::Task<int> {
      auto waiter = rt::spawn(rt::shutdown_signal());
      // Let the waiter install its handler before the signal is raised.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      std::raise(sent);
      co_return (co_await waiter.join()).value();
    });
    EXPECT_EQ(got, sent);
  }
}

// A node's run loop waits for a signal while its timers run: the pending wait must not hold virtual time.
TEST_F(SignalsTest, APendingWaitLetsVirtualTimeRunAndCanBeAbandoned) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto r = co_await rt::race(rt::shutdown_signal(), rt::sleep(10min));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(clock->elapsed(), 10min);
    // The abandoned wait took nothing with it: a new one still sees the next signal.
    auto waiter = rt::spawn(rt::shutdown_signal());
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    std::raise(SIGTERM);
    EXPECT_EQ(co_await waiter.join(), SIGTERM);
  }));
}

}  // namespace
