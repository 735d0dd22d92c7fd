// The desktop as computer use sees it: top-level windows, the foreground window, screen pixels, synthetic input
// and whether the screen takes the user's input at all. Each primitive is one small question or request to the
// windowing system; the rules built on top of them (identity checks, the activation ladder, scaling, the input
// batches) live in edge-core/computer, written once for every implementation.
//
// Implementations: X11 (x11_desktop.hpp) and an in-process fake for tests (fake_desktop.hpp). Every primitive
// may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace platform::computer {

// A top-level window of the windowing system (an X11 window id).
using WindowHandle = std::uint64_t;

// A rectangle in screen pixels; right and bottom are exclusive.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  std::int64_t width() const { return std::int64_t{right} - left; }
  std::int64_t height() const { return std::int64_t{bottom} - top; }
  bool operator==(const Rect&) const = default;
};

// A failed call into the windowing system: the call's name, the system's own text and its code.
struct Error {
  std::string function;
  std::string message;
  std::int64_t code = 0;

  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

// Pixels read from the screen: 4 bytes each in the order blue, green, red, unused; rows top to bottom, packed.
// `area` is the part of the requested rectangle that lies on the screen (possibly empty); the bytes cover
// exactly that area. Whatever of the request lies off the screen has no pixels.
struct ScreenPixels {
  Rect area;
  std::vector<std::uint8_t> bgrx;
};

// The property that a window sets on itself to keep its content out of captures, with the values of a display
// affinity: 0 none, 1 shown only on a monitor, 0x11 excluded from capture.
inline constexpr const char* kCaptureExclusionProperty = "_VELMOR_EXCLUDE_FROM_CAPTURE";

// Synthetic input, in the one form the computer backend builds its event batches.
namespace input {
// Mouse flags.
inline constexpr std::uint32_t kMove = 0x0001;
inline constexpr std::uint32_t kLeftDown = 0x0002;
inline constexpr std::uint32_t kLeftUp = 0x0004;
inline constexpr std::uint32_t kRightDown = 0x0008;
inline constexpr std::uint32_t kRightUp = 0x0010;
inline constexpr std::uint32_t kMiddleDown = 0x0020;
inline constexpr std::uint32_t kMiddleUp = 0x0040;
inline constexpr std::uint32_t kWheel = 0x0800;
inline constexpr std::uint32_t kHorizontalWheel = 0x1000;
inline constexpr std::uint32_t kVirtualDesk = 0x4000;
inline constexpr std::uint32_t kAbsolute = 0x8000;
// An absolute move over the whole virtual screen.
inline constexpr std::uint32_t kAbsoluteMove = kMove | kVirtualDesk | kAbsolute;
// One wheel notch.
inline constexpr std::int32_t kWheelDelta = 120;
// Keyboard flags.
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kUnicode = 0x0004;
}  // namespace input

// A pointer event. An absolute move carries the point normalised to 0..65535 over the virtual screen; a wheel
// event carries notches times 120 in `mouse_data`, positive up or to the right.
struct MouseEvent {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t mouse_data = 0;
  std::uint32_t flags = 0;

  bool operator==(const MouseEvent&) const = default;
};

// A keyboard event: a key by its virtual-key code and scan code, or (flag kUnicode) one UTF-16 unit of a
// character in `scan_code` with a virtual key of 0. A character above U+FFFF arrives as its two surrogates, each
// pressed and released, in consecutive batches.
struct KeyEvent {
  std::uint16_t virtual_key = 0;
  std::uint16_t scan_code = 0;
  std::uint32_t flags = 0;

  bool operator==(const KeyEvent&) const = default;
};

using InputEvent = std::variant<MouseEvent, KeyEvent>;

// What one backend call changes about the calling thread and must put back when it ends.
struct CallScope {
  std::int64_t previous = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Whether the desktop takes the user's input now: false while the screen is locked.
  virtual Result<bool> receives_input() = 0;

  // Prepares the calling thread for one computer-use call, and undoes that afterwards. `leave_call` is false
  // when the thread could not be put back.
  virtual Result<CallScope> enter_call() = 0;
  virtual bool leave_call(const CallScope& scope) = 0;

  // The top-level windows, topmost first.
  virtual Result<std::vector<WindowHandle>> top_level_windows() = 0;
  virtual bool window_exists(WindowHandle window) = 0;
  // Whether the window is shown (mapped and viewable).
  virtual bool window_visible(WindowHandle window) = 0;
  // The window's title as UTF-8; empty when it has none.
  virtual Result<std::string> window_title(WindowHandle window) = 0;
  // The process that created the window, as the windowing system knows it.
  virtual Result<std::uint32_t> window_process_id(WindowHandle window) = 0;
  // The full path of the process's executable.
  virtual Result<std::filesystem::path> process_executable(std::uint32_t process_id) = 0;
  // The window's rectangle on the screen, its frame included.
  virtual Result<Rect> window_rect(WindowHandle window) = 0;
  // The window's display affinity (see kCaptureExclusionProperty); 0 when it sets none.
  virtual Result<std::uint32_t> display_affinity(WindowHandle window) = 0;
  // The screen's pixels inside `area`, as shown now (what covers the window included).
  virtual Result<ScreenPixels> grab(WindowHandle window, const Rect& area) = 0;

  // Brings a minimised window back to its normal state; does nothing to a window that is not minimised.
  virtual void restore_window(WindowHandle window) = 0;
  // The window that has the keyboard focus, if any.
  virtual std::optional<WindowHandle> foreground_window() = 0;
  // Asks the window manager, as an application would, to make the window the foreground window; true when
  // the request went out.
  virtual bool request_foreground(WindowHandle window) = 0;
  // Raises the window and hands it the keyboard focus directly; true when that was carried out.
  virtual bool force_foreground(WindowHandle window) = 0;
  // Asks the window manager, as a task switcher would, to switch to the window.
  virtual void switch_to_window(WindowHandle window) = 0;

  // The rectangle of the whole virtual screen (all monitors).
  virtual Result<Rect> virtual_screen() = 0;
  // Injects the events in order, as one batch.
  virtual Result<void> send_input(std::span<const InputEvent> events) = 0;
  // Blocks the calling thread; the fake records the pause instead.
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

}  // namespace platform::computer
