// For the GTK backend's tests: turns the default main loop on the test's thread until a condition holds.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace platform::ui::gtk::testing {

// false when `done` still does not hold after `limit`.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The standard output of a shell command line of the test, run on another thread while this one turns the main
// loop (where the program under test answers).
inline std::string output_of(const std::string& command) {
  auto out = std::async(std::launch::async, [command] {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
      ::pclose(pipe);
    }
    return text;
  });
  spin_until([&] { return out.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
             std::chrono::seconds(20));
  return out.get();
}

}  // namespace platform::ui::gtk::testing
