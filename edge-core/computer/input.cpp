/*
 * Turns clicks, pointer moves, drags, scrolling, typing and key presses into event lists and sends
 * them while a verified window is in front. An operation tests the desktop and the window's
 * identity, checks its points against the window's rectangle, activates the window, converts the
 * points to the range 0 to 65535, and then builds and sends the events. The events name no window,
 * so the identity, position and focus checks are what tie them to the target. The event builders
 * never touch the desktop, so their lists can be examined without sending anything.
 */
#include "edge-core/computer/input.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whitespace.hpp"
#include "edge-core/computer/texts.hpp"
#include "edge-core/computer/windows.hpp"

namespace edge::computer::windows {

namespace in = platform::computer::input;
using platform::computer::KeyEvent;
using platform::computer::MouseEvent;
using platform::computer::Rect;

namespace {

// Typing waits once after activation and then after each UTF-16 unit: a text of 100 units spends
// 40 + 100 * 6 = 640 ms in pauses.
constexpr std::chrono::milliseconds kBeforeTyping{40};
constexpr std::chrono::milliseconds kAfterUnit{6};
// Larger requests are cut down to these limits, not refused, and a request for 0 counts as 1.
constexpr std::uint32_t kMaxClicks = 3;
constexpr std::uint32_t kMaxNotches = 20;

struct KeyName {
  std::string_view name;
  std::uint16_t code;
};

// Names are in lower case because named_key compares exactly and parse_key_combo lowers each piece
// first. The size must match the list: too small does not compile, and too large adds entries with
// empty names.
constexpr std::array<KeyName, 28> kKeyNames{{
    {"ctrl", vk::kControl},     {"control", vk::kControl},   {"shift", vk::kShift},     {"alt", vk::kAlt},
    {"option", vk::kAlt},       {"enter", vk::kEnter},       {"return", vk::kEnter},    {"tab", vk::kTab},
    {"esc", vk::kEscape},       {"escape", vk::kEscape},     {"space", vk::kSpace},     {"backspace", vk::kBackspace},
    {"delete", vk::kDelete},    {"del", vk::kDelete},        {"home", vk::kHome},       {"end", vk::kEnd},
    {"pageup", vk::kPageUp},    {"page_up", vk::kPageUp},    {"pagedown", vk::kPageDown},
    {"page_down", vk::kPageDown}, {"up", vk::kUp},           {"down", vk::kDown},       {"left", vk::kLeft},
    {"right", vk::kRight},      {"win", vk::kLeftSuper},     {"lwin", vk::kLeftSuper},  {"super", vk::kLeftSuper},
    {"meta", vk::kLeftSuper},
}};

// An empty result is not an error yet: parse_key_combo goes on to try letters, digits and function
// keys.
std::optional<std::uint16_t> named_key(std::string_view name) {
  for (const auto& k : kKeyNames) {
    if (k.name == name) return k.code;
  }
  return std::nullopt;
}

Result<void> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The common opening of every input operation: the desktop test, then the revalidation.
Result<WindowHandle> open_input(Desktop& desktop, const WindowIdentity& window, std::string_view action) {
  if (auto ok = require_input_desktop(desktop); !ok) return std::unexpected(std::move(ok.error()));
  // The position and focus checks that follow use this handle, so they refer to the window that
  // was just verified.
  return verify_identity(desktop, window, action);
}

// Drops the identity that activate_window returns; the callers need only success or the error and
// keep the handle from open_input.
Result<void> activate(Desktop& desktop, const WindowIdentity& window) {
  auto activated = activate_window(desktop, window);
  if (!activated) return std::unexpected(std::move(activated.error()));
  return {};
}

}  // namespace

// Gives 0 for a key it does not know. Letters need a table because their codes follow the rows of
// the keyboard, not the alphabet: 'A' is 0x1E and 'B' is 0x30.
std::uint16_t scan_code(std::uint16_t virtual_key) {
  // Set 1 make codes of a PC keyboard, without the extended prefix.
  static constexpr std::array<std::uint8_t, 26> kLetters{0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                         0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                         0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  // F1 to F10 run from 0x3B to 0x44, but F11 and F12 continue at 0x57, so a plain sum would not
  // do.
  static constexpr std::array<std::uint8_t, 12> kFunctions{0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40,
                                                           0x41, 0x42, 0x43, 0x44, 0x57, 0x58};
  if (virtual_key >= 'A' && virtual_key <= 'Z') return kLetters[virtual_key - 'A'];
  // On the keyboard 0 comes after 9, so its code follows that of '9', which is 0x02 + 8 = 0x0A.
  // The sum on the next line would give a wrong value for it.
  if (virtual_key == '0') return 0x0B;
  if (virtual_key >= '1' && virtual_key <= '9') return static_cast<std::uint16_t>(0x02 + (virtual_key - '1'));
  if (virtual_key >= vk::kF1 && virtual_key <= vk::kF12) return kFunctions[virtual_key - vk::kF1];
  switch (virtual_key) {
    case vk::kBackspace: return 0x0E;
    case vk::kTab: return 0x0F;
    case vk::kEnter: return 0x1C;
    case vk::kShift: return 0x2A;
    case vk::kControl: return 0x1D;
    case vk::kAlt: return 0x38;
    case vk::kEscape: return 0x01;
    case vk::kSpace: return 0x39;
    case vk::kPageUp: return 0x49;
    case vk::kPageDown: return 0x51;
    case vk::kEnd: return 0x4F;
    case vk::kHome: return 0x47;
    case vk::kLeft: return 0x4B;
    case vk::kUp: return 0x48;
    case vk::kRight: return 0x4D;
    case vk::kDown: return 0x50;
    case vk::kDelete: return 0x53;
    case vk::kLeftSuper: return 0x5B;
    // The key event still carries the virtual key code, so a key without a scan code remains
    // identified.
    default: return 0;
  }
}

// Every event list in this file leaves through here, so the desktop is tested once more right
// before sending: the screen may have locked during activation or between two typed characters. An
// empty list succeeds without that test.
Result<void> send_inputs(Desktop& desktop, std::span<const InputEvent> events) {
  if (events.empty()) return {};
  if (auto ok = require_input_desktop(desktop); !ok) return ok;
  if (auto sent = desktop.send_input(events); !sent) return std::unexpected(win32_error(sent.error()));
  return {};
}

// The first pixel maps to 0 and the last to 65535, hence the division by size - 1; both sides of
// the screen must be at least 2. On a screen 1920 wide starting at 0, x = 960 gives 960 * 65535 /
// 1919 = 32784, rounded down. The origin is subtracted first because it need not be 0 and may be
// negative.
NormalizedPoint normalize_in(const Rect& screen, std::int32_t x, std::int32_t y) {
  const auto axis = [](std::int32_t v, std::int32_t origin, std::int64_t size) {
    // In 64 bits, so that a point far from the screen cannot wrap around to its other side.
    const std::int64_t n = (std::int64_t{v} - origin) * 65535 / (size - 1);
    // A point off the screen is moved to the nearest edge instead of being refused, and the value
    // then fits in 32 bits.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 0, 65535));
  };
  return NormalizedPoint{axis(x, screen.left, screen.width()), axis(y, screen.top, screen.height())};
}

Result<NormalizedPoint> normalize_point(Desktop& desktop, std::int32_t x, std::int32_t y) {
  auto screen = desktop.virtual_screen();
  if (!screen) return std::unexpected(win32_error(screen.error()));
  // Keeps the divisor in normalize_in from being 0 or negative.
  if (screen->width() < 2 || screen->height() < 2) return std::unexpected(std::string(texts::kInvalidVirtualDesktop));
  return normalize_in(*screen, x, y);
}

// Asks for the rectangle on each call, so repeating the check after the window has moved gives a
// fresh answer.
Result<void> check_point_in_window(Desktop& desktop, WindowHandle window, std::int32_t x, std::int32_t y) {
  auto rect = desktop.window_rect(window);
  if (!rect) return std::unexpected(win32_error(rect.error()));
  // The right and bottom edges are already outside: in a window from 0 to 300, x = 299 passes and
  // x = 300 does not.
  if (rect->left <= x && x < rect->right && rect->top <= y && y < rect->bottom) return {};
  return std::unexpected(fmt::format(fmt::runtime(texts::kOutsideWindow), x, y));
}

// Splits the text at the plus signs, refuses blocked combinations, then translates the pieces in
// the order written. That order matters, because key_combo_events presses the keys in it:
// "Ctrl+Shift+A" gives Control, Shift and 65.
Result<std::vector<std::uint16_t>> parse_key_combo(std::string_view combination) {
  // Comparisons use the lower-case copy, while error messages quote the caller's spelling. The
  // view points into combination and is valid only as long as that text.
  struct Piece {
    std::string_view written;
    std::string lower;
  };
  std::vector<Piece> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto plus = combination.find('+', start);
    const auto raw = combination.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    const auto trimmed = base::text::trim(raw);
    // Blank pieces are dropped, so "ctrl++a" means the same as "ctrl + a", and a lone "+" counts
    // as an empty combination. The plus key itself therefore cannot be named this way.
    if (!trimmed.empty()) pieces.push_back({trimmed, base::text::to_ascii_lower(trimmed)});
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (pieces.empty()) return std::unexpected(std::string(texts::kEmptyCombo));

  // The blocked keys are looked for among all pieces before translation. So "tab+alt" and
  // "shift+alt+tab" are refused too, and a blocked combination gets its own message even if it
  // also holds an unknown key.
  const auto has = [&](auto&& pred) { return std::any_of(pieces.begin(), pieces.end(), pred); };
  // "option" is Alt under another name, so it is refused with Tab as well.
  if (has([](const Piece& p) { return p.lower == "alt" || p.lower == "option"; }) &&
      has([](const Piece& p) { return p.lower == "tab"; })) {
    return std::unexpected(std::string(texts::kAltTabBlocked));
  }
  // One such key is enough, alone or with others.
  if (has([](const Piece& p) {
        return p.lower == "win" || p.lower == "super" || p.lower == "lwin" || p.lower == "meta";
      })) {
    return std::unexpected(std::string(texts::kSuperBlocked));
  }

  std::vector<std::uint16_t> codes;
  codes.reserve(pieces.size());
  for (const auto& piece : pieces) {
    const std::string_view p = piece.lower;
    if (auto code = named_key(p)) {
      codes.push_back(*code);
      continue;
    }
    if (p.size() == 1 && p[0] >= 'a' && p[0] <= 'z') {
      // Letter keys have the codes of the upper-case ASCII letters: "c" gives 67. "C" gives 67 as
      // well, since the piece was lowered, and adds no Shift.
      codes.push_back(static_cast<std::uint16_t>(p[0] - 'a' + 'A'));
      continue;
    }
    if (p.size() == 1 && p[0] >= '0' && p[0] <= '9') {
      codes.push_back(static_cast<std::uint16_t>(p[0]));
      continue;
    }
    if (p.size() > 1 && p[0] == 'f') {
      const auto digits = p.substr(1);
      unsigned value = 0;
      bool number = true;
      for (const char c : digits) {
        if (c < '0' || c > '9') {
          number = false;
          break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        // The limit keeps a long run of digits from overflowing value. It also decides the
        // message: "f13" is an unsupported function key, while "f300", like "fn", is reported as
        // an unknown key.
        if (value > 255) {
          number = false;
          break;
        }
      }
      if (number) {
        if (value >= 1 && value <= 12) {
          // F1 becomes 112 and F12 becomes 123. Leading zeros do no harm: "f05" gives 116.
          codes.push_back(static_cast<std::uint16_t>(111 + value));
          continue;
        }
        return std::unexpected(fmt::format(fmt::runtime(texts::kUnsupportedFunctionKey), piece.written));
      }
    }
    return std::unexpected(fmt::format(fmt::runtime(texts::kUnsupportedKeyToken), piece.written));
  }
  return codes;
}

// Button and wheel events carry no position of their own and act where the pointer is, so this
// move has to come before them in a list.
InputEvent absolute_move(NormalizedPoint point) { return MouseEvent{point.x, point.y, 0, in::kAbsoluteMove}; }

namespace {
std::pair<std::uint32_t, std::uint32_t> button_flags(MouseButton button) {
  switch (button) {
    case MouseButton::left: return {in::kLeftDown, in::kLeftUp};
    case MouseButton::right: return {in::kRightDown, in::kRightUp};
    case MouseButton::middle: return {in::kMiddleDown, in::kMiddleUp};
  }
  // Reached only by a value outside the enumeration, which is treated as the left button.
  return {in::kLeftDown, in::kLeftUp};
}
}  // namespace

// One move, then a press and a release for each click: a count of 2 gives 5 events, and a count of
// 5 is cut to 3 clicks and gives 7.
std::vector<InputEvent> click_events(NormalizedPoint point, MouseButton button, std::uint32_t click_count) {
  const std::uint32_t clicks = click_count == 0 ? 1 : std::min(click_count, kMaxClicks);
  const auto [down, up] = button_flags(button);
  std::vector<InputEvent> events{absolute_move(point)};
  for (std::uint32_t i = 0; i < clicks; ++i) {
    events.push_back(MouseEvent{0, 0, 0, down});
    events.push_back(MouseEvent{0, 0, 0, up});
  }
  return events;
}

// The order makes it a drag: the button goes down at the start, is held during the second move and
// is let go at the end. There are no points in between.
std::vector<InputEvent> drag_events(NormalizedPoint start, NormalizedPoint end) {
  return {absolute_move(start), MouseEvent{0, 0, 0, in::kLeftDown}, absolute_move(end),
          MouseEvent{0, 0, 0, in::kLeftUp}};
}

std::vector<InputEvent> scroll_events(NormalizedPoint point, ScrollDirection direction, std::uint32_t amount) {
  // Cut before the cast, so the signed value lies between 1 and 20.
  const auto notches = static_cast<std::int32_t>(amount == 0 ? 1 : std::min(amount, kMaxNotches));
  // A positive delta scrolls up on the vertical wheel and right on the horizontal one, so those
  // two directions keep the initial value.
  std::int32_t delta = in::kWheelDelta;
  std::uint32_t flag = in::kWheel;
  switch (direction) {
    case ScrollDirection::up: break;
    case ScrollDirection::down: delta = -in::kWheelDelta; break;
    case ScrollDirection::left:
      delta = -in::kWheelDelta;
      flag = in::kHorizontalWheel;
      break;
    case ScrollDirection::right: flag = in::kHorizontalWheel; break;
  }
  // All notches travel in a single wheel event: down by 3 sends -3 * kWheelDelta.
  return {absolute_move(point), MouseEvent{0, 0, notches * delta, flag}};
}

// Releases run in reverse, so modifiers stay held around the key: Control and C give Control down,
// C down, C up, Control up.
std::vector<InputEvent> key_combo_events(std::span<const std::uint16_t> virtual_keys) {
  std::vector<InputEvent> events;
  events.reserve(virtual_keys.size() * 2);
  for (const auto code : virtual_keys) events.push_back(KeyEvent{code, scan_code(code), 0});
  for (auto it = virtual_keys.rbegin(); it != virtual_keys.rend(); ++it) {
    events.push_back(KeyEvent{*it, scan_code(*it), in::kKeyUp});
  }
  return events;
}

// The character travels in the scan code field with virtual key 0, so it does not depend on the
// keyboard layout. A character outside the 16-bit range takes two calls, one for each half.
std::vector<InputEvent> unit_events(char16_t unit) {
  return {KeyEvent{0, static_cast<std::uint16_t>(unit), in::kUnicode},
          KeyEvent{0, static_cast<std::uint16_t>(unit), in::kUnicode | in::kKeyUp}};
}

Result<void> click_at(Desktop& desktop, const WindowIdentity& window, std::int32_t x, std::int32_t y,
                      MouseButton button, std::uint32_t click_count) {
  auto handle = open_input(desktop, window, "click");
  if (!handle) return std::unexpected(std::move(handle.error()));
  // Checked before activation too, so a click outside the window does not bring it to the front.
  if (auto ok = check_point_in_window(desktop, *handle, x, y); !ok) return ok;
  if (auto ok = activate(desktop, window); !ok) return ok;
  // Restoring or raising the window may have moved it away from the point.
  if (auto ok = check_point_in_window(desktop, *handle, x, y); !ok) return ok;
  auto point = normalize_point(desktop, x, y);
  if (!point) return std::unexpected(std::move(point.error()));
  if (auto ok = send_inputs(desktop, click_events(*point, button, click_count)); !ok) return ok;
  // Looks at the same handle again once the click is out. Only the executable is compared, because
  // a click may well change the title. If the window can no longer be read, the call fails
  // although the click was sent.
  auto after = window_identity(desktop, *handle);
  if (!after) return std::unexpected(std::move(after.error()));
  if (!same_path(after->executable, window.executable)) return fail(texts::kChangedDuringClick);
  return {};
}

Result<void> move_pointer(Desktop& desktop, const WindowIdentity& window, std::int32_t x, std::int32_t y) {
  auto handle = open_input(desktop, window, "mouse move");
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (auto ok = check_point_in_window(desktop, *handle, x, y); !ok) return ok;
  if (auto ok = activate(desktop, window); !ok) return ok;
  auto point = normalize_point(desktop, x, y);
  if (!point) return std::unexpected(std::move(point.error()));
  // A move without button events, wrapped in an array because send_inputs takes a span.
  const std::array<InputEvent, 1> events{absolute_move(*point)};
  return send_inputs(desktop, events);
}

Result<void> drag(Desktop& desktop, const WindowIdentity& window, std::int32_t start_x, std::int32_t start_y,
                  std::int32_t end_x, std::int32_t end_y) {
  auto handle = open_input(desktop, window, "drag");
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (auto ok = check_point_in_window(desktop, *handle, start_x, start_y); !ok) return ok;
  // Both ends are checked before the window is activated, so a bad end point stops the drag before
  // anything is pressed.
  if (auto ok = check_point_in_window(desktop, *handle, end_x, end_y); !ok) return ok;
  if (auto ok = activate(desktop, window); !ok) return ok;
  auto start = normalize_point(desktop, start_x, start_y);
  if (!start) return std::unexpected(std::move(start.error()));
  // Both points are converted before any event goes out; a failure here cannot leave the button
  // held down.
  auto end = normalize_point(desktop, end_x, end_y);
  if (!end) return std::unexpected(std::move(end.error()));
  return send_inputs(desktop, drag_events(*start, *end));
}

Result<void> scroll(Desktop& desktop, const WindowIdentity& window, std::int32_t x, std::int32_t y,
                    ScrollDirection direction, std::uint32_t amount) {
  auto handle = open_input(desktop, window, "scroll");
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (auto ok = check_point_in_window(desktop, *handle, x, y); !ok) return ok;
  if (auto ok = activate(desktop, window); !ok) return ok;
  auto point = normalize_point(desktop, x, y);
  if (!point) return std::unexpected(std::move(point.error()));
  // An amount of 0 or beyond the limit is not an error here; scroll_events brings it into range.
  return send_inputs(desktop, scroll_events(*point, direction, amount));
}

Result<void> type_text(Desktop& desktop, const WindowIdentity& window, std::string_view text) {
  auto handle = open_input(desktop, window, "typing");
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (auto ok = activate(desktop, window); !ok) return ok;
  // Asks the desktop each time it is called. Keys go to whatever window has the focus, so this
  // comparison is what keeps the text in the right one.
  const auto in_front = [&] { return desktop.foreground_window() == *handle; };
  if (!in_front()) return fail(texts::kNotForegroundTyping);
  std::u16string units;
  // Key events hold 16 bits, so code points from 0x10000 up are split into a surrogate pair. For
  // 0x1F600 the remainder is 0xF600: its upper bits, 0x3D, give 0xD83D and its lower ten, 0x200,
  // give 0xDE00.
  base::text::for_each_scalar(text, [&](char32_t cp) {
    if (cp >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  });
  desktop.pause(kBeforeTyping);
  for (const char16_t unit : units) {
    // Typing takes a while; if the focus has moved meanwhile, the keys would reach another application.
    if (!in_front()) return fail(texts::kNotForegroundTyping);
    // Units are sent one at a time, so an error or a lost focus partway leaves the text before it
    // typed.
    if (auto ok = send_inputs(desktop, unit_events(unit)); !ok) return ok;
    desktop.pause(kAfterUnit);
  }
  return {};
}

Result<void> press_keys(Desktop& desktop, const WindowIdentity& window, std::string_view combination) {
  auto handle = open_input(desktop, window, "key press");
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (auto ok = activate(desktop, window); !ok) return ok;
  // Keys have no position that could be checked, so the focus takes the place of the point check.
  if (desktop.foreground_window() != *handle) return fail(texts::kNotForegroundKeys);
  // All pieces are translated before the first key goes down, so a combination with one unknown
  // name presses nothing.
  auto codes = parse_key_combo(combination);
  if (!codes) return std::unexpected(std::move(codes.error()));
  // Presses and releases go out in one list, so no pause or focus check falls between them.
  return send_inputs(desktop, key_combo_events(*codes));
}

}  // namespace edge::computer::windows
