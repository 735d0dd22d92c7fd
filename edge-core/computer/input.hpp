// Pointer and keyboard input into a granted window. Every operation first tests the desktop, revalidates the
// window, activates it and checks each point against the window's current rectangle; events go out in whole
// batches, each batch preceded by another desktop test.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "edge-core/computer/backend.hpp"
#include "platform/computer/desktop.hpp"

namespace edge::computer::windows {

using platform::computer::InputEvent;

// Virtual-key codes of the keys that have names.
namespace vk {
inline constexpr std::uint16_t kBackspace = 8, kTab = 9, kEnter = 13, kShift = 16, kControl = 17, kAlt = 18,
                               kEscape = 27, kSpace = 32, kPageUp = 33, kPageDown = 34, kEnd = 35, kHome = 36,
                               kLeft = 37, kUp = 38, kRight = 39, kDown = 40, kDelete = 46, kLeftSuper = 91,
                               kF1 = 112, kF12 = 123;
}  // namespace vk

// The keyboard scan code of a virtual key (0 for codes without a key).
std::uint16_t scan_code(std::uint16_t virtual_key);

// Sends one batch: tests the desktop first; an empty batch sends nothing.
Result<void> send_inputs(platform::computer::Desktop& desktop, std::span<const InputEvent> events);

struct NormalizedPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const NormalizedPoint&) const = default;
};
// A screen point as an absolute position over the virtual screen, each coordinate in 0..65535.
Result<NormalizedPoint> normalize_point(platform::computer::Desktop& desktop, std::int32_t x, std::int32_t y);
NormalizedPoint normalize_in(const platform::computer::Rect& screen, std::int32_t x, std::int32_t y);

// Success when left <= x < right and top <= y < bottom of the window's rectangle.
Result<void> check_point_in_window(platform::computer::Desktop& desktop, platform::computer::WindowHandle window,
                                   std::int32_t x, std::int32_t y);

// The virtual-key codes of a combination such as "Ctrl + Shift + T", in order.
Result<std::vector<std::uint16_t>> parse_key_combo(std::string_view combination);

// The event batches, as the operations send them.
InputEvent absolute_move(NormalizedPoint point);
std::vector<InputEvent> click_events(NormalizedPoint point, MouseButton button, std::uint32_t click_count);
std::vector<InputEvent> drag_events(NormalizedPoint start, NormalizedPoint end);
std::vector<InputEvent> scroll_events(NormalizedPoint point, ScrollDirection direction, std::uint32_t amount);
std::vector<InputEvent> key_combo_events(std::span<const std::uint16_t> virtual_keys);
// A press and a release of one UTF-16 unit.
std::vector<InputEvent> unit_events(char16_t unit);

Result<void> click_at(platform::computer::Desktop& desktop, const WindowIdentity& window, std::int32_t x,
                      std::int32_t y, MouseButton button, std::uint32_t click_count);
Result<void> move_pointer(platform::computer::Desktop& desktop, const WindowIdentity& window, std::int32_t x,
                          std::int32_t y);
Result<void> drag(platform::computer::Desktop& desktop, const WindowIdentity& window, std::int32_t start_x,
                  std::int32_t start_y, std::int32_t end_x, std::int32_t end_y);
Result<void> scroll(platform::computer::Desktop& desktop, const WindowIdentity& window, std::int32_t x,
                    std::int32_t y, ScrollDirection direction, std::uint32_t amount);
Result<void> type_text(platform::computer::Desktop& desktop, const WindowIdentity& window, std::string_view text);
Result<void> press_keys(platform::computer::Desktop& desktop, const WindowIdentity& window,
                        std::string_view combination);

}  // namespace edge::computer::windows
