#include "desktop/shell/shell.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace desktop::shell {
namespace {

// In a child process: the signals are the process's.
[[noreturn]] void signal_twice(int signal) {
  static std::atomic<int> requests{0};
  handle_exit_signals([] { ++requests; });
  ::kill(::getpid(), signal);
  for (int i = 0; i < 2000 && requests == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (requests != 1) ::_exit(1);
  // The first one only asked for the exit; the second ends the process from the signal thread.
  ::kill(::getpid(), signal);
  std::this_thread::sleep_for(std::chrono::seconds(20));
  ::_exit(2);
}

TEST(ExitSignalsDeathTest, TheFirstAsksForTheExitAndTheSecondEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    EXPECT_EXIT(signal_twice(signal), testing::ExitedWithCode(128 + signal), "") << signal;
}

}  // namespace
}  // namespace desktop::shell
