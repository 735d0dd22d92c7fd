// Cancellation tokens: a shared flag that tasks watch to stop on their own terms (as opposed to abort, which
// stops a task from outside at its current wait).
//
//   rt::CancellationToken service;              // one per running service
//   auto run = service.child();                 // one per agent run: cancelled with the service, not vice versa
//   auto r = co_await rt::with_cancellation(run, call_model(request));   // select.hpp
//
// Copies share one state. Cancelling is idempotent, safe from any thread, and reaches every child (and their
// children) created before or after.
#pragma once

#include <memory>

#include "base/rt/task.hpp"

namespace base::rt {

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  // Lock-free; usable from any thread.
  bool is_cancelled() const;
  // Completes when the token is cancelled (at once, after a yield, if it already is).
  Task<void> cancelled() const;
  // A token that is cancelled with this one; cancelling the child leaves this one alone.
  CancellationToken child() const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace base::rt
