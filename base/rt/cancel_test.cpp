/*
 * Checks that cancelling wakes waiting tasks, spreads from parent to child but not back, and works
 * from a thread outside the runtime. Most cases use the virtual-time fixture; the last builds a
 * runtime with real threads.
 */
#include "base/rt/cancel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "tests/support/virtual_time.hpp"

namespace rt = base::rt;
using namespace std::chrono_literals;

namespace {

class CancelTest : public support::VirtualTimeTest {};

TEST_F(CancelTest, CancelWakesEveryWaiterOnce) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    rt::CancellationToken token;
    int woken = 0;
    std::vector<rt::JoinHandle<void>> waiters;
    for (int i = 0; i < 3; ++i) {
      // The tasks hold copies of the token that share one state; woken is borrowed, which holds
      // because each task is joined before the body ends.
      waiters.push_back(rt::spawn([token, &woken]() -> rt::Task<void> {
        co_await token.cancelled();
        ++woken;
      }));
    }
    co_await rt::sleep(1s);
    EXPECT_EQ(woken, 0);
    EXPECT_FALSE(token.is_cancelled());
    auto copy = token;
    // The second call finds the flag already set and returns early, so woken stays at 3.
    copy.cancel();
    copy.cancel();
    for (auto& w : waiters) (void)co_await w.join();
    EXPECT_EQ(woken, 3);
    EXPECT_TRUE(token.is_cancelled());
    // Already cancelled: completes at once.
    co_await token.cancelled();
  }));
}

TEST_F(CancelTest, ParentsCancelChildrenNeverTheReverse) {
  rt::CancellationToken service;
  auto run = service.child();
  auto tool = run.child();
  auto sibling = service.child();

  tool.cancel();
  EXPECT_TRUE(tool.is_cancelled());
  EXPECT_FALSE(run.is_cancelled());
  EXPECT_FALSE(service.is_cancelled());

  // The walk passes through run to tool, which is already cancelled and returns at once.
  service.cancel();
  EXPECT_TRUE(run.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(service.child().is_cancelled());
}

TEST_F(CancelTest, AChildTokenWaiterWakesWhenTheParentIsCancelled) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    rt::CancellationToken parent;
    auto child = parent.child();
    auto watcher = rt::spawn([child]() -> rt::Task<void> { co_await child.cancelled(); });
    co_await rt::sleep(2s);
    parent.cancel();
    // The timeout turns a missed wake into a failed expectation instead of an endless wait.
    auto end = co_await rt::timeout(1s, watcher.join());
    EXPECT_TRUE(end.has_value());
  }));
}

TEST_F(CancelTest, ManyShortLivedChildrenOfOneParentAreForgotten) {
  rt::CancellationToken parent;
  // Each temporary token dies at once and leaves an expired entry. When the list holds 8, the next
  // child() sweeps it first, so it never grows beyond that.
  for (int i = 0; i < 10000; ++i) (void)parent.child();
  auto live = parent.child();
  parent.cancel();
  EXPECT_TRUE(live.is_cancelled());
}

TEST(CancelPoolTest, CancelFromAPlainThreadWakesAPoolTask) {
  auto runtime = rt::Runtime::multi_thread(2);
  rt::CancellationToken token;
  auto waiter = runtime.spawn([token]() -> rt::Task<bool> {
    co_await token.cancelled();
    co_return token.is_cancelled();
  });
  // The pool task may reach its wait before or after this cancel; it finishes either way, because
  // cancelled() checks the flag before it queues.
  std::thread([token] { token.cancel(); }).join();
  auto r = runtime.block_on([&]() -> rt::Task<bool> { co_return (co_await waiter.join()).value(); });
  EXPECT_EQ(r, true);
}

}  // namespace
