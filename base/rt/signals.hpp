// Waiting for the process to be asked to stop (Ctrl-C or the service manager).
//
//   auto r = co_await rt::race(rt::shutdown_signal(), run_services(token));
//
// From the moment the wait begins until it completes or is abandoned, SIGINT and SIGTERM are taken by it
// instead of ending the process; afterwards they keep the action they had before. The signals are watched on a thread
// of their own, so a pending wait does not keep a current-thread runtime busy (virtual time still advances).
#pragma once

#include "base/rt/task.hpp"

namespace base::rt {

// Completes with the number of the first SIGINT or SIGTERM that arrives.
Task<int> shutdown_signal();

}  // namespace base::rt
