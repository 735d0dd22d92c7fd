// The heads-up window of computer use: a small window in the bottom-right corner of the monitor the user
// works on, shown while a computer-use session is active, never taking the focus. Created once, hidden, right
// after `main`; a task then shows, places and hides it every 250 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/task.hpp"
#include "platform/ui/app.hpp"

namespace desktop::shell::computer_hud {

inline constexpr std::string_view kLogTarget = "velmor_desktop_lib::computer_hud";
inline constexpr std::string_view kLabel = "computer-hud";
inline constexpr std::string_view kTitle = "Velmor Desktop — computer use";
inline constexpr platform::ui::Size kSize{420, 270};
inline constexpr std::uint32_t kMargin = 16;
inline constexpr auto kTick = std::chrono::milliseconds(250);

namespace text {
inline constexpr std::string_view kInvalidUrl = "invalid computer HUD URL";
inline constexpr std::string_view kCreating = "creating computer HUD";
inline constexpr std::string_view kCreated = "created computer HUD";
inline constexpr std::string_view kCreateFailed = "computer HUD could not be created";
inline constexpr std::string_view kPauseFailed = "could not persist pause after HUD failure";
inline constexpr std::string_view kPositionFailed = "could not position computer HUD";
inline constexpr std::string_view kSizeFailed = "could not size computer HUD";
inline constexpr std::string_view kVisibilityFailed = "could not change computer HUD visibility";
}  // namespace text

// Physical pixels.
struct Geometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

// Where the window goes on `monitor`: its bottom-right corner, 16 × scale from both edges, at most 420 × 270
// times the scale and at least one pixel each way.
Geometry place_on(const platform::ui::Monitor& monitor);

// The monitor the user works on: the one under the centre of the focused window, else under the pointer, else
// the primary one; none when there is none of these.
std::optional<platform::ui::Monitor> monitor_in_use(const platform::ui::Screen& screen);

// The window's options (hidden, undecorated, on top, out of the taskbar, never focused) for `url`.
platform::ui::WindowOptions window_options(std::string url, std::string local_origin,
                                           std::optional<std::vector<std::string>> browser_args);

// What the watching task keeps between ticks.
class Watcher {
 public:
  explicit Watcher(std::shared_ptr<platform::ui::Window> window) : window_(std::move(window)) {}
  // One tick: placed and shown while `active`, hidden otherwise; a window operation is sent only for a change.
  void tick(const platform::ui::Screen& screen, bool active);

 private:
  std::shared_ptr<platform::ui::Window> window_;
  bool shown_ = false;
  bool placed_ = false;
  Geometry last_;
};

// Called once by the local server's start-up right after `main`: nothing when the server did not start
// (`local_origin` empty), else the window's task on the runtime of the application's window services.
void open(std::shared_ptr<platform::ui::Application> app, std::string_view local_origin, std::string_view boot_token,
          std::optional<std::vector<std::string>> browser_args);

// Creates the window, then watches the computer-use session until shutdown. A window that cannot be built
// pauses the runtime.
base::rt::Task<void> create_window(std::shared_ptr<platform::ui::Application> app, std::string url,
                                   std::string local_origin, std::optional<std::vector<std::string>> browser_args);

}  // namespace desktop::shell::computer_hud
