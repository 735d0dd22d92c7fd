// A broadcast channel: every receiver sees every item sent after it subscribed, in order.
//
//   auto tx = rt::broadcast<ActivityEvent>(256);
//   auto rx = tx.subscribe();
//   tx.send(event);                        // never waits; with no receiver the item is simply dropped
//   auto next = co_await rx.recv();        // std::expected<ActivityEvent, rt::RecvError>
//
// The channel keeps the last `capacity` items. A receiver that falls further behind loses the oldest it has not
// read; its next receive reports how many it missed (RecvError::lagged) and the one after returns the oldest
// item still kept. Once every sender is gone, receivers drain what they have not read and then see
// RecvError::closed. Sending is safe from any thread.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>

#include "base/rt/task.hpp"
#include "base/rt/waiter.hpp"

namespace base::rt {

struct RecvError {
  enum class Kind { closed, lagged };
  Kind kind;
  std::uint64_t missed = 0;  // for lagged: items lost since the last receive

  static RecvError closed() { return {Kind::closed, 0}; }
  static RecvError lagged(std::uint64_t missed) { return {Kind::lagged, missed}; }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> kept;         // the last items sent, oldest first
  std::uint64_t first = 0;    // sequence number of kept.front()
  std::uint64_t next = 0;     // sequence number of the next item sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList waiting;
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), position_(other.position_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    std::swap(state_, other.state_);
    std::swap(position_, other.position_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  Task<std::expected<T, RecvError>> recv() {
    auto state = state_;
    for (;;) {
      auto waiter = std::make_shared<detail::Waiter>();
      {
        std::lock_guard lock(state->mutex);
        if (position_ < state->first) {
          auto missed = state->first - position_;
          position_ = state->first;
          co_return std::unexpected(RecvError::lagged(missed));
        }
        if (position_ < state->next) {
          std::expected<T, RecvError> out(state->kept[position_ - state->first]);
          ++position_;
          co_return out;
        }
        if (state->senders == 0) co_return std::unexpected(RecvError::closed());
        state->waiting.push(waiter);
      }
      auto on_cancel = detail::unlink_on_cancel(state, state->mutex, state->waiting, waiter);
      co_await detail::suspend(waiter, std::move(on_cancel));
      co_await detail::checkpoint();
    }
  }

 private:
  template <class U>
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t position)
      : state_(std::move(state)), position_(position) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t position_;
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::deque<std::shared_ptr<detail::Waiter>> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake = state_->waiting.take_all();
    }
    detail::wake_all(std::move(wake));
  }

  // Returns how many receivers will see `value`; 0 (no receiver) is not an error, the value is dropped.
  std::size_t send(T value) const {
    std::deque<std::shared_ptr<detail::Waiter>> wake;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0) return 0;
      state_->kept.push_back(std::move(value));
      ++state_->next;
      if (state_->kept.size() > state_->capacity) {
        state_->kept.pop_front();
        ++state_->first;
      }
      wake = state_->waiting.take_all();
    }
    detail::wake_all(std::move(wake));
    return receivers;
  }

  // A receiver of every item sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->next);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend BroadcastSender<U> broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// A broadcast channel keeping the last `capacity` (at least 1) items; subscribe() to receive.
template <class T>
BroadcastSender<T> broadcast(std::size_t capacity) {
  assert(capacity > 0);
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace base::rt
