// Two names exchanged over and over on a thread of its own, for tests of what an operation does when a folder
// or a file is swapped for a link between the check that allowed it and its use.
//
//   test_support::SwapLoop swapping(root / "granted/sub", root / "granted/link-outside");
//   for (int i = 0; i < 1000; ++i) ... the operation under test ...
//   // dropped: the loop stops and the two names are back where they began
//
// Header-only, like the other fixtures that need nothing but the system.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace test_support {

class SwapLoop {
 public:
  SwapLoop(std::filesystem::path a, std::filesystem::path b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) {
          swaps_.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  SwapLoop(const SwapLoop&) = delete;
  SwapLoop& operator=(const SwapLoop&) = delete;
  ~SwapLoop() {
    stop_ = true;
    thread_.join();
    if (swaps_ % 2 == 1) ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
  }

  std::size_t swaps() const { return swaps_.load(); }

 private:
  std::filesystem::path a_;
  std::filesystem::path b_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> swaps_{0};
  std::thread thread_;
};

}  // namespace test_support
