// Locks for tasks: an async mutex that may be held across waits, and a once-cell filled by one initialiser.
//
//   rt::Locked<AuditLog> audit{std::move(log)};
//   {
//     auto log = co_await audit.lock();        // suspends the task, never the thread
//     co_await write_record(*log, event);      // held across the wait
//   }                                          // released; the longest waiter gets it next
//
// The mutex is fair: it is handed to waiters in the order they asked for it. A waiter that is abandoned
// (aborted, lost race, timed out) leaves the queue; a guard that is abandoned with its coroutine is released by
// its destructor. Use std::mutex instead for short sections that never wait.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/rt/task.hpp"
#include "base/rt/waiter.hpp"

namespace base::rt {

class Mutex;

// Holds a Mutex until destroyed or unlock()ed.
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept;
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  ~MutexGuard();

  void unlock();

 private:
  friend class Mutex;
  struct State;
  explicit MutexGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

class Mutex {
 public:
  Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Task<MutexGuard> lock();
  std::optional<MutexGuard> try_lock();

 private:
  std::shared_ptr<MutexGuard::State> state_;
};

// A value that is reached only through its Mutex.
template <class T>
class Locked {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Locked;
    Guard(MutexGuard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    MutexGuard lock_;
    T* value_;
  };

  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Task<Guard> lock() {
    auto guard = co_await mutex_.lock();
    co_return Guard(std::move(guard), &value_);
  }

 private:
  Mutex mutex_;
  T value_;
};

// A value set once, by the first initialiser that succeeds. Initialisers run one at a time; when one fails
// (or is abandoned) the next waiter runs its own.
template <class T>
class OnceCell {
 public:
  // Null until the value is set.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // `init` is a callable returning Task<T>.
  template <class F>
  Task<const T*> get_or_init(F init) {
    if (auto* value = get()) co_return value;
    auto guard = co_await init_lock_.lock();
    if (auto* value = get()) co_return value;
    T made = co_await init();
    co_return set(std::move(made));
  }

  // `init` is a callable returning Task<std::expected<T, E>>; its error comes back and leaves the cell empty.
  template <class F>
  auto get_or_try_init(F init)
      -> Task<std::expected<const T*, typename std::invoke_result_t<F&>::value_type::error_type>> {
    if (auto* value = get()) co_return value;
    auto guard = co_await init_lock_.lock();
    if (auto* value = get()) co_return value;
    auto made = co_await init();
    if (!made) co_return std::unexpected(std::move(made.error()));
    co_return set(std::move(*made));
  }

 private:
  const T* set(T value) {
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return &*value_;
  }

  std::atomic<bool> ready_{false};
  std::optional<T> value_;
  Mutex init_lock_;
};

}  // namespace base::rt
