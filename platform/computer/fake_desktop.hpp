// An in-process desktop for tests: a table of windows, the foreground window, a lock flag, the virtual screen,
// and a record of every input batch, pause and activation step. Failures of single primitives can be scripted,
// and hooks let a test change the desktop at the moment something happens (a click that closes its window, the
// focus moving away in the middle of typing, a title changing during a capture).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/computer/desktop.hpp"

namespace platform::computer {

struct FakeWindow {
  WindowHandle handle = 0;
  std::string title;
  std::uint32_t process_id = 0;
  std::filesystem::path executable;
  Rect rect;
  bool visible = true;
  bool minimized = false;
  std::uint32_t display_affinity = 0;
  // Where a minimised window reappears when it is restored; its rect when not set.
  std::optional<Rect> restored_rect;
  // Pixels of the whole rect (blue, green, red, unused); when their size does not match the rect, the window is
  // filled with `colour` (0xRRGGBB) instead.
  std::vector<std::uint8_t> bgrx;
  std::uint32_t colour = 0;
  // Which activation requests the window manager honours.
  bool accepts_request = true;
  bool accepts_force = true;
  bool accepts_switch = true;
};

class FakeDesktop final : public Desktop {
 public:
  FakeDesktop();

  // The table, topmost window first.
  void add_window(FakeWindow window);
  void remove_window(WindowHandle handle);
  void update_window(WindowHandle handle, const std::function<void(FakeWindow&)>& change);
  std::optional<FakeWindow> window(WindowHandle handle) const;
  // A process whose windows were closed or that has none.
  void set_process(std::uint32_t process_id, std::filesystem::path executable);
  void remove_process(std::uint32_t process_id);

  void set_foreground(std::optional<WindowHandle> handle);
  void set_locked(bool locked);
  void set_virtual_screen(Rect rect);

  // The named primitive ("receives_input", "enter_call", "top_level_windows", "window_title",
  // "window_process_id", "process_executable", "window_rect", "display_affinity", "grab", "virtual_screen",
  // "send_input") fails with `error` until cleared. "leave_call" makes leave_call report failure.
  void fail(std::string_view primitive, Error error);
  void clear_failure(std::string_view primitive);

  // Runs after a batch was injected, after a pause, after a grab.
  void on_input(std::function<void(FakeDesktop&, const std::vector<InputEvent>&)> hook);
  void on_pause(std::function<void(FakeDesktop&)> hook);
  void on_grab(std::function<void(FakeDesktop&, WindowHandle)> hook);
  // Runs each time the foreground window is asked for, before the answer is read.
  void on_foreground_read(std::function<void(FakeDesktop&)> hook);
  // The foreground window, without running that hook.
  std::optional<WindowHandle> current_foreground() const;

  // What happened so far.
  std::vector<std::vector<InputEvent>> batches() const;
  std::vector<std::chrono::milliseconds> pauses() const;
  // The activation steps in order: "restore <h>", "request <h>", "force <h>", "switch <h>" (handles in hex).
  std::vector<std::string> activation_log() const;
  // The calling-thread context that enter_call sets and leave_call puts back; 0 outside of calls.
  std::int64_t thread_context() const;
  // How many calls entered and not yet left.
  int open_calls() const;

  Result<bool> receives_input() override;
  Result<CallScope> enter_call() override;
  bool leave_call(const CallScope& scope) override;
  Result<std::vector<WindowHandle>> top_level_windows() override;
  bool window_exists(WindowHandle window) override;
  bool window_visible(WindowHandle window) override;
  Result<std::string> window_title(WindowHandle window) override;
  Result<std::uint32_t> window_process_id(WindowHandle window) override;
  Result<std::filesystem::path> process_executable(std::uint32_t process_id) override;
  Result<Rect> window_rect(WindowHandle window) override;
  Result<std::uint32_t> display_affinity(WindowHandle window) override;
  Result<ScreenPixels> grab(WindowHandle window, const Rect& area) override;
  void restore_window(WindowHandle window) override;
  std::optional<WindowHandle> foreground_window() override;
  bool request_foreground(WindowHandle window) override;
  bool force_foreground(WindowHandle window) override;
  void switch_to_window(WindowHandle window) override;
  Result<Rect> virtual_screen() override;
  Result<void> send_input(std::span<const InputEvent> events) override;
  void pause(std::chrono::milliseconds duration) override;

  // The context value enter_call sets.
  static constexpr std::int64_t kCallContext = -4;

 private:
  std::optional<Error> failure(std::string_view primitive) const;
  FakeWindow* find(WindowHandle handle);
  const FakeWindow* find(WindowHandle handle) const;

  mutable std::recursive_mutex mu_;
  std::vector<FakeWindow> windows_;
  std::map<std::uint32_t, std::filesystem::path> processes_;
  std::optional<WindowHandle> foreground_;
  bool locked_ = false;
  Rect virtual_screen_{0, 0, 1920, 1080};
  std::map<std::string, Error, std::less<>> failures_;
  std::function<void(FakeDesktop&, const std::vector<InputEvent>&)> on_input_;
  std::function<void(FakeDesktop&)> on_pause_;
  std::function<void(FakeDesktop&, WindowHandle)> on_grab_;
  std::function<void(FakeDesktop&)> on_foreground_read_;
  std::vector<std::vector<InputEvent>> batches_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<std::string> activation_log_;
  std::int64_t context_ = 0;
  int open_calls_ = 0;
};

}  // namespace platform::computer
