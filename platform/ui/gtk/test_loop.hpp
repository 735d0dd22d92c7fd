// For the GTK backend's tests: turns the default main loop on the test's thread until a condition holds.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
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

}  // namespace platform::ui::gtk::testing
