// What the computer tools of one registry share: the window they last activated or captured, the last capture
// itself (kept in memory only), and the stop flag of computer use, which the kill switch sets and the desktop
// clears on resume. The state lives as long as its registry, so all of it carries over from one run to the next.
//
// The run loop and the desktop know it as the registry's computer control: its stop flag and its current target
// (the active window with the pixel size of its capture). The tools work with the active window and the
// remembered capture themselves. Both views read the same fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "edge-core/computer/capture.hpp"

namespace edge::tools {

// The window the computer tools act on, with the pixel size of its last capture (0 x 0 when the window was
// activated but not captured since).
struct ComputerTarget {
  std::string window_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ComputerTarget&, const ComputerTarget&) = default;
};

class ComputerToolState {
 public:
  // Both return the flag's previous value. Lock-free, so the desktop never waits for a running tool.
  bool stop() { return stopped_.exchange(true, std::memory_order_seq_cst); }
  bool resume() { return stopped_.exchange(false, std::memory_order_seq_cst); }
  bool is_stopped() const { return stopped_.load(std::memory_order_seq_cst); }

  std::optional<std::string> active_window() const {
    std::lock_guard lock(mutex_);
    return active_window_;
  }
  // Leaves the last capture as it is.
  void set_active_window(std::string window_id) {
    std::lock_guard lock(mutex_);
    active_window_ = std::move(window_id);
  }

  std::optional<computer::RememberedCapture> last_capture() const {
    std::lock_guard lock(mutex_);
    return last_capture_;
  }
  // The capture becomes the last capture and its window the active window, in one step.
  void remember_capture(computer::RememberedCapture capture) {
    std::lock_guard lock(mutex_);
    active_window_ = capture.window_id;
    last_capture_ = std::move(capture);
  }

  std::optional<ComputerTarget> current_target() const {
    std::lock_guard lock(mutex_);
    if (!active_window_) return std::nullopt;
    ComputerTarget target{*active_window_};
    if (last_capture_ && last_capture_->window_id == *active_window_) {
      target.width = last_capture_->width;
      target.height = last_capture_->height;
    }
    return target;
  }

 private:
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  std::optional<std::string> active_window_;
  std::optional<computer::RememberedCapture> last_capture_;
};

// The name the run loop and the desktop use for the same object.
using ComputerControl = ComputerToolState;

}  // namespace edge::tools
