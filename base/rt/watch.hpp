// A single-value watch: one sender keeps the latest value, any number of receivers read it and wait for it to
// change.
//
//   auto [tx, rx] = rt::watch<std::uint64_t>(0);
//   tx.send(1);                                  // never waits; wakes every waiting receiver
//   auto now = rx.borrow();                      // a copy of the latest value
//   if (!co_await rx.changed()) co_return;       // false: the sender is gone and nothing newer is left
//
// A receiver sees only the newest value, never each step. Each receiver remembers the version it has seen:
// changed() completes at once when a newer value was sent since, and marks it seen. Dropping the sender closes
// the watch; the last value stays readable. Sending and reading are safe from any thread; waiting is safe to
// abandon.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/rt/task.hpp"
#include "base/rt/waiter.hpp"

namespace base::rt {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WaitList waiters;
};

}  // namespace detail

template <class T>
class WatchSender;

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver&) = default;
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(const WatchReceiver&) = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // The latest value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // The latest value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // True once the sender is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive;
  }

  // Completes with true when a value newer than the one seen has been sent (and marks it seen), with false
  // when the sender is gone and nothing newer is left.
  Task<bool> changed() {
    auto state = state_;
    for (;;) {
      auto waiter = std::make_shared<detail::Waiter>();
      {
        std::lock_guard lock(state->mutex);
        if (state->version != seen_) {
          seen_ = state->version;
          co_return true;
        }
        if (!state->sender_alive) co_return false;
        state->waiters.push(waiter);
      }
      auto on_cancel = detail::unlink_on_cancel(state, state->mutex, state->waiters, waiter);
      co_await detail::suspend(waiter, std::move(on_cancel));
      co_await detail::checkpoint();
    }
  }

 private:
  template <class U>
  friend auto watch(U initial);
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_) return;
    std::deque<std::shared_ptr<detail::Waiter>> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      wake = state_->waiters.take_all();
    }
    detail::wake_all(std::move(wake));
  }

  // Replaces the value and wakes every waiting receiver. Never waits.
  void send(T value) const {
    modify([&](T& current) { current = std::move(value); });
  }

  // Changes the value in place under the watch's lock, then wakes the receivers.
  template <class F>
  void modify(F&& change) const {
    std::deque<std::shared_ptr<detail::Waiter>> wake;
    {
      std::lock_guard lock(state_->mutex);
      std::forward<F>(change)(state_->value);
      ++state_->version;
      wake = state_->waiters.take_all();
    }
    detail::wake_all(std::move(wake));
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  template <class U>
  friend auto watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

// A watch holding `initial`, which its first receiver has already seen.
template <class T>
auto watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return std::pair<WatchSender<T>, WatchReceiver<T>>(WatchSender<T>(state), WatchReceiver<T>(state, 0));
}

}  // namespace base::rt
