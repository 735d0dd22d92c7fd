// The suspension point that every waiting operation of the runtime is built on (channels, locks, timers of the
// manual clock, tokens, joins, blocking jobs).
//
// A primitive keeps a Waiter in its own list under its own lock; whoever takes it out of that list completes it,
// exactly once, from any thread. The suspended coroutine then resumes on its own executor. A completion that
// arrives before the coroutine has suspended is kept and delivered as it suspends.
//
// Cancellation arrives through the coroutine's Asio cancellation slot and calls the primitive's hook on the
// coroutine's executor; the hook takes the waiter out of its list (if it is still there) and completes it with
// operation_aborted, which unwinds the waiting coroutine. Waiters carry only a wake-up, never data: the data
// stays with the primitive until the resumed coroutine takes it, so an abandoned wait loses nothing.
//
// Waiters do not count as outstanding work of their io_context unless asked to (a job on another thread that
// will complete them); a runtime whose every task waits on another one is therefore idle, which is when a
// manual clock may advance. When the io_context shuts down, the coroutines still suspended here are destroyed.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/system/error_code.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace base::rt::detail {

class WaiterRegistryCore;

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  enum class Work { untracked, tracked };

  explicit Waiter(Work work = Work::untracked) : work_(work) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  // Wakes the waiting coroutine (any thread, any time); only the first completion counts.
  void complete(boost::system::error_code ec = {});

  // Used by suspend() and by the io_context's shutdown.
  void arm(boost::asio::any_completion_handler<void(boost::system::error_code)> handler,
           const boost::asio::any_io_executor& executor);
  void drop();

 private:
  enum class State { idle, armed, done };

  std::mutex mutex_;
  State state_ = State::idle;
  Work work_;
  boost::system::error_code early_;
  boost::asio::any_completion_handler<void(boost::system::error_code)> handler_;
  boost::asio::any_io_executor io_;       // the io_context's own executor, never a strand
  boost::asio::any_io_executor tracked_;  // keeps the io_context busy while armed, for Work::tracked
  std::shared_ptr<WaiterRegistryCore> registry_;
};

// Runs on the waiting coroutine's executor when its wait is cancelled.
//
// Build a hook as a named variable and move it in: GCC 12 destroys a lambda that is converted to
// std::function as an argument inside a co_await expression twice.
using CancelHook = std::function<void()>;

// The waiters of one primitive, first come first served. Guarded by the primitive's own lock.
class WaitList {
 public:
  bool empty() const { return waiters_.empty(); }
  void push(std::shared_ptr<Waiter> waiter) { waiters_.push_back(std::move(waiter)); }
  std::shared_ptr<Waiter> pop();
  std::deque<std::shared_ptr<Waiter>> take_all() { return std::exchange(waiters_, {}); }
  // False when `waiter` is no longer listed (it has been woken).
  bool remove(const std::shared_ptr<Waiter>& waiter);

 private:
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Completes every waiter with `ec`.
void wake_all(std::deque<std::shared_ptr<Waiter>> waiters, boost::system::error_code ec = {});

// The usual cancel hook: take `waiter` out of `list` under `mutex` and, if it was still listed, wake it as
// cancelled. `owner` keeps the mutex and the list alive.
CancelHook unlink_on_cancel(std::shared_ptr<void> owner, std::mutex& mutex, WaitList& list,
                            std::shared_ptr<Waiter> waiter);

// Suspends the calling coroutine until `waiter` is completed; throws operation_aborted if it was completed
// with that error (the wait was cancelled).
boost::asio::awaitable<void> suspend(std::shared_ptr<Waiter> waiter, CancelHook on_cancel);

// An executor that keeps the io_context of `executor` busy while it lives, even when `executor` is a task's
// strand (which does not count as work by itself, see task.cpp).
boost::asio::any_io_executor tracked_work(const boost::asio::any_io_executor& executor);
// The plain executor of the io_context of `executor` (`executor` itself outside a Runtime).
boost::asio::any_io_executor io_executor(const boost::asio::any_io_executor& executor);

// Posts `f` to `io` (a plain io_context executor) from any thread, unless the runtime is being destroyed
// (then false, and `f` is dropped). The runtime's destruction first closes the gate, waiting for posts in
// flight. Take the gate with gate_of() while the runtime is known to be alive.
std::shared_ptr<WaiterRegistryCore> gate_of(const boost::asio::any_io_executor& executor);
bool post_from_outside(const std::shared_ptr<WaiterRegistryCore>& gate, const boost::asio::any_io_executor& io,
                       std::move_only_function<void()> f);
void close_gate(boost::asio::execution_context& context);

// Throws operation_aborted if the calling coroutine has been cancelled. A primitive calls it after a wake-up
// and before it takes data, so that data is never handed to a coroutine that is being abandoned.
boost::asio::awaitable<void> checkpoint();

}  // namespace base::rt::detail
