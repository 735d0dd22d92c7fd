// What the computer tools of one registry share: the window they last activated or captured, and the stop
// flag of computer use, which the kill switch sets and the desktop clears on resume.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace edge::tools {

// The window the computer tools act on, with the pixel size of its last capture.
struct ComputerTarget {
  std::string window_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ComputerTarget&, const ComputerTarget&) = default;
};

class ComputerControl {
 public:
  // Both return the flag's previous value. Lock-free, so the desktop never waits for a running tool.
  bool stop() { return stopped_.exchange(true, std::memory_order_seq_cst); }
  bool resume() { return stopped_.exchange(false, std::memory_order_seq_cst); }
  bool is_stopped() const { return stopped_.load(std::memory_order_seq_cst); }

  std::optional<ComputerTarget> current_target() const {
    std::lock_guard lock(mutex_);
    return target_;
  }
  void set_current_target(std::optional<ComputerTarget> target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
  }

 private:
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  std::optional<ComputerTarget> target_;
};

}  // namespace edge::tools
