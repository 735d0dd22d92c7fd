// The stop signals from the very start of the process.
//
// SIGINT, SIGTERM and SIGHUP are blocked before the first constructor of any shared library runs: a library
// may start a thread there (the web engine's JavaScript heap does), and a thread inherits the mask of the
// thread that makes it. The desktop keeps them blocked everywhere but in the one thread that turns them into
// its exit request, so that none can end the process by its default action on a thread nobody watches.
#pragma once

namespace app {

// Gives the calling thread back the mask the process was started with: for the node's commands and the
// self-test, which leave SIGHUP its action and watch SIGINT and SIGTERM only while they wait for them.
void restore_start_signal_mask();

}  // namespace app
