// The icon in the notification area and its menu.
#pragma once

#include "platform/ui/app_context.hpp"
#include "platform/ui/window.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

struct MenuEntry {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;

  static MenuEntry separator() { return {}; }
  bool is_separator() const { return id.empty(); }
};

enum class MouseButton : std::uint8_t { left, right, middle };
enum class ButtonState : std::uint8_t { down, up };

struct TrayEvent {
  enum class Kind : std::uint8_t { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;  // of a click
  Position position;                    // physical pixels
};

struct TrayOptions {
  std::string id;
  WindowIcon icon;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  bool menu_on_left_click = false;  // the menu opens on a right click; on a left click only when set
  // Both run on the main thread.
  std::function<void(const TrayEvent& event)> on_event;
  std::function<void(const std::string& item_id)> on_menu;
};

// Callable from any thread; the change reaches the icon through the main loop.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  virtual std::expected<void, std::string> set_tooltip(std::string tooltip) = 0;
  virtual std::expected<void, std::string> set_item_text(std::string_view item_id, std::string text) = 0;
  virtual std::expected<void, std::string> set_item_enabled(std::string_view item_id, bool enabled) = 0;
  // Why nothing on this desktop shows the icon, as a clause a notice can quote ("no program on this desktop
  // shows tray icons"); none while something does.
  virtual std::optional<std::string> unavailable_reason() const = 0;
};

// One entry of a tray's menu, kept by whoever changes it later.
struct TrayMenuItem {
  std::shared_ptr<TrayIcon> tray;
  std::string id;

  std::expected<void, std::string> set_text(std::string text) const { return tray->set_item_text(id, std::move(text)); }
  std::expected<void, std::string> set_enabled(bool enabled) const { return tray->set_item_enabled(id, enabled); }
};

}  // namespace platform::ui
