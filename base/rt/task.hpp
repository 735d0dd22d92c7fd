// Tasks: coroutines on the runtime, spawned with a join handle that can wait for the result or abort the task.
//
//   auto handle = rt::spawn(poll_loop(token));       // runs at once, on its own strand
//   auto result = co_await handle.join();           // std::expected<T, rt::Error>
//   handle.abort();                                  // stops the task at its current wait
//
// Dropping a handle detaches the task. A task's body may throw; the exception ends the task and comes back from
// join() as ErrorKind::failed. An aborted task stops at the wait it is in (or at its next one) by unwinding, so
// its destructors run but no code after that wait; joining it gives ErrorKind::aborted. The unwinding starts
// as an operation_aborted boost::system::system_error thrown from the wait: a body that catches everything must
// let that one through.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cassert>
#include <concepts>
#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/rt/error.hpp"
#include "base/rt/waiter.hpp"

namespace boost::asio {
class io_context;
}

namespace base::rt {

template <class T>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

class Runtime;

namespace detail {

// What every task shares with its join handle, whatever its result type.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  virtual ~TaskCore() = default;

  // Called once, on the task's strand, when its coroutine has ended (`error` set when it threw).
  void finish(std::exception_ptr error);
  void abort();
  bool finished() const;
  // Blocks the calling thread until the task has ended (block_on on a pool runtime).
  void wait_blocking();
  // Suspends until the task has ended; abandoning this wait leaves the task running.
  Task<void> wait();

  boost::asio::cancellation_signal& abort_signal() { return abort_signal_; }
  void set_executors(Executor io, Executor strand);
  // Called on the runtime's side when the task's completion handler goes away (run or destroyed): a handle
  // may outlive the runtime, and must then hold no strand of it.
  void forget_strand();

 protected:
  virtual void store_error(Error error) = 0;

  mutable std::mutex mutex_;

 private:
  std::condition_variable finished_cv_;
  bool finished_ = false;
  bool abort_requested_ = false;
  WaitList joiners_;
  boost::asio::cancellation_signal abort_signal_;  // emitted only on the task's strand
  Executor io_;      // the io_context's plain executor: safe to hold from any thread
  std::shared_ptr<WaiterRegistryCore> gate_;
  Executor strand_;  // the task's strand, held only while the task lives
};

template <class T>
class TaskState final : public TaskCore {
 public:
  template <class... Args>
  void store_value(Args&&... value) {
    std::lock_guard lock(mutex_);
    result_.emplace(std::forward<Args>(value)...);
  }

  std::expected<T, Error> take() {
    std::lock_guard lock(mutex_);
    assert(result_ && "a task's result is taken once");
    std::expected<T, Error> out = std::move(*result_);
    result_.reset();
    return out;
  }

 private:
  void store_error(Error error) override { result_.emplace(std::unexpect, std::move(error)); }

  std::optional<std::expected<T, Error>> result_;
};

template <class T>
Task<void> run_task(std::shared_ptr<TaskState<T>> state, Task<T> body) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    state->store_value();
  } else {
    state->store_value(co_await std::move(body));
  }
}

// Starts `body` on a new strand of `context`; `core` learns of its end.
void launch(boost::asio::io_context& context, Task<void> body, std::shared_ptr<TaskCore> core);
boost::asio::io_context& current_context();

// Keeps a callable alive in the coroutine frame for as long as the coroutine it returns runs.
template <class F>
auto invoke_owned(F f) -> std::invoke_result_t<F&> {
  co_return co_await f();
}

template <class F>
concept TaskFactory = requires(F& f) { f(); };

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  bool valid() const { return state_ != nullptr; }
  bool is_finished() const { return state_->finished(); }

  // Waits for the task to end and hands over its result (once). Abandoning the join (a lost race, a timeout)
  // leaves the task running and the handle usable.
  Task<std::expected<T, Error>> join() {
    auto state = state_;
    co_await state->wait();
    co_return state->take();
  }

  // Asks the task to stop at its current or next wait. Safe from any thread; nothing happens if it has ended.
  void abort() { state_->abort(); }

 private:
  friend class Runtime;
  template <class U>
  friend JoinHandle<U> spawn_on(boost::asio::io_context&, Task<U>);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
JoinHandle<T> spawn_on(boost::asio::io_context& context, Task<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>();
  detail::launch(context, detail::run_task(state, std::move(task)), state);
  return JoinHandle<T>(std::move(state));
}

// Spawns onto the runtime whose thread calls it (a task, a blocking job, or the caller of block_on).
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return spawn_on(detail::current_context(), std::move(task));
}

// The callable form keeps a coroutine lambda (and what it captured) alive while the task runs:
//   rt::spawn([tx = std::move(tx)]() -> rt::Task<void> { co_await tx.send(1); });
template <detail::TaskFactory F>
auto spawn(F f) {
  return spawn(detail::invoke_owned(std::move(f)));
}

}  // namespace base::rt
