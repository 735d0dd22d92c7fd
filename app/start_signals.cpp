#include "app/start_signals.hpp"

#include <pthread.h>
#include <signal.h>

namespace app {
namespace {

sigset_t g_start_mask;

void block_stop_signals(int, char**, char**) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  pthread_sigmask(SIG_BLOCK, &stops, &g_start_mask);
}

// The loader runs the program's pre-initialisers before the constructors of every shared library it loaded.
// This object is part of the program because main() calls restore_start_signal_mask().
[[gnu::used, gnu::section(".preinit_array")]] void (*const g_block_stop_signals)(int, char**, char**) =
    block_stop_signals;

}  // namespace

void restore_start_signal_mask() { pthread_sigmask(SIG_SETMASK, &g_start_mask, nullptr); }

}  // namespace app
