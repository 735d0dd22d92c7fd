/*
 * Turns the desktop's focused window into a position and a size, and hands a failed query on as
 * its message.
 */
#include "platform/ui/gtk/screen.hpp"

#include <algorithm>
#include <limits>

namespace platform::ui::gtk {

std::expected<Rect, std::string> foreground_rect(platform::computer::Desktop& desktop) {
  const auto window = desktop.foreground_window();
  if (!window) return std::unexpected(std::string("no window has the focus"));
  const auto rect = desktop.window_rect(*window);
  if (!rect) return std::unexpected(rect.error().message);
  // A negative length becomes 0 instead of wrapping round: -5 would otherwise turn into
  // 4294967291.
  const auto length = [](std::int64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
  };
  return Rect{{rect->left, rect->top}, {length(rect->width()), length(rect->height())}};
}

}  // namespace platform::ui::gtk
