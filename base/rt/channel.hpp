// Channels between tasks: bounded and unbounded multi-producer single-consumer queues, and one-shot replies.
//
//   auto [tx, rx] = rt::channel<TriggerEvent>(16);
//   if (auto sent = co_await tx.send(std::move(event)); !sent) give_up(std::move(sent.error().item));
//   while (auto event = co_await rx.recv()) handle(*event);     // std::nullopt: every sender is gone
//
//   auto [reply_tx, reply_rx] = rt::oneshot<Reply>();
//   auto reply = co_await reply_rx.recv();   // ErrorKind::closed if the sender was dropped unsent
//
// A bounded send waits while the queue is full; waiting senders are admitted first come first served. The
// channel closes for senders when the receiver is gone (a waiting or later send hands its item back) and for
// the receiver when the last sender is gone (it still drains what is queued). Unbounded and one-shot sends
// never wait and may come from any thread. Receiving is safe to abandon: an item is only taken from the queue
// by a receive that returns it.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/rt/error.hpp"
#include "base/rt/task.hpp"
#include "base/rt/waiter.hpp"

namespace base::rt {

// A send that could not be delivered, with the item it hands back.
template <class T>
struct SendError {
  T item;
};

namespace detail {

template <class T>
struct QueueState {
  struct BlockedSend {
    std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
    std::optional<T> item;
    bool refused = false;  // the receiver went away; `item` goes back to the sender
  };

  explicit QueueState(std::size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList receiver;
  std::deque<std::shared_ptr<BlockedSend>> blocked;

  // Under the lock: queue an item if there is room, waking the receiver.
  bool try_push(T& item) {
    if (!blocked.empty() || queue.size() >= capacity) return false;
    queue.push_back(std::move(item));
    if (auto waiter = receiver.pop()) waiter->complete();
    return true;
  }

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }

  void drop_sender() {
    std::deque<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lock(mutex);
      if (--senders == 0) wake = receiver.take_all();
    }
    wake_all(std::move(wake));
  }

  void drop_receiver() {
    std::deque<T> dropped;
    std::deque<std::shared_ptr<BlockedSend>> refused;
    {
      std::lock_guard lock(mutex);
      receiver_alive = false;
      dropped.swap(queue);
      refused.swap(blocked);
      for (auto& send : refused) send->refused = true;
    }
    for (auto& send : refused) send->waiter->complete();
  }
};

template <class T>
class SenderBase {
 public:
  SenderBase(const SenderBase& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  SenderBase(SenderBase&& other) noexcept : state_(std::move(other.state_)) {}
  SenderBase& operator=(SenderBase other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderBase() {
    if (state_) state_->drop_sender();
  }

  // True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 protected:
  explicit SenderBase(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<QueueState<T>> state_;
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() {
    if (state_) state_->drop_receiver();
  }

  // The next item, or std::nullopt once every sender is gone and the queue is empty.
  Task<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      auto waiter = std::make_shared<detail::Waiter>();
      {
        std::lock_guard lock(state->mutex);
        if (!state->queue.empty()) {
          std::optional<T> item(std::move(state->queue.front()));
          state->queue.pop_front();
          if (!state->blocked.empty()) {
            auto send = std::move(state->blocked.front());
            state->blocked.pop_front();
            state->queue.push_back(std::move(*send->item));
            send->item.reset();
            send->waiter->complete();
          }
          co_return item;
        }
        if (state->senders == 0) co_return std::nullopt;
        state->receiver.push(waiter);
      }
      auto on_cancel = detail::unlink_on_cancel(state, state->mutex, state->receiver, waiter);
      co_await detail::suspend(waiter, std::move(on_cancel));
      co_await detail::checkpoint();
    }
  }

 private:
  template <class U>
  friend auto channel(std::size_t capacity);
  template <class U>
  friend auto unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  // Queues `item`, waiting while the channel is full. Abandoning a waiting send gives the item up.
  Task<std::expected<void, SendError<T>>> send(T item) const {
    using Blocked = typename detail::QueueState<T>::BlockedSend;
    auto state = this->state_;
    auto blocked = std::make_shared<Blocked>();
    {
      std::lock_guard lock(state->mutex);
      if (!state->receiver_alive) co_return std::unexpected(SendError<T>{std::move(item)});
      if (state->try_push(item)) co_return std::expected<void, SendError<T>>{};
      blocked->item.emplace(std::move(item));
      state->blocked.push_back(blocked);
    }
    detail::CancelHook on_cancel = [state, blocked] {
      bool removed = false;
      {
        std::lock_guard lock(state->mutex);
        auto it = std::find(state->blocked.begin(), state->blocked.end(), blocked);
        if (it != state->blocked.end()) {
          state->blocked.erase(it);
          removed = true;
        }
      }
      if (removed) blocked->waiter->complete(boost::asio::error::operation_aborted);
    };
    co_await detail::suspend(blocked->waiter, std::move(on_cancel));
    if (blocked->refused) co_return std::unexpected(SendError<T>{std::move(*blocked->item)});
    co_return std::expected<void, SendError<T>>{};
  }

 private:
  template <class U>
  friend auto channel(std::size_t capacity);
  using detail::SenderBase<T>::SenderBase;
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  // Never waits; safe from any thread, inside or outside the runtime.
  std::expected<void, SendError<T>> send(T item) const {
    std::lock_guard lock(this->state_->mutex);
    if (!this->state_->receiver_alive) return std::unexpected(SendError<T>{std::move(item)});
    [[maybe_unused]] bool queued = this->state_->try_push(item);
    assert(queued);
    return {};
  }

 private:
  template <class U>
  friend auto unbounded_channel();
  using detail::SenderBase<T>::SenderBase;
};

// A channel that holds at most `capacity` (at least 1) items.
template <class T>
auto channel(std::size_t capacity) {
  assert(capacity > 0);
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return std::pair<Sender<T>, Receiver<T>>(Sender<T>(state), Receiver<T>(state));
}

template <class T>
auto unbounded_channel() {
  auto state = std::make_shared<detail::QueueState<T>>(std::numeric_limits<std::size_t>::max());
  return std::pair<UnboundedSender<T>, Receiver<T>>(UnboundedSender<T>(state), Receiver<T>(state));
}

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList receiver;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneshotSender() { release(std::nullopt); }

  // Delivers `value` (once); hands it back if the receiver is gone.
  std::expected<void, SendError<T>> send(T value) {
    assert(state_ && "a one-shot sender sends once");
    bool receiver_alive = false;
    {
      std::lock_guard lock(state_->mutex);
      receiver_alive = state_->receiver_alive;
    }
    if (!receiver_alive) {
      release(std::nullopt);
      return std::unexpected(SendError<T>{std::move(value)});
    }
    release(std::move(value));
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend auto oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void release(std::optional<T> value) {
    if (!state_) return;
    std::deque<std::shared_ptr<detail::Waiter>> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (value) state_->value = std::move(value);
      state_->sender_alive = false;
      wake = state_->receiver.take_all();
    }
    detail::wake_all(std::move(wake));
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }

  // The value, or ErrorKind::closed when the sender was dropped without sending (or the value was taken).
  Task<std::expected<T, Error>> recv() {
    auto state = state_;
    for (;;) {
      auto waiter = std::make_shared<detail::Waiter>();
      {
        std::lock_guard lock(state->mutex);
        if (state->value) {
          std::expected<T, Error> out(std::move(*state->value));
          state->value.reset();
          co_return out;
        }
        if (!state->sender_alive) co_return std::unexpected(Error::closed());
        state->receiver.push(waiter);
      }
      auto on_cancel = detail::unlink_on_cancel(state, state->mutex, state->receiver, waiter);
      co_await detail::suspend(waiter, std::move(on_cancel));
      co_await detail::checkpoint();
    }
  }

 private:
  template <class U>
  friend auto oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
auto oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return std::pair<OneshotSender<T>, OneshotReceiver<T>>(OneshotSender<T>(state), OneshotReceiver<T>(state));
}

}  // namespace base::rt
