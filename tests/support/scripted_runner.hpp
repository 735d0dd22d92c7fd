// An agent runner for tests of what starts runs (services, desktop runs, chats): it records every call and
// answers from a script, without any model or tool.
//
//   auto runner = std::make_shared<test_support::ScriptedAgentRunner>();
//   runner->push(test_support::ScriptedAgentRunner::output("done"));
//   runner->push_until_cancelled();                       // the next run waits for its token, then is cancelled
//   ... start the service, fire it ...
//   ASSERT_TRUE(runner->wait_for_calls(1));
//   EXPECT_EQ(runner->calls()[0].task, "task text");
//
// Replies are used in order; once they are used up the handler answers, and without a handler every run
// succeeds with the text "done". Header-only, so that test-support itself needs no edge core.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/rt/clock.hpp"
#include "edge-core/agent/runner.hpp"

namespace test_support {

class ScriptedAgentRunner final : public edge::agent::AgentRunner {
 public:
  enum class Kind { run, chat };

  // What one call received.
  struct Call {
    Kind kind = Kind::run;
    edge::records::AgentSpec agent;
    std::string task;                            // run only
    std::vector<edge::run_records::ChatTurn> turns;  // chat only
    edge::records::GrantSet grants;
    edge::audit::Actor actor;
  };

  struct Reply {
    // Waited on the runtime's clock before the result is given (virtual time in tests that use it).
    std::optional<base::rt::Duration> delay;
    // Wait for the run's token instead, then end with `Cancelled`.
    bool until_cancelled = false;
    edge::agent::RunResult result;
  };

  using Handler = std::function<base::rt::Task<edge::agent::RunResult>(
      const Call& call, const edge::tools::ToolContext& context, base::rt::CancellationToken cancel)>;

  static Reply output(std::string text, std::vector<std::string> files = {}, std::uint32_t turns = 1) {
    return Reply{std::nullopt, false, edge::agent::RunOutput{std::move(text), std::move(files), turns}};
  }
  static Reply failure(edge::EdgeError error) {
    return Reply{std::nullopt, false, std::unexpected(std::move(error))};
  }

  void push(Reply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  void push_until_cancelled() { push(Reply{std::nullopt, true, edge::agent::RunOutput{}}); }
  void set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits in real time until at least n calls have arrived.
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }
  // Runs that have started and not yet ended (a cancelled or abandoned run counts as ended).
  std::size_t running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

  base::rt::Task<edge::agent::RunResult> run(edge::records::AgentSpec agent, std::string task,
                                             edge::tools::ToolContext context,
                                             base::rt::CancellationToken cancel) const override {
    Call call{Kind::run, std::move(agent), std::move(task), {}, context.grants, context.actor};
    co_return co_await answer(std::move(call), std::move(context), std::move(cancel));
  }

  base::rt::Task<edge::agent::RunResult> chat(edge::records::AgentSpec agent,
                                              std::vector<edge::run_records::ChatTurn> turns,
                                              edge::tools::ToolContext context,
                                              base::rt::CancellationToken cancel) const override {
    Call call{Kind::chat, std::move(agent), {}, std::move(turns), context.grants, context.actor};
    co_return co_await answer(std::move(call), std::move(context), std::move(cancel));
  }

 private:
  // Counts a run as running for as long as its coroutine frame lives.
  struct Running {
    const ScriptedAgentRunner* self;
    explicit Running(const ScriptedAgentRunner* s) : self(s) {
      std::lock_guard lock(self->mutex_);
      ++self->running_;
    }
    ~Running() {
      std::lock_guard lock(self->mutex_);
      --self->running_;
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
  };

  base::rt::Task<edge::agent::RunResult> answer(Call call, edge::tools::ToolContext context,
                                                base::rt::CancellationToken cancel) const {
    Running running(this);
    std::optional<Reply> reply;
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      if (!replies_.empty()) {
        reply.emplace(std::move(replies_.front()));
        replies_.pop_front();
      } else {
        handler = handler_;
      }
    }
    arrived_.notify_all();

    if (reply) {
      if (reply->until_cancelled) {
        co_await cancel.cancelled();
        co_return std::unexpected(edge::EdgeError::cancelled());
      }
      if (reply->delay) co_await base::rt::sleep(*reply->delay);
      co_return std::move(reply->result);
    }
    if (handler) co_return co_await handler(call, context, std::move(cancel));
    co_return edge::agent::RunOutput{"done", {}, 1};
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  mutable std::deque<Reply> replies_;
  mutable std::vector<Call> calls_;
  mutable std::size_t running_ = 0;
  Handler handler_;
};

}  // namespace test_support
