// Waiting for the process to be asked to stop (Ctrl-C or the service manager).
//
//   auto r = co_await rt::race(rt::shutdown_signal(), run_services(token));
//
// From the moment the wait begins until it completes or is abandoned, SIGINT and SIGTERM are taken by it
// instead of ending the process; afterwards they keep the action they had before. The signals are watched on a thread
// of their own, so a pending wait does not keep a current-thread runtime busy (virtual time still advances).
//
// A process that stops in order on the first signal holds them for its whole life instead: a second Ctrl-C
// or SIGTERM while it stops must not end it by the default action, losing what the stop would have written.
// The desktop holds SIGHUP as well: its session ending is one more way of asking it to quit.
//
// The handlers are the process's, whichever thread the kernel picks; the watcher's own thread unblocks the
// three signals, so a process that blocks them everywhere else (the desktop, from before any library's
// constructor runs) has them delivered there and nowhere else.
#pragma once

#include "base/rt/task.hpp"

namespace base::rt {

// Completes with the number of the first SIGINT or SIGTERM (or held SIGHUP) that arrives.
Task<int> shutdown_signal();

enum class StopSignals {
  interrupt_and_terminate,  // SIGINT and SIGTERM; SIGHUP keeps its action
  with_hangup,              // SIGHUP too
};

// From now until the process ends, SIGINT and SIGTERM (and SIGHUP with `with_hangup`) only ever reach
// shutdown_signal(): one that arrives while nobody waits is kept and completes the next wait at once.
void hold_shutdown_signals(StopSignals signals = StopSignals::interrupt_and_terminate);

}  // namespace base::rt
