/*
 * Runs the dispatcher on a real runtime with a small table of fake commands and checks name
 * matching, argument errors and the independence of calls. Each call gets a responder that appends
 * its tagged result to a shared list under a mutex, and the tests block on a condition variable
 * until enough replies have come. One fake command waits on a channel that the test feeds, which
 * lets a test decide when it may finish.
 */
#include "desktop/shell/invoke_dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/rt/channel.hpp"
#include "base/rt/runtime.hpp"

namespace desktop::shell {
namespace {

using base::json::Value;
using platform::ui::InvokeResult;

// Collects replies in the order they arrive.
struct Replies {
  // Guards `got`, which the command tasks fill from the runtime while the test thread waits.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<std::string, InvokeResult>> got;

  std::shared_ptr<platform::ui::InvokeResponder> responder(std::string call) {
    struct R final : platform::ui::InvokeResponder {
      Replies* replies;
      std::string call;
      void reply(InvokeResult result) override {
        std::lock_guard lock(replies->mutex);
        replies->got.emplace_back(call, std::move(result));
        replies->arrived.notify_all();
      }
    };
    auto r = std::make_shared<R>();
    // A plain pointer back to this object, so it must outlive every reply still to come.
    r->replies = this;
    r->call = std::move(call);
    return r;
  }
  // True once at least `n` replies have arrived in total since the fixture was built, not `n` new
  // ones; false after 20 seconds, so a lost reply fails the test rather than hanging it.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return got.size() >= n; });
  }
};

struct DispatcherTest : ::testing::Test {
  base::rt::Runtime runtime = base::rt::Runtime::multi_thread(2);
  std::shared_ptr<state::EdgeState> state = std::make_shared<state::EdgeState>(edge::config::NodeConfig{});
  Replies replies;
  // Released by the test: `slow` waits for it.
  std::pair<base::rt::UnboundedSender<int>, base::rt::Receiver<int>> gate = base::rt::unbounded_channel<int>();
  // Shared because a std::function needs a copyable closure, and the `slow` body captures this. It
  // takes the receiver out of `gate`, so only the sender there is used afterwards.
  std::shared_ptr<base::rt::Receiver<int>> gate_rx = std::make_shared<base::rt::Receiver<int>>(std::move(gate.second));
  std::thread::id test_thread = std::this_thread::get_id();
  std::atomic<bool> ran_on_caller{false};

  commands::CommandTable table() {
    commands::CommandTable t;
    t["denylist"] = [this](commands::CommandCall) -> base::rt::Task<InvokeResult> {
      // Recorded here and checked later, to show that the body did not run on the thread that
      // dispatched the call.
      if (std::this_thread::get_id() == test_thread) ran_on_caller = true;
      co_return Value(base::json::Array{Value("/etc")});
    };
    t["audit_tail"] = [](commands::CommandCall call) -> base::rt::Task<InvokeResult> {
      auto n = commands::argument<std::uint64_t>(call, "n");
      if (!n) co_return std::unexpected(n.error());
      co_return Value(*n);
    };
    t["secret_exists"] = [](commands::CommandCall call) -> base::rt::Task<InvokeResult> {
      auto provider = commands::optional_argument<std::string>(call, "provider");
      if (!provider) co_return std::unexpected(provider.error());
      co_return Value(provider->value_or("none"));
    };
    t["slow"] = [rx = gate_rx](commands::CommandCall call) -> base::rt::Task<InvokeResult> {
      (void)co_await rx->recv();
      co_return Value(call.state != nullptr);
    };
    return t;
  }

  // Declared after the members that it uses: table() copies `gate_rx` into a body while this is
  // being initialised.
  Dispatcher dispatcher{table(), runtime, [this] { return CallContext{nullptr, state}; }};

  bool call(std::string command, Value args, std::string tag = {}) {
    platform::ui::InvokeRequest request{command, std::move(args), "http://127.0.0.1:1/", "main", "main"};
    return dispatcher(std::move(request), replies.responder(tag.empty() ? command : tag));
  }
};

TEST_F(DispatcherTest, NamesMatchExactly) {
  // Wrong case, stray spaces, absent names, the empty name and a mere prefix must all miss.
  for (const char* name : {"Denylist", "denylist ", " denylist", "approvals_pending", "approval_decide", "", "denylis"})
    EXPECT_FALSE(call(name, base::json::Object{})) << '"' << name << '"';
  EXPECT_TRUE(call("denylist", base::json::Object{}));
  ASSERT_TRUE(replies.wait_for(1));
  EXPECT_EQ(replies.got.at(0).second, InvokeResult(Value(base::json::Array{Value("/etc")})));
  EXPECT_FALSE(ran_on_caller);
}

TEST_F(DispatcherTest, ArgumentsThatDoNotFitAnswerTheirKeyAndCommand) {
  struct Case {
    const char* command;
    Value args;
    InvokeResult want;
  };
  // Null arguments behave like an empty object, and an explicit null for an optional key like an
  // absent one; a key that the command does not read is ignored.
  const Case cases[] = {
      {"audit_tail", base::json::Object{{"n", 5}}, Value(5)},
      {"audit_tail", base::json::Object{},
       std::unexpected(std::string("invalid args `n` for command `audit_tail`: command audit_tail missing required key n"))},
      {"audit_tail", base::json::Object{{"n", "five"}},
       std::unexpected(std::string("invalid args `n` for command `audit_tail`: invalid type: string \"five\", expected u64"))},
      {"audit_tail", Value(), std::unexpected(std::string(
                                  "invalid args `n` for command `audit_tail`: command audit_tail missing required key n"))},
      {"secret_exists", base::json::Object{}, Value("none")},
      {"secret_exists", base::json::Object{{"provider", nullptr}}, Value("none")},
      {"secret_exists", base::json::Object{{"provider", "anthropic"}, {"other", 1}}, Value("anthropic")},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(call(c.command, c.args, std::to_string(n)));
    // Waiting before the next call is what makes got.back() this case's reply: case 0 waits for
    // one reply, case 1 for two.
    ASSERT_TRUE(replies.wait_for(++n));
    EXPECT_EQ(replies.got.back().second, c.want) << "case " << n - 1;
  }
}

TEST_F(DispatcherTest, EachCallIsATaskOfItsOwnAndRepliesMayOvertakeEachOther) {
  // The slow call is handed over and answered later; the calls after it do not wait for it.
  ASSERT_TRUE(call("slow", base::json::Object{}));
  // Two slow calls for a runtime built with 2: the quick call below is still answered, since a
  // suspended body gives its thread back.
  ASSERT_TRUE(call("slow", base::json::Object{}, "slow 2"));
  ASSERT_TRUE(call("denylist", base::json::Object{}));
  ASSERT_TRUE(replies.wait_for(1));
  EXPECT_EQ(replies.got.at(0).first, "denylist");
  // Each receive takes one value, so two sends release both slow calls. Which of them answers
  // first is left open.
  ASSERT_TRUE(gate.first.send(1));
  ASSERT_TRUE(gate.first.send(2));
  ASSERT_TRUE(replies.wait_for(3));
  EXPECT_EQ(replies.got.at(1).second, InvokeResult(Value(true)));  // the managed state reached the body
}

}  // namespace
}  // namespace desktop::shell
