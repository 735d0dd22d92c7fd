// The one interface through which the computer tools observe and drive the windows of granted applications.
//
// Every operation is synchronous, runs on the calling thread and returns its result or an error text: a plain,
// complete message that the tools hand on to the model and into the audit log. Nothing is thrown across it.
// Coordinates are screen coordinates in physical pixels; callers that start from a point in a capture image
// convert it first with computer::image_to_screen (capture.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edge-core/computer/window_records.hpp"

namespace edge::computer {

template <typename T>
using Result = std::expected<T, std::string>;

struct DesktopStatus {
  bool available = false;
  std::optional<std::string> reason;  // present when not available

  bool operator==(const DesktopStatus&) const = default;
};

enum class MouseButton { left, right, middle };
enum class ScrollDirection { up, down, left, right };

// A PNG picture of a window or of part of one, and the screen area it shows. The image runs from (0, 0) to
// (width - 1, height - 1); the area is window_width by window_height physical pixels from (window_left,
// window_top). The two differ by the scale of the capture.
struct WindowCapture {
  std::string media_type = "image/png";
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t window_left = 0;
  std::int32_t window_top = 0;
  std::int32_t window_width = 0;
  std::int32_t window_height = 0;
};

// One control of a window's accessibility tree, and a bounded snapshot of that tree.
using UiaNode = AccessibilityNode;
using UiaTree = AccessibilityTree;

class ComputerBackend {
 public:
  virtual ~ComputerBackend() = default;

  // The visible, titled top-level windows, topmost first.
  virtual Result<std::vector<WindowIdentity>> list_windows() = 0;
  // The identity of the window that the id names, read now.
  virtual Result<WindowIdentity> resolve_window(std::string_view window_id) = 0;
  // Brings the window to the foreground; the identity read afterwards.
  virtual Result<WindowIdentity> activate_window(const WindowIdentity& window) = 0;
  virtual Result<WindowCapture> capture_window(const WindowIdentity& window) = 0;
  virtual Result<UiaTree> uia_control_tree(const WindowIdentity& window) = 0;
  virtual Result<UiaNode> uia_resolve_node(const WindowIdentity& window, std::string_view node_path) = 0;
  virtual Result<void> uia_invoke(const WindowIdentity& window, const UiaNode& control) = 0;
  virtual Result<void> uia_click_control(const WindowIdentity& window, const UiaNode& control) = 0;
  virtual Result<void> uia_type_into_control(const WindowIdentity& window, const UiaNode& control,
                                             std::string_view text) = 0;
  // Whether the desktop takes input now. Unlike every other operation it does not fail when it does not.
  virtual Result<DesktopStatus> desktop_status() = 0;
  virtual Result<void> click_at(const WindowIdentity& window, std::int32_t x, std::int32_t y, MouseButton button,
                                std::uint32_t click_count) = 0;
  virtual Result<void> move_pointer(const WindowIdentity& window, std::int32_t x, std::int32_t y) = 0;
  virtual Result<void> drag(const WindowIdentity& window, std::int32_t start_x, std::int32_t start_y,
                            std::int32_t end_x, std::int32_t end_y) = 0;
  virtual Result<void> scroll(const WindowIdentity& window, std::int32_t x, std::int32_t y,
                              ScrollDirection direction, std::uint32_t amount) = 0;
  // Types UTF-8 text as characters, one UTF-16 unit at a time.
  virtual Result<void> type_text(const WindowIdentity& window, std::string_view text) = 0;
  // Presses a combination such as "ctrl+shift+t".
  virtual Result<void> press_keys(const WindowIdentity& window, std::string_view combination) = 0;

  // Whether it sees only X11 clients' windows in a session that also has others: in a Wayland session the X11
  // desktop reaches XWayland's windows and never a native Wayland one. Not an operation of its own: what the
  // window tools tell the model.
  virtual bool x11_windows_only() const { return false; }
};

}  // namespace edge::computer
