// The desktop's small shared records: finished runs, open computer-use sessions and the tray's update entry.
// Each sits behind a mutex of its own that is held only to copy a value in or out, so the operations may be
// called from any task or thread, the window thread included.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/text/uuid.hpp"
#include "desktop/records/runs.hpp"

namespace desktop::state {

// A value behind a standard mutex; every access copies in or out (or runs a short function) under it.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // `f` gets the value by reference and must not wait or call out.
  template <class F>
  auto with(F f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  template <class F>
  auto with(F f) const {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// Run id -> the run's result; a later result for the same run replaces the earlier one. Never pruned: results
// stay until the application exits.
using RunResults = Guarded<std::map<base::text::Uuid, records::TaskRunResult>>;
// Run id -> the run's session; only active sessions are kept.
using ComputerSessions = Guarded<std::map<base::text::Uuid, records::ComputerSessionView>>;

void record_task_result(RunResults& results, records::TaskRunResult result);
std::optional<records::TaskRunResult> run_status(const RunResults& results, const base::text::Uuid& run_id);

// Active: stores the view under its run id; inactive: removes that run's entry, if any.
void set_computer_session(ComputerSessions& sessions, records::ComputerSessionView view);
// None without an open session; else the first session in run-id order, listing the applications of every
// open session, sorted and without repeats.
std::optional<records::ComputerSessionView> computer_session(const ComputerSessions& sessions);

}  // namespace desktop::state
