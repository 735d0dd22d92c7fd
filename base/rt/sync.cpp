/*
 * Makes tasks, rather than threads, wait for a lock whose state the mutex and its guards share
 * through a shared_ptr. lock() takes the free lock or queues a waiter; destroying or unlocking a
 * guard calls release(), which wakes the front waiter. The inner std::mutex covers just the flag
 * and the queue and is not held across a suspension.
 */
#include "base/rt/sync.hpp"

namespace base::rt {

struct MutexGuard::State {
  std::mutex mutex;
  bool locked = false;
  detail::WaitList waiters;

  // Hands the lock to the longest waiter, or frees it.
  void release() {
    std::shared_ptr<detail::Waiter> next;
    {
      std::lock_guard lock(mutex);
      next = waiters.pop();
      // The flag stays true on a hand-over, so try_lock() cannot slip in ahead of the woken
      // waiter.
      if (!next) locked = false;
    }
    if (next) next->complete();
  }
};

MutexGuard::MutexGuard(MutexGuard&& other) noexcept : state_(std::move(other.state_)) {}

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

MutexGuard::~MutexGuard() { unlock(); }

void MutexGuard::unlock() {
  if (auto state = std::move(state_)) state->release();
}

Mutex::Mutex() : state_(std::make_shared<MutexGuard::State>()) {}

std::optional<MutexGuard> Mutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return MutexGuard(state_);
}

Task<MutexGuard> Mutex::lock() {
  // The frame keeps its own reference, so a suspended wait does not depend on the Mutex object.
  auto state = state_;
  auto waiter = std::make_shared<detail::Waiter>();
  {
    std::lock_guard lock(state->mutex);
    if (!state->locked) {
      state->locked = true;
      co_return MutexGuard(state);
    }
    state->waiters.push(waiter);
  }
  // Woken by release(), the lock is already ours: it was handed over, never freed in between.
  auto on_cancel = detail::unlink_on_cancel(state, state->mutex, state->waiters, waiter);
  co_await detail::suspend(waiter, std::move(on_cancel));
  co_return MutexGuard(state);
}

}  // namespace base::rt
