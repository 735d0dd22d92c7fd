// Time for the runtime: a monotonic clock for waits and deadlines and a wall clock for timestamps, behind one
// interface so that tests can run back-offs, caches and deadlines in virtual time.
//
// Every timed operation of rt (sleep, timeout, race against a timer) waits on the clock of the runtime it runs
// on. Code that reads the time itself takes the clock it should use (usually Runtime::clock() or
// co_await rt::current_clock()) instead of calling std::chrono directly.
//
// In a test:
//   auto clock = std::make_shared<rt::ManualClock>();
//   auto runtime = rt::Runtime::current_thread(clock);
//   runtime.block_on([&]() -> rt::Task<void> {
//     co_await rt::sleep(30s);                  // returns at once in real time
//     EXPECT_EQ(clock->elapsed(), 30s);
//   });
//
// A manual clock moves only when told to: advance() from the test, or, with auto-advance (the default), the
// current-thread runtime jumps it to the earliest pending deadline whenever nothing else can run: no task is
// ready and no I/O, real timer or blocking job is outstanding. A fake server sharing that runtime keeps it
// busy (its pending accept is outstanding I/O), so run fakes on a runtime of their own. Pool runtimes never
// advance a manual clock by themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/rt/task.hpp"

namespace base::rt {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual Instant now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Completes once now() has reached `deadline`; always suspends, even for a deadline already passed.
  virtual Task<void> wait_until(Instant deadline) = 0;
};

// The process's real clocks (steady_clock and system_clock).
std::shared_ptr<Clock> system_clock();

class ManualClock final : public Clock {
 public:
  // The wall clock starts at `wall_start`; both clocks then move together.
  explicit ManualClock(WallTime wall_start = std::chrono::system_clock::now());

  Instant now() const override;
  WallTime wall_now() const override;
  Task<void> wait_until(Instant deadline) override;

  // Moves both clocks forward by `by` and wakes every wait that is then due, earliest first. The woken tasks
  // run afterwards, so a wait they start counts from the new time.
  void advance(Duration by);
  // Jumps to the earliest pending deadline and wakes the waits due then; false when none is pending.
  bool advance_to_next();

  std::optional<Instant> next_deadline() const;
  std::size_t pending_timers() const;
  // How far the clock has moved since it was made.
  Duration elapsed() const;

  void set_auto_advance(bool on);
  bool auto_advance() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The clock of the runtime that owns `executor` (the system clock for an io_context outside any Runtime).
std::shared_ptr<Clock> clock_of(const Executor& executor);
// The clock of the runtime the calling coroutine runs on.
Task<std::shared_ptr<Clock>> current_clock();

// Waits on the clock of the calling coroutine's runtime. Abandoned at once when the coroutine is cancelled.
Task<void> sleep(Duration duration);
Task<void> sleep_until(Instant deadline);

// `from + by`, held at the largest Instant instead of overflowing.
Instant saturating_add(Instant from, Duration by);

}  // namespace base::rt
