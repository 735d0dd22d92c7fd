#include "base/rt/signals.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <variant>
#include <vector>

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

// A node that stops in order holds the signals: one that comes while nobody waits (the first during start-up,
// a second while the services stop) neither ends the process nor is lost.
TEST_F(SignalsTest, HeldSignalsNeverEndTheProcessAndWaitForTheNextWait) {
  rt::hold_shutdown_signals();
  std::raise(SIGTERM);
  std::raise(SIGINT);
  auto got = runtime.block_on([]() -> rt::Task<std::vector<int>> {
    std::vector<int> out;
    out.push_back(co_await rt::shutdown_signal());
    out.push_back(co_await rt::shutdown_signal());
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<int>{SIGTERM, SIGINT}));
  // Still held after the waits have ended.
  std::raise(SIGTERM);
  EXPECT_EQ(runtime.block_on(rt::shutdown_signal()), SIGTERM);
}

// The desktop blocks the stop signals in every thread from the start and holds SIGHUP too: one sent to the
// process still reaches the wait, through the watcher's own thread.
TEST(SignalsDeathTest, HeldSignalsReachTheWaitWhenEveryOtherThreadBlocksThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sent : {SIGTERM, SIGINT, SIGHUP}) {
    EXPECT_EXIT(
        {
          sigset_t stops;
          sigemptyset(&stops);
          for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
          pthread_sigmask(SIG_BLOCK, &stops, nullptr);
          rt::hold_shutdown_signals(rt::StopSignals::with_hangup);
          ::kill(::getpid(), sent);
          auto runtime = rt::Runtime::current_thread();
          auto got = runtime.block_on([]() -> rt::Task<std::variant<int, std::monostate>> {
            co_return co_await rt::race(rt::shutdown_signal(), rt::sleep(20s));
          });
          std::_Exit(got && got->index() == 0 ? std::get<0>(*got) : 1);
        },
        ::testing::ExitedWithCode(sent), "")
        << sent;
  }
}

// The orderly stop is over by the time the process runs its exit handlers, but a second signal can still come
// then (a loaded machine delivers one sent a moment after the first late): it must not end the process by the
// default action and turn its exit status into a death by signal.
TEST(SignalsDeathTest, HeldSignalsNeverEndTheProcessWhileItExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Registered before the watcher exists, so it runs after the watcher's own exit-time clean-up.
        std::atexit(+[] { std::raise(SIGTERM); });
        rt::hold_shutdown_signals();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
