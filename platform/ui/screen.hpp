// The monitors, the mouse pointer and the window that has the focus, in physical pixels of the whole desktop.
#pragma once

#include "platform/ui/window.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace platform::ui {

struct Monitor {
  std::string name;
  Position position;
  Size size;
  double scale_factor = 1.0;
};

struct Rect {
  Position position;
  Size size;
};

class Screen {
 public:
  virtual ~Screen() = default;
  virtual std::expected<std::vector<Monitor>, std::string> monitors() const = 0;
  // None: no monitor holds the point, or there is no primary one.
  virtual std::expected<std::optional<Monitor>, std::string> monitor_at(Position point) const = 0;
  virtual std::expected<std::optional<Monitor>, std::string> primary_monitor() const = 0;
  virtual std::expected<Position, std::string> cursor_position() const = 0;
  // The rectangle of the window of any program that has the focus now.
  virtual std::expected<Rect, std::string> foreground_window() const = 0;
};

}  // namespace platform::ui
