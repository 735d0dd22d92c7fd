/*
 * Implements real and virtual time behind one interface, and the sleeps that wait on whichever
 * clock the calling coroutine's runtime uses. The system clock hands a wait to an asio timer. The
 * manual clock files each wait under its deadline in a shared state; moving the clock takes the
 * due waiters out under the lock and completes them after releasing it. Expiry and cancellation
 * both have to remove a filed entry before completing its waiter, so just one of them does.
 */
#include "base/rt/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace asio = boost::asio;

namespace base::rt {

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }

  Task<void> wait_until(Instant deadline) override {
    // The timer lives in the coroutine frame, on the caller's own executor. Asio never completes
    // the wait inline, so a deadline already passed still suspends.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

// One instance for the whole process, made on the first call; initialization of the local static
// is thread-safe.
std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// Compares `by` with the room left instead of adding first, since the sum itself could overflow. A
// zero or negative `by` returns `from` unchanged, so time never runs backwards through here.
Instant saturating_add(Instant from, Duration by) {
  if (by <= Duration::zero()) return from;
  auto room = std::chrono::duration_cast<Duration>(Instant::max() - from);
  return by >= room ? Instant::max() : from + std::chrono::duration_cast<Instant::duration>(by);
}

// Shared with pending waits and their cancel hooks, so it can outlive the clock object. `mutex`
// guards every other member.
struct ManualClock::State {
  mutable std::mutex mutex;
  Instant start;
  Instant now;
  WallTime wall_start;
  bool auto_advance = true;
  // Ordered by deadline; a multimap keeps equal keys in insertion order, which gives ties their
  // wake order.
  std::multimap<Instant, std::shared_ptr<detail::Waiter>> timers;

  // Takes out every timer due at `now`, in deadline order (equal deadlines in the order they were set).
  std::vector<std::shared_ptr<detail::Waiter>> take_due() {
    // The caller holds `mutex`. With `now` at 5 and timers at 5, 5 and 9, the first two are
    // returned and 9 stays.
    std::vector<std::shared_ptr<detail::Waiter>> due;
    while (!timers.empty() && timers.begin()->first <= now) {
      due.push_back(std::move(timers.begin()->second));
      timers.erase(timers.begin());
    }
    return due;
  }
};

ManualClock::ManualClock(WallTime wall_start) : state_(std::make_shared<State>()) {
  state_->start = std::chrono::steady_clock::now();
  state_->now = state_->start;
  state_->wall_start = wall_start;
}

Instant ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(state_->mutex);
  // Derived from the monotonic reading, so the two clocks cannot drift apart. The cast is needed
  // because the clocks may tick in different units.
  return state_->wall_start +
         std::chrono::duration_cast<WallTime::duration>(state_->now - state_->start);
}

Task<void> ManualClock::wait_until(Instant deadline) {
  auto state = state_;
  auto waiter = std::make_shared<detail::Waiter>();
  {
    std::lock_guard lock(state->mutex);
    // Checked and filed under one lock, so an advance() cannot slip in between and leave a due
    // timer unwoken.
    if (deadline <= state->now) {
      waiter->complete();
    } else {
      state->timers.emplace(deadline, waiter);
    }
  }
  // Runs on cancellation. If the entry is already gone, the clock has claimed the waiter and will
  // complete it, so the hook leaves it alone.
  detail::CancelHook on_cancel = [state, waiter, deadline] {
    bool removed = false;
    {
      std::lock_guard lock(state->mutex);
      // Several waits can share a deadline; comparing the waiter pointer picks out this one.
      auto [first, last] = state->timers.equal_range(deadline);
      for (auto it = first; it != last; ++it) {
        if (it->second == waiter) {
          state->timers.erase(it);
          removed = true;
          break;
        }
      }
    }
    if (removed) waiter->complete(asio::error::operation_aborted);
  };
  co_await detail::suspend(waiter, std::move(on_cancel));
}

void ManualClock::advance(Duration by) {
  std::vector<std::shared_ptr<detail::Waiter>> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->now = saturating_add(state_->now, by);
    due = state_->take_due();
  }
  // Completed outside the lock: std::mutex is not recursive, so a resumed task reading the clock
  // must not find it held.
  for (auto& waiter : due) waiter->complete();
}

bool ManualClock::advance_to_next() {
  std::vector<std::shared_ptr<detail::Waiter>> due;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->timers.empty()) return false;
    // Waits that share the earliest deadline wake together: with timers at 500ms, 500ms and 90s,
    // one call wakes two and leaves the third.
    state_->now = std::max(state_->now, state_->timers.begin()->first);
    due = state_->take_due();
  }
  for (auto& waiter : due) waiter->complete();
  return true;
}

std::optional<Instant> ManualClock::next_deadline() const {
  std::lock_guard lock(state_->mutex);
  if (state_->timers.empty()) return std::nullopt;
  return state_->timers.begin()->first;
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(state_->mutex);
  return state_->timers.size();
}

Duration ManualClock::elapsed() const {
  std::lock_guard lock(state_->mutex);
  return state_->now - state_->start;
}

void ManualClock::set_auto_advance(bool on) {
  std::lock_guard lock(state_->mutex);
  // Only records the choice; advance() and advance_to_next() work the same either way.
  state_->auto_advance = on;
}

bool ManualClock::auto_advance() const {
  std::lock_guard lock(state_->mutex);
  return state_->auto_advance;
}

Task<std::shared_ptr<Clock>> current_clock() {
  co_return clock_of(co_await asio::this_coro::executor);
}

Task<void> sleep(Duration duration) {
  auto clock = clock_of(co_await asio::this_coro::executor);
  // A zero or negative duration gives a deadline of now, which wait_until() completes without
  // filing a timer.
  co_await clock->wait_until(saturating_add(clock->now(), duration));
}

Task<void> sleep_until(Instant deadline) {
  auto clock = clock_of(co_await asio::this_coro::executor);
  co_await clock->wait_until(deadline);
}

}  // namespace base::rt
