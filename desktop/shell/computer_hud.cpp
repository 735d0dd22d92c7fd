/*
 * Opens an always-on-top window on the local server's HUD page and has it shown only while a
 * computer session is active. The entry point builds the URL and spawns create_window, which makes
 * the window hidden and then loops until shutdown. Each round reads the session and calls
 * Watcher::tick, which places the window near the bottom right corner of the monitor in use and
 * shows or hides it. The watcher remembers what it last applied, so a state already reached is not
 * sent to the window again.
 */
#include "desktop/shell/computer_hud.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/net/url.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "desktop/state/window_services.hpp"
#include "desktop/shell/windows.hpp"
#include "desktop/state/edge_state.hpp"

namespace desktop::shell::computer_hud {
namespace {

namespace ui = platform::ui;

// A logical length in whole physical pixels, truncated and kept within an unsigned 32-bit number.
std::uint32_t physical(double logical, double scale) {
  const double value = std::trunc(logical * scale);
  // Written as a negation so that NaN, for which every comparison is false, also gives 0. With the
  // upper bound below, the final cast stays in range; converting an out-of-range double is
  // undefined.
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// One side: the length within the monitor less both margins, and where it starts so that it ends one margin
// before the monitor's far edge.
std::pair<std::int64_t, std::uint32_t> side(std::int64_t start, std::uint32_t length, std::uint32_t margin,
                                           std::uint32_t most) {
  // Computed in 64 bits, since doubling a large margin could wrap in 32.
  const std::uint64_t twice = 2ULL * margin;
  std::uint64_t size = length < twice ? 0 : length - twice;
  // With start 0, length 1080, margin 16 and most 200, the 1048 left between the margins is cut to
  // 200. Then needed is 216 and the side starts at 864, ending at 1064, 16 before the edge. A
  // monitor smaller than both margins still gives a length of 1, unless most is 0.
  size = std::min<std::uint64_t>(std::max<std::uint64_t>(size, 1), most);
  const std::uint64_t needed = std::uint64_t{margin} + size;
  // The test keeps the unsigned subtraction from wrapping: when margin and size do not fit, the
  // side starts at the monitor's own start.
  const std::int64_t at = length < needed ? start : start + static_cast<std::int64_t>(length - needed);
  return {at, static_cast<std::uint32_t>(size)};
}

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

void log_error(std::string_view message, std::string error) { base::log::error(kLogTarget, message, {{"error", error}}); }
void log_info(std::string_view message) { base::log::info(kLogTarget, message); }

}  // namespace

Geometry place_on(const ui::Monitor& monitor) {
  const double s = monitor.scale_factor;
  const std::uint32_t m = physical(kMargin, s);
  // Margin and size are scaled by the monitor's own factor, so the window keeps its logical size
  // on each monitor.
  const auto [y, h] = side(monitor.position.y, monitor.size.height, m, physical(kSize.height, s));
  const auto [x, w] = side(monitor.position.x, monitor.size.width, m, physical(kSize.width, s));
  return {clamp32(x), clamp32(y), w, h};
}

std::optional<ui::Monitor> monitor_in_use(const ui::Screen& screen) {
  std::optional<ui::Position> point;
  // The foreground window decides by its centre; the cursor is asked only when there is no such
  // window. The sums are made in 64 bits and clamped: left -1920 and width 800 give the centre
  // -1520.
  if (auto rect = screen.foreground_window()) {
    const std::int64_t left = rect->position.x, top = rect->position.y;
    point = ui::Position{clamp32((left + (left + rect->size.width)) / 2), clamp32((top + (top + rect->size.height)) / 2)};
  } else if (auto cursor = screen.cursor_position()) {
    point = *cursor;
  }
  if (point) {
    auto found = screen.monitor_at(*point);
    if (found && *found) return **found;
  }
  // Reached when there is no point, the lookup fails or no monitor holds the point.
  auto primary = screen.primary_monitor();
  if (primary && *primary) return **primary;
  return std::nullopt;
}

ui::WindowOptions window_options(std::string url, std::string local_origin,
                                 std::optional<std::vector<std::string>> browser_args) {
  ui::WindowOptions options;
  options.label = std::string(kLabel);
  options.content = ui::WindowContent::from_url(std::move(url));
  options.title = std::string(kTitle);
  options.inner_size = kSize;
  options.flags.skip_taskbar = true;
  options.flags.resizable = false;
  // The window starts hidden; the first tick with an active session places it before showing it.
  options.flags.visible = false;
  options.flags.decorations = false;
  options.flags.always_on_top = true;
  options.flags.focus = false;
  options.flags.focusable = false;
  if (browser_args) options.browser_args = std::move(*browser_args);
  options.on_navigation = hud_navigation_guard(local_origin);
  options.on_new_window = hud_new_window_refusal();
  return options;
}

void Watcher::tick(const ui::Screen& screen, bool active) {
  if (!active) {
    if (!shown_) return;
    if (auto hidden = window_->hide(); !hidden) {
      base::log::warn(kLogTarget, text::kVisibilityFailed, {{"error", hidden.error()}});
      // shown_ stays true after a failed hide, so the next inactive tick tries again.
      return;
    }
    shown_ = false;
    return;
  }
  // Placement comes before show, so the window does not first appear at an old place. Without a
  // monitor the position is left as it is and the window is shown all the same.
  if (auto monitor = monitor_in_use(screen)) {
    const Geometry g = place_on(*monitor);
    // placed_ makes the first geometry go out whatever last_ holds at that time.
    if (!placed_ || g != last_) {
      if (auto moved = window_->set_position({g.x, g.y}); !moved)
        base::log::warn(kLogTarget, text::kPositionFailed, {{"error", moved.error()}});
      if (auto sized = window_->set_size({g.width, g.height}); !sized)
        base::log::warn(kLogTarget, text::kSizeFailed, {{"error", sized.error()}});
      // Recorded also after a failure, so that an unchanged geometry is not sent again.
      last_ = g;
      placed_ = true;
    }
  }
  if (shown_) return;
  if (auto shown = window_->show(); !shown) {
    base::log::warn(kLogTarget, text::kVisibilityFailed, {{"error", shown.error()}});
    // shown_ stays false here, so the next active tick calls show again.
    return;
  }
  shown_ = true;
}

void open(std::shared_ptr<ui::Application> app, std::string_view local_origin, std::string_view boot_token,
          std::optional<std::vector<std::string>> browser_args) {
  if (local_origin.empty()) return;
  const std::string text = fmt::format("{}{}?boot={}", local_origin, kHudPagePath, boot_token);
  auto url = base::net::Url::parse(text);
  if (!url) {
    log_error(text::kInvalidUrl, std::string(base::net::message(url.error())));
    return;
  }
  auto services = state::window_services(*app);
  // Without a runtime there is nothing to run the task on, and no window is made.
  if (!services || !services->runtime) return;
  (void)services->runtime->spawn(
      create_window(std::move(app), url->href(), std::string(local_origin), std::move(browser_args)));
}

// The parameters are taken by value because the task outlives the call that spawned it; the
// coroutine keeps them until it ends.
base::rt::Task<void> create_window(std::shared_ptr<ui::Application> app, std::string url, std::string local_origin,
                                   std::optional<std::vector<std::string>> browser_args) {
  log_info(text::kCreating);
  auto made = app->create_window(window_options(std::move(url), std::move(local_origin), std::move(browser_args)));
  auto state = app->try_state<state::EdgeState>();
  if (!made) {
    log_error(text::kCreateFailed, made.error());
    if (!state) co_return;
    auto services = state::window_services(*app);
    // This error stands when no set_paused service is there, so a missing service is logged like a
    // failed pause.
    std::expected<void, std::string> paused = std::unexpected(std::string("pausing is not available"));
    if (services && services->set_paused) paused = co_await services->set_paused(state, true);
    if (!paused) log_error(text::kPauseFailed, paused.error());
    co_return;
  }
  log_info(text::kCreated);
  if (!state) co_return;
  Watcher watcher(*made);
  // The first round skips the wait, so a session already active gets its window at once and not
  // one kTick later.
  for (bool first = true;; first = false) {
    if (!first) {
      // Index 0 is the shutdown branch. Racing it against the sleep ends the task without waiting
      // out the tick.
      auto next = co_await base::rt::race(state->shutdown.cancelled(), base::rt::sleep(kTick));
      if (next.index() == 0) co_return;
    } else if (state->shutdown.is_cancelled()) {
      co_return;
    }
    // Read anew each round, so a session that starts or ends is noticed at the next tick; no
    // session counts as inactive.
    const auto session = state::computer_session(*state->computer_sessions);
    watcher.tick(app->screen(), session && session->active);
  }
}

}  // namespace desktop::shell::computer_hud
